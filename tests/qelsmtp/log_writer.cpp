// A writer process for the shared-log test: appends COUNT lines tagged TAG to one log file
// through LogFile, as several mail objects in several processes do.
//   qelsmtp_log_writer FILE TAG COUNT
#include <cstdlib>
#include <string>

#include "component/log_file.h"
#include "host/host.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  auto log = host::New<qel::LogFile>(std::optional<std::string>(argv[1]), false, true);
  if (!log) return 3;
  const int count = std::atoi(argv[3]);
  const std::string pad(120, static_cast<char>('a' + (argv[2][0] % 26)));
  int lost = 0;
  for (int i = 0; i < count; ++i)
    if (!log->DebugMsg(std::string(argv[2]) + " " + std::to_string(i) + " " + pad)) ++lost;
  return lost == 0 ? 0 : 1;
}
