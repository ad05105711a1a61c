// LogFile: a plain-text log shared by any number of objects and processes. Every line is
// one open, seek to the end, write, close; no time stamp is added. A CR or LF inside a line's
// text is written as a blank, so that one event is always one line and no caller-supplied
// text can forge a line of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/object.h"

namespace qel {

// A writer that finds the file held by another writer tries again 1 ms later. Ten tries
// (10 ms) lost lines whenever four processes wrote at full speed on a busy machine, so the
// tries go on until the file has been held this long without a break.
inline constexpr unsigned kLogOpenPauseMs = 1;
inline constexpr unsigned kLogOpenWaitMs = 2000;
// Registry key and value naming the web server's log directory.
inline constexpr const char* kWebServerLogKey = "SYSTEM\\CurrentControlSet\\Services\\W3SVC\\Parameters";
inline constexpr const char* kWebServerLogValue = "LogFileDirectory";

class LogFile : public host::Object {
 public:
  // name: a file name or path (nullopt or empty: the program file); serverPath: place the file
  // in the web server's log directory; append: continue an existing file.
  LogFile() = default;  // the factory's object; Init gives it its file
  LogFile(const std::optional<std::string>& name, bool serverPath = false, bool append = true) {
    Construct(name, serverPath, append);
  }
  void Construct(const std::optional<std::string>& name, bool serverPath, bool append);

  bool DebugMsg(const std::string& text);
  // Appends several lines within one open, so another writer cannot come between them.
  bool WriteBlock(const std::vector<std::string>& lines);

  std::string FName;
  std::string BackupName;
  std::string ServerPath;
  bool Log2File = false;
  bool Append = true;

  std::string LogPath() const;

  static std::string WebServerLogDirectory();
};

}  // namespace qel
