// `kordal regsvr [/u] LIBRARY`: the regsvr32 of this platform. Loads an in-process server
// library, calls its DllRegisterServer (or, with /u, DllUnregisterServer) inside a COM
// apartment and reports the outcome; a failure is reported with its HRESULT and the
// system's text for it. Exit codes are regsvr32's: 0 done, 1 bad arguments, 2 COM could
// not be initialised, 3 the library did not load, 4 it lacks the entry point, 5 the entry
// point failed.
#include <cstdio>
#include <cstring>
#include <string>

#include "command.h"
#include "objbase.h"
#include "winbase.h"

namespace {

enum ExitCode { kDone = 0, kBadArguments = 1, kComFailed = 2, kLoadFailed = 3, kNoEntry = 4, kCallFailed = 5 };

// The system's text for a code, without the trailing line end.
std::string MessageText(DWORD code) {
  char buffer[512] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                           sizeof buffer, nullptr);
  std::string text(buffer, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text.empty() ? std::string("Unknown error") : text;
}

std::string Hex(DWORD code) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<unsigned>(code));
  return buffer;
}

// "-x" or "/x": a switch. An absolute path starts with "/" too but has more to it.
bool LooksLikeSwitch(const char* arg) {
  if (arg[0] == '-') return true;
  return arg[0] == '/' && arg[1] != 0 && arg[2] == 0;
}

bool IsSwitch(const char* arg, const char* name) {
  if (!LooksLikeSwitch(arg)) return false;
  std::string folded(arg + 1);
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return folded == name;
}

int Run(int argc, char** argv) {
  bool unregister = false;
  const char* library = nullptr;
  bool badArguments = false;
  for (int i = 1; i < argc; ++i) {
    if (IsSwitch(argv[i], "u")) {
      unregister = true;
    } else if (IsSwitch(argv[i], "s")) {
      // regsvr32's "silent": this command never shows a box anyway
    } else if (LooksLikeSwitch(argv[i]) || library != nullptr) {
      badArguments = true;
    } else {
      library = argv[i];
    }
  }
  if (badArguments) library = nullptr;
  if (!library) {
    std::fprintf(stderr, "usage: kordal regsvr [/u] LIBRARY\n");
    return kBadArguments;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";

  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) {
    std::fprintf(stderr, "kordal regsvr: COM could not be initialised: %s %s\n", Hex(hr).c_str(),
                 MessageText(hr).c_str());
    return kComFailed;
  }
  int result = kDone;
  HMODULE module = LoadLibraryA(library);
  if (!module) {
    DWORD error = GetLastError();
    std::fprintf(stderr, "kordal regsvr: the module \"%s\" failed to load: %s %s\n", library,
                 Hex(HRESULT_FROM_WIN32(error)).c_str(), MessageText(error).c_str());
    result = kLoadFailed;
  } else {
    auto function = reinterpret_cast<HRESULT (*)(void)>(GetProcAddress(module, entry));
    if (!function) {
      std::fprintf(stderr, "kordal regsvr: the module \"%s\" was loaded but the entry point %s was not found.\n",
                   library, entry);
      result = kNoEntry;
    } else {
      hr = function();
      if (FAILED(hr)) {
        std::fprintf(stderr, "kordal regsvr: %s in %s failed: %s %s\n", entry, library, Hex(hr).c_str(),
                     MessageText(hr).c_str());
        result = kCallFailed;
      } else {
        std::printf("%s in %s succeeded.\n", entry, library);
      }
    }
    FreeLibrary(module);
  }
  CoUninitialize();
  return result;
}

}  // namespace

KORDAL_COMMAND("regsvr", "regsvr [/u] LIBRARY   register (or with /u unregister) an in-process COM server", Run);
