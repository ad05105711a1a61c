// The process environment as Windows programs see it: the command line as one string, environment
// variables with Windows' buffer-size protocol, and the system, Windows, current and temporary
// directories.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "kernel_internal.h"

using namespace kp::kernel;

namespace {

// getenv and setenv are not safe against each other across threads; these functions at least
// serialise among themselves.
std::mutex g_env_mutex;

// Windows' protocol for text results: the length without the NUL when it fits, otherwise the size
// needed including the NUL (and the buffer untouched).
DWORD CopyOut(const std::string& text, LPSTR buffer, DWORD size) {
  // Example: "abc" with size 4 copies four bytes and returns 3; with size 3 it returns 4 and
  // writes nothing. A null buffer is always a size query, whatever the size.
  if (!buffer || text.size() + 1 > size) return static_cast<DWORD>(text.size() + 1);
  memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

// An argument quoted so that the Windows command-line parser gives it back unchanged.
std::string QuoteArgument(const std::string& arg) {
  // A plain word goes out as it is. The empty argument, or anything holding a blank, tab or quote,
  // is wrapped in quotes so the parser keeps it as one argument.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  // Backslashes are counted rather than copied, because their meaning depends on what follows.
  // Only before a quote, or before the closing quote, must they be doubled.
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Before an embedded quote, n backslashes become 2n+1: the doubled ones stand for themselves
    // and one more escapes the quote. For example, a\"b becomes "a\\\"b".
    if (c == '"')
      out.append(backslashes * 2 + 1, '\\');
    else
      out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled so that they do not escape the closing quote.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

// Each caller here holds g_env_mutex around this call.
std::string Getenv(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// The fallback system directory is the folder of the shared object that holds GetSystemDirectoryA,
// found through dladdr and resolved through symlinks where realpath succeeds. It is "/" when the
// object cannot be found or sits in the root.
std::string PlatformLibraryFolder() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&GetSystemDirectoryA), &info) == 0 || !info.dli_fname) return "/";
  char resolved[PATH_MAX];
  std::string path = realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// This takes g_env_mutex itself, so no caller may already hold it, since std::mutex is not
// recursive. GetWindowsDirectoryA therefore drops its lock before it calls here.
std::string SystemDirectory() {
  std::lock_guard<std::mutex> lock(g_env_mutex);
  std::string root = Getenv("SystemRoot");
  if (!root.empty()) return NativePath(root.c_str()) + "/System32";
  return PlatformLibraryFolder();
}

}  // namespace

WINBASEAPI LPSTR WINAPI GetCommandLineA(void) {
  // The line is built once, on the first call, and is never freed, so the returned pointer stays
  // valid for the rest of the process. Function-local static initialisation makes the first call
  // thread-safe.
  static std::string* line = [] {
    auto* text = new std::string;
    try {
      // /proc/self/cmdline holds the arguments, each ended by a NUL byte; each one is quoted and
      // they are joined with single blanks. A failed read leaves the line empty.
      std::ifstream in("/proc/self/cmdline", std::ios::binary);
      std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      size_t start = 0;
      while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        // The last argument may lack its NUL.
        if (end == std::string::npos) end = raw.size();
        if (!text->empty()) *text += ' ';
        *text += QuoteArgument(raw.substr(start, end - start));
        start = end + 1;
      }
    } catch (...) {
    }
    return text;
  }();
  return line->data();
}

WINBASEAPI DWORD WINAPI GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize) {
  if (!lpName || !*lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    std::lock_guard<std::mutex> lock(g_env_mutex);
    const char* value = getenv(lpName);
    if (!value) {
      SetLastError(ERROR_ENVVAR_NOT_FOUND);
      return 0;
    }
    return CopyOut(value, lpBuffer, nSize);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

WINBASEAPI BOOL WINAPI SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue) {
  // A name may start with '=' but may hold none after its first character. A null value removes
  // the variable.
  if (!lpName || !*lpName || strchr(lpName + 1, '=')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(g_env_mutex);
  int rc = lpValue ? setenv(lpName, lpValue, 1) : unsetenv(lpName);
  if (rc != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

WINBASEAPI DWORD WINAPI ExpandEnvironmentStringsA(LPCSTR lpSrc, LPSTR lpDst, DWORD nSize) {
  if (!lpSrc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    std::string out;
    std::string src(lpSrc);
    {
      std::lock_guard<std::mutex> lock(g_env_mutex);
      size_t i = 0;
      while (i < src.size()) {
        // Scans for %name% pairs; text with no closing % after it is copied unchanged.
        size_t open = src.find('%', i);
        size_t close = open == std::string::npos ? std::string::npos : src.find('%', open + 1);
        if (close == std::string::npos) {
          out += src.substr(i);
          break;
        }
        out += src.substr(i, open - i);
        std::string name = src.substr(open + 1, close - open - 1);
        // "%%" gives an empty name, which is never looked up, so it stays "%" and its second %
        // opens the next search. For example, "%%x%" yields "%" followed by the expansion of x.
        const char* value = name.empty() ? nullptr : getenv(name.c_str());
        if (value) {
          out += value;
          i = close + 1;
        } else {
          // An unknown name stays as written; its closing % may open the next reference.
          out += src.substr(open, close - open);
          i = close;
        }
      }
    }
    // This one counts the NUL in both cases.
    if (lpDst && out.size() + 1 <= nSize) memcpy(lpDst, out.c_str(), out.size() + 1);
    // Callers size the buffer from a first call with nSize 0 and pass the returned count back
    // unchanged.
    return static_cast<DWORD>(out.size() + 1);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

WINBASEAPI UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) {
  try {
    return CopyOut(SystemDirectory(), lpBuffer, uSize);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

WINBASEAPI UINT WINAPI GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize) {
  try {
    std::string root;
    {
      std::lock_guard<std::mutex> lock(g_env_mutex);
      root = Getenv("SystemRoot");
    }
    // When SystemRoot is unset this falls back to the system directory, so both calls then report
    // the same folder.
    return CopyOut(root.empty() ? SystemDirectory() : NativePath(root.c_str()), lpBuffer, uSize);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

WINBASEAPI DWORD WINAPI GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer) {
  try {
    char buf[PATH_MAX];
    // A path longer than PATH_MAX fails here, with errno mapped to a Win32 code.
    if (!getcwd(buf, sizeof buf)) {
      SetLastError(Win32FromErrno(errno));
      return 0;
    }
    return CopyOut(buf, lpBuffer, nBufferLength);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

WINBASEAPI DWORD WINAPI GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer) {
  try {
    std::string dir;
    {
      std::lock_guard<std::mutex> lock(g_env_mutex);
      dir = Getenv("TMPDIR");
    }
    if (dir.empty()) dir = "/tmp";
    // Windows temporary paths end with a separator: TMPDIR=/var/tmp gives "/var/tmp/", and an
    // unset TMPDIR gives "/tmp/".
    if (dir.back() != '/') dir += '/';
    return CopyOut(dir, lpBuffer, nBufferLength);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}
