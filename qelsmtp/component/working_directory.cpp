// The component's working directory. QELSMTP_DIR overrides the program file's directory so
// that a program installed read-only can still keep the daily logs and upload directories
// somewhere writable: export QELSMTP_DIR=/var/lib/myapp before starting it.
#include "working_directory.h"

#include <winbase.h>

namespace qel {

std::string PlatformPath(std::string path) {
  for (char& c : path)
    if (c == '\\') c = kPathSeparator;
  return path;
}

std::string ProgramFilePath() {
  char buf[4096] = {};
  const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  return (n > 0 && n < sizeof buf) ? std::string(buf, n) : std::string();
}

std::string ProgramDirectory() {
  const std::string p = PlatformPath(ProgramFilePath());
  const std::size_t sep = p.rfind(kPathSeparator);
  return sep == std::string::npos ? std::string(1, kPathSeparator) : p.substr(0, sep + 1);
}

std::string WorkingDirectory() {
  char env[4096] = {};
  const DWORD n = GetEnvironmentVariableA(kWorkingDirectoryVariable, env, sizeof env);
  if (n > 0 && n < sizeof env) {
    std::string d = PlatformPath(std::string(env, n));
    if (d.back() != kPathSeparator) d += kPathSeparator;
    return d;
  }
  return ProgramDirectory();
}

}  // namespace qel
