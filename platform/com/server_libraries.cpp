// In-process servers: the CLSID\{...}\InprocServer32 entry names a shared library, which is
// loaded once per process (dlopen) and kept in a table; its exported DllGetClassObject hands
// out class objects. CoFreeUnusedLibraries unloads the libraries whose DllCanUnloadNow
// answers S_OK and that no activation is using at that moment.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "com_internal.h"
#include "winreg.h"

namespace {

struct ServerLibrary {
  void* handle = nullptr;
  LPFNGETCLASSOBJECT getClassObject = nullptr;
  LPFNCANUNLOADNOW canUnloadNow = nullptr;
  int inFlight = 0;  // activations between lookup and the return of DllGetClassObject
};

struct LibraryTable {
  // Recursive: a library's constructors run inside dlopen and may call COM on this thread.
  std::recursive_mutex lock;
  std::map<std::string, ServerLibrary> libraries;  // by canonical path
  // Registered spellings of loaded libraries' paths: a library already in memory needs no
  // file system checks to be found again.
  std::map<std::string, std::string> aliases;
};

LibraryTable& Libraries() {
  static LibraryTable* table = new LibraryTable;  // never destroyed, see class_registry.cpp
  return *table;
}

// Expands %NAME% from the environment, as Windows does for REG_EXPAND_SZ values.
std::string ExpandEnvironment(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t close = text[i] == '%' ? text.find('%', i + 1) : std::string::npos;
    if (close == std::string::npos) {
      out += text[i++];
      continue;
    }
    std::string name = text.substr(i + 1, close - i - 1);
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value) {
      out += value;
    } else {
      out.append(text, i, close - i + 1);
    }
    i = close + 1;
  }
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The path as the file system knows it. A path written with "\" separators (and no "/")
// is read with the platform separator.
std::string LibraryPath(std::string path) {
  if (path.find('/') == std::string::npos && path.find('\\') != std::string::npos) {
    for (char& c : path)
      if (c == '\\') c = '/';
  }
  return path;
}

// Finds or loads the library; on success the entry's inFlight count is raised and the
// caller must call Done(). Failure codes are Windows': CO_E_DLLNOTFOUND for a library that
// is not there, CO_E_ERRORINDLL for one that does not load or has no DllGetClassObject.
HRESULT Acquire(const std::string& registeredPath, std::string* key, LPFNGETCLASSOBJECT* entry) {
  LibraryTable& table = Libraries();
  {
    std::lock_guard<std::recursive_mutex> guard(table.lock);
    auto alias = table.aliases.find(registeredPath);
    auto found = alias == table.aliases.end() ? table.libraries.end() : table.libraries.find(alias->second);
    if (found != table.libraries.end()) {
      if (!found->second.getClassObject) return CO_E_ERRORINDLL;
      ++found->second.inFlight;
      *key = found->first;
      *entry = found->second.getClassObject;
      return S_OK;
    }
  }
  std::string path = LibraryPath(registeredPath);
  bool hasDirectory = path.find('/') != std::string::npos;
  if (hasDirectory) {
    if (!FileExists(path)) return CO_E_DLLNOTFOUND;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved) {
      path = resolved;
      std::free(resolved);
    }
  }
  std::lock_guard<std::recursive_mutex> guard(table.lock);
  auto found = table.libraries.find(path);
  if (found == table.libraries.end()) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return hasDirectory ? CO_E_ERRORINDLL : CO_E_DLLNOTFOUND;
    ServerLibrary library;
    library.handle = handle;
    library.getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(::dlsym(handle, "DllGetClassObject"));
    library.canUnloadNow = reinterpret_cast<LPFNCANUNLOADNOW>(::dlsym(handle, "DllCanUnloadNow"));
    // Kept even without DllGetClassObject, so that a broken library is not loaded again on
    // every request; CoFreeUnusedLibraries lets it go.
    found = table.libraries.emplace(path, library).first;
  }
  table.aliases[registeredPath] = path;
  if (!found->second.getClassObject) return CO_E_ERRORINDLL;
  ++found->second.inFlight;
  *key = path;
  *entry = found->second.getClassObject;
  return S_OK;
}

void Done(const std::string& key) {
  LibraryTable& table = Libraries();
  std::lock_guard<std::recursive_mutex> guard(table.lock);
  auto found = table.libraries.find(key);
  if (found != table.libraries.end()) --found->second.inFlight;
}

}  // namespace

namespace kp::com {

HRESULT GetInprocServerClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  *ppv = nullptr;
  std::string clsidKey = "CLSID\\" + GuidText(clsid);
  std::string registeredPath;
  DWORD type = REG_SZ;
  RegRead read = ReadClassesRootText(clsidKey + "\\InprocServer32", nullptr, &registeredPath, &type);
  if (read == RegRead::NoKey) return REGDB_E_CLASSNOTREG;
  if (read == RegRead::NoValue || registeredPath.empty()) return CO_E_DLLNOTFOUND;
  if (type == REG_EXPAND_SZ) registeredPath = ExpandEnvironment(registeredPath);

  std::string key;
  LPFNGETCLASSOBJECT getClassObject = nullptr;
  HRESULT hr = Acquire(registeredPath, &key, &getClassObject);
  if (FAILED(hr)) return hr;
  void* result = nullptr;
  hr = getClassObject(clsid, riid, &result);
  Done(key);
  // A failing server's out-pointer is never looked at.
  if (FAILED(hr)) return hr;
  if (!result) return E_UNEXPECTED;
  *ppv = result;
  return hr;
}

void FreeUnusedServerLibraries() {
  LibraryTable& table = Libraries();
  std::lock_guard<std::recursive_mutex> guard(table.lock);
  for (auto it = table.libraries.begin(); it != table.libraries.end();) {
    ServerLibrary& library = it->second;
    bool unload =
        library.inFlight == 0 && (!library.getClassObject || (library.canUnloadNow && library.canUnloadNow() == S_OK));
    if (unload) {
      ::dlclose(library.handle);
      for (auto alias = table.aliases.begin(); alias != table.aliases.end();)
        alias = alias->second == it->first ? table.aliases.erase(alias) : std::next(alias);
      it = table.libraries.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace kp::com

WINOLEAPI_(void) CoFreeUnusedLibraries(void) {
  try {
    kp::com::FreeUnusedServerLibraries();
  } catch (...) {
  }
}

WINOLEAPI_(void) CoFreeUnusedLibrariesEx(DWORD, DWORD) { CoFreeUnusedLibraries(); }
