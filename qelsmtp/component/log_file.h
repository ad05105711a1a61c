// LogFile: a plain-text log shared by any number of objects and processes. Every line is
// one open, seek to the end, write, close; no time stamp is added.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/object.h"

namespace qel {

// How long a writer waits for another writer that holds the file: attempts 1 ms apart.
inline constexpr int kLogOpenAttempts = 10;
inline constexpr unsigned kLogOpenPauseMs = 1;
// Registry key and value naming the web server's log directory.
inline constexpr const char *kWebServerLogKey = "SYSTEM\\CurrentControlSet\\Services\\W3SVC\\Parameters";
inline constexpr const char *kWebServerLogValue = "LogFileDirectory";

class LogFile : public host::Object {
 public:
  // name: a file name or path (nullopt or empty: the program file); serverPath: place the file
  // in the web server's log directory; append: continue an existing file.
  LogFile() = default;  // the factory's object; Init gives it its file
  LogFile(const std::optional<std::string> &name, bool serverPath = false, bool append = true) {
    Construct(name, serverPath, append);
  }
  void Construct(const std::optional<std::string> &name, bool serverPath, bool append);

  bool DebugMsg(const std::string &text);
  // Appends several lines within one open, so another writer cannot come between them.
  bool WriteBlock(const std::vector<std::string> &lines);

  std::string FName;
  std::string BackupName;
  std::string ServerPath;
  bool Log2File = false;
  bool Append = true;

  std::string LogPath() const;

  static std::string WebServerLogDirectory();
};

}  // namespace qel
