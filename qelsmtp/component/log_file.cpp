// The daily log's file handling: name rules, backups when a file is started afresh, the web
// server's log directory, and line writes that hold the file exclusively for the one line
// so that writers in other processes never interleave with it.
#include "log_file.h"

#include <winbase.h>
#include <winreg.h>

#include "../transfer/text_util.h"
#include "working_directory.h"

namespace qel {

namespace {

// The value buffer is one byte larger than the size given to the query, so the text always ends in
// a NUL.
constexpr DWORD kLogDirectoryValueMax = 260;

bool IsConflict(DWORD e) { return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION; }

// Opens the file for reading and writing, holding it against other writers; waits for a
// writer that holds it now.
HANDLE OpenForLine(const std::string& path, DWORD disposition, DWORD* lastError) {
  // Share mode 0 holds the file exclusively. Sharing or lock conflicts are retried every
  // kLogOpenPauseMs until kLogOpenWaitMs has passed; any other error fails at once. *lastError
  // lets callers tell a conflict from a real failure.
  DWORD e = 0;
  const ULONGLONG giveUp = GetTickCount64() + kLogOpenWaitMs;
  for (;;) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      if (lastError) *lastError = 0;
      return h;
    }
    e = GetLastError();
    if (!IsConflict(e) || GetTickCount64() >= giveUp) break;
    Sleep(kLogOpenPauseMs);
  }
  if (lastError) *lastError = e;
  return INVALID_HANDLE_VALUE;
}

bool FileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Names may mix both separators, so either one counts.
std::size_t LastSeparator(const std::string& s) { return s.find_last_of("/\\"); }

// One call, one line: a CR or LF in the text would start a line of its own that no event wrote.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

}  // namespace

// KEY_READ is requested through RegCreateKeyExA, so the key is created if it is missing. Without a
// usable string value, the result is the system directory plus "\LogFiles", or empty on failure.
std::string LogFile::WebServerLogDirectory() {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kWebServerLogKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ, nullptr,
                      &key, nullptr) != ERROR_SUCCESS)
    return {};
  char buf[kLogDirectoryValueMax + 1] = {};
  DWORD size = kLogDirectoryValueMax;
  DWORD type = REG_NONE;
  const LSTATUS rc = RegQueryValueExA(key, kWebServerLogValue, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  std::string value = (rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) ? std::string(buf) : "";
  if (!value.empty()) {
    const std::string marker = "%SYSTEMROOT%";
    // The marker is found without regard to case, and any text before it is dropped. For example,
    // "%SystemRoot%\System32\LogFiles" with SystemRoot "C:\Windows" gives
    // "C:\Windows\System32\LogFiles".
    const std::size_t at = Upper(value).find(marker);
    if (at != std::string::npos) {
      char root[MAX_PATH + 1] = {};
      // A result above MAX_PATH is the size the variable would need, so it counts as a failure and
      // the fixed fallback is used.
      const DWORD n = GetEnvironmentVariableA("SystemRoot", root, sizeof root);
      value = (n > 0 && n <= MAX_PATH ? std::string(root, n) : std::string("c:\\\\winnt")) +
              value.substr(at + marker.size());
    }
    return PlatformPath(value);
  }
  char sys[MAX_PATH + 1] = {};
  const UINT n = GetSystemDirectoryA(sys, MAX_PATH);
  if (n == 0 || n > MAX_PATH) return {};
  return PlatformPath(std::string(sys, n) + "\\LogFiles");
}

void LogFile::Construct(const std::optional<std::string>& name, bool serverPath, bool append) {
  ServerPath = WorkingDirectory();
  std::string base;
  if (name && !name->empty())
    base = LastSeparator(*name) != std::string::npos ? *name : ServerPath + *name;
  else
    base = ProgramFilePath();
  base = PlatformPath(base);

  const std::size_t sep = LastSeparator(base);
  const std::size_t dot = base.rfind('.');
  // A dot counts only after the last separator: "c:\a.b\mail" has no extension.
  const bool hasExtension = dot != std::string::npos && (sep == std::string::npos || dot > sep);
  if (serverPath) {
    // Starting at the separator keeps it as the stem's first character. "C:\app\mail.exe" gives
    // the stem "\mail" and the log file "<log directory>\mail.log".
    const std::size_t from = sep == std::string::npos ? 0 : sep;
    const std::size_t to = hasExtension ? dot : base.size();
    std::string stem = base.substr(from, to - from);
    if (stem.empty() || (stem[0] != '/' && stem[0] != '\\')) stem = std::string(1, kPathSeparator) + stem;
    FName = PlatformPath(WebServerLogDirectory() + stem + ".log");
  } else if (hasExtension) {
    // For example, "mail.exe" becomes "mail.log".
    FName = base.substr(0, dot + 1) + "log";
  } else {
    FName = base + ".log";
  }
  Append = append;

  DWORD err = 0;
  HANDLE h = INVALID_HANDLE_VALUE;
  if (FileExists(FName) && Append) {
    h = OpenForLine(FName, OPEN_EXISTING, &err);
  } else if (FileExists(FName)) {
    // A backup name set earlier is kept; otherwise the ".log" extension is replaced by ".bak".
    if (BackupName.empty()) {
      const std::size_t d = FName.rfind('.');
      const std::size_t s = LastSeparator(FName);
      BackupName = (d != std::string::npos && (s == std::string::npos || d > s)) ? FName.substr(0, d + 1) + "bak"
                                                                                 : FName + ".bak";
    }
    // The copy is made before CREATE_ALWAYS empties the file. Its result is not checked, so a
    // failed backup still lets the file start afresh.
    CopyFileA(FName.c_str(), BackupName.c_str(), FALSE);
    h = OpenForLine(FName, CREATE_ALWAYS, &err);
  } else {
    h = OpenForLine(FName, OPEN_ALWAYS, &err);
  }
  // The open only checks access and the handle is closed at once. A conflict still enables the
  // file, since another writer holds it and line writes wait for it.
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    Log2File = true;
  } else {
    Log2File = IsConflict(err);
  }
}

std::string LogFile::LogPath() const {
  const std::size_t sep = LastSeparator(FName);
  return sep == std::string::npos ? FName : FName.substr(0, sep);
}

// All lines are joined into one CRLF-ended text so that a single exclusive open writes them
// together. Without a file, each line goes to the debug output, and the result is true whenever
// lines is not empty.
bool LogFile::WriteBlock(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) {
    text += OneLine(l);
    text += "\r\n";
  }
  if (!Log2File) {
    for (const std::string& l : lines) OutputDebugStringA(OneLine(l).c_str());
    return !text.empty();
  }
  HANDLE h = OpenForLine(FName, OPEN_ALWAYS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // The seek happens while the file is held, so the text lands after anything other writers
  // appended.
  SetFilePointer(h, 0, nullptr, FILE_END);
  DWORD written = 0;
  const BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
  // A partial write still counts as success.
  return ok && written > 0;
}

// Without a file, empty text returns false; with one, it still writes an empty line.
bool LogFile::DebugMsg(const std::string& text) {
  if (!Log2File) {
    OutputDebugStringA(OneLine(text).c_str());
    return !text.empty();
  }
  return WriteBlock({text});
}

}  // namespace qel
