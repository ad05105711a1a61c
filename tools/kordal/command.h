// Sub-commands of the `kordal` program register themselves here, one file per command.
#pragma once

#include <string_view>

namespace kordal_tool {

using CommandFn = int (*)(int argc, char** argv);  // argv[0] is the sub-command's name

struct Command {
  std::string_view name;
  std::string_view usage;  // one line, shown by `kordal help`
  CommandFn run;
};

bool RegisterCommand(const Command& command);

}  // namespace kordal_tool

#define KORDAL_COMMAND_CAT2(a, b) a##b
#define KORDAL_COMMAND_CAT(a, b) KORDAL_COMMAND_CAT2(a, b)
#define KORDAL_COMMAND(name, usage, fn)                                        \
  static const bool KORDAL_COMMAND_CAT(kordal_command_registered_, __LINE__) = \
      ::kordal_tool::RegisterCommand({name, usage, fn})
