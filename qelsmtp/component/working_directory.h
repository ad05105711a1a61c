// Where the mail component keeps its files: the directory of the program file of the
// process, unless the environment variable QELSMTP_DIR names another one (for installed
// programs whose own directory is not writable). Paths end in the platform separator.
#pragma once

#include <string>

namespace qel {

inline constexpr char kPathSeparator = '/';
inline constexpr const char* kWorkingDirectoryVariable = "QELSMTP_DIR";

// Full path of the process's program file.
std::string ProgramFilePath();
// Directory of the program file, ending in the separator.
std::string ProgramDirectory();
// QELSMTP_DIR when set and not empty, else ProgramDirectory(); ends in the separator.
std::string WorkingDirectory();
// Windows paths written with "\" use the platform separator here.
std::string PlatformPath(std::string path);

}  // namespace qel
