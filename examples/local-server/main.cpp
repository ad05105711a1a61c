// local_server [/free]: the example local COM server. It prints "ready" once its class object is
// registered and ends when its last client lets it go. Clients in the same process reach it
// through CoCreateInstance (this platform has no activation across processes yet).
#include <cstdio>
#include <cstring>

#include <host/process.h>

#include "local_server.h"

int main(int argc, char** argv) {
  host::SetCommandLine(argc, argv);
  const bool free = argc > 1 && std::strcmp(argv[1], "/free") == 0;
  return localserver::RunLocalServer(
      free ? 3 : 2, [] { std::puts("ready"); }, true);
}
