// `kordal`: the command line program of the project (registry editor, server registration,
// and whatever later commands register). It only dispatches to the registered commands.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "command.h"

namespace kordal_tool {

static std::map<std::string, Command>& Commands() {
  static std::map<std::string, Command> table;
  return table;
}

bool RegisterCommand(const Command& command) {
  Commands().emplace(std::string(command.name), command);
  return true;
}

}  // namespace kordal_tool

static int Usage(FILE* out) {
  std::fprintf(out, "usage: kordal COMMAND [ARGUMENTS]\n\ncommands:\n");
  for (const auto& [name, command] : kordal_tool::Commands())
    std::fprintf(out, "  %.*s\n", static_cast<int>(command.usage.size()), command.usage.data());
  return 2;
}

int main(int argc, char** argv) {
  if (argc < 2) return Usage(stderr);
  if (!std::strcmp(argv[1], "help") || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    Usage(stdout);
    return 0;
  }
  auto found = kordal_tool::Commands().find(argv[1]);
  if (found == kordal_tool::Commands().end()) {
    std::fprintf(stderr, "kordal: unknown command '%s'\n", argv[1]);
    return Usage(stderr);
  }
  return found->second.run(argc - 1, argv + 1);
}
