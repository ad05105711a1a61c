// Modules and dynamic loading over the system's dynamic loader. An HMODULE is the load address
// of a shared object or of the program (what dladdr reports as the object's base), as on Windows,
// so a library can find its own handle from the address of one of its functions and the same
// value serves GetModuleFileNameA, GetProcAddress and FreeLibrary.
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kernel_internal.h"

using namespace kp::kernel;

namespace {

// dlopen flags: resolve everything at load (a missing symbol fails the load as a missing import
// fails LoadLibrary) and keep the library's symbols to itself, as a DLL's are.
constexpr int kLoadFlags = RTLD_NOW | RTLD_LOCAL;

void* BaseOf(const void* address) {
  Dl_info info;
  if (!address || dladdr(address, &info) == 0) return nullptr;
  return info.dli_fbase;
}

void* ProgramBase() {
  static void* base = [] {
    void* found = nullptr;
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) -> int {
          // The first object is the program itself.
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            if (info->dlpi_phdr[i].p_type == PT_LOAD) {
              *static_cast<void**>(data) = reinterpret_cast<void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
              break;
            }
          }
          return 1;
        },
        &found);
    // dladdr's idea of the base is authoritative when the two differ by page rounding.
    void* via_dladdr = BaseOf(found);
    return via_dladdr ? via_dladdr : found;
  }();
  return base;
}

bool IsProgram(HMODULE h) { return h == nullptr || h == ProgramBase(); }

// Path of the object whose base address is h; empty when h is not a module base.
std::string ObjectPath(HMODULE h) {
  if (IsProgram(h)) {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<size_t>(n));
  }
  Dl_info info;
  if (dladdr(h, &info) == 0 || info.dli_fbase != h || !info.dli_fname) return std::string();
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved)) return resolved;
  return info.dli_fname;
}

// A loader handle for an already loaded module (one more reference; dlclose it).
void* LoaderHandle(HMODULE h, int extra_flags = 0) {
  if (IsProgram(h)) return dlopen(nullptr, RTLD_LAZY);
  std::string path = ObjectPath(h);
  if (path.empty()) return nullptr;
  return dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD | extra_flags);
}

DWORD LoadErrorCode(const char* message) {
  std::string m = message ? message : "";
  if (m.find("undefined symbol") != std::string::npos) return ERROR_PROC_NOT_FOUND;
  if (m.find("invalid ELF header") != std::string::npos || m.find("file too short") != std::string::npos ||
      m.find("wrong ELF class") != std::string::npos || m.find("ELF load command") != std::string::npos ||
      m.find("not an ELF") != std::string::npos || m.find("ELF file") != std::string::npos ||
      m.find("only ET_DYN") != std::string::npos)
    return ERROR_BAD_EXE_FORMAT;
  return ERROR_MOD_NOT_FOUND;
}

// Base address of the object a loader handle stands for.
void* BaseOfLoaderHandle(void* handle) {
  struct link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return nullptr;
  return BaseOf(map->l_ld);
}

}  // namespace

WINBASEAPI HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) {
  if (!lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    std::string path = NativePath(lpLibFileName);
    if (path.empty()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    if (path.find('/') != std::string::npos) {
      struct stat st;
      if (stat(path.c_str(), &st) != 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
      }
      if (!S_ISREG(st.st_mode)) {
        SetLastError(S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_BAD_EXE_FORMAT);
        return nullptr;
      }
    }
    void* handle = dlopen(path.c_str(), kLoadFlags);
    if (!handle) {
      SetLastError(LoadErrorCode(dlerror()));
      return nullptr;
    }
    void* base = BaseOfLoaderHandle(handle);
    if (!base) {
      dlclose(handle);
      SetLastError(ERROR_BAD_EXE_FORMAT);
      return nullptr;
    }
    return base;  // the reference dlopen took is the one FreeLibrary gives back
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

WINBASEAPI BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  try {
    if (IsProgram(hLibModule)) {
      if (!hLibModule) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
      }
      return TRUE;
    }
    void* handle = LoaderHandle(hLibModule);
    if (!handle) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    dlclose(handle);  // the reference LoaderHandle took
    dlclose(handle);  // the caller's
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

WINBASEAPI FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  try {
    if (!lpProcName) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    if (reinterpret_cast<uintptr_t>(lpProcName) < 0x10000) {
      // An ordinal: shared objects export by name only.
      SetLastError(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
    void* handle = LoaderHandle(hModule ? hModule : ProgramBase());
    if (!handle) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    dlerror();
    void* symbol = dlsym(handle, lpProcName);
    dlclose(handle);
    if (!symbol) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

namespace {

struct BasenameSearch {
  std::string wanted;
  void* base = nullptr;
};

HMODULE FindLoadedByName(const std::string& name) {
  void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle) {
    void* base = BaseOfLoaderHandle(handle);
    dlclose(handle);
    if (base) return base;
  }
  // Windows finds a loaded module by its file name alone, whatever folder it came from.
  BasenameSearch search;
  size_t slash = name.rfind('/');
  search.wanted = slash == std::string::npos ? name : name.substr(slash + 1);
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<BasenameSearch*>(data);
        const char* path = info->dlpi_name;
        if (!path || !*path) return 0;
        const char* base = strrchr(path, '/');
        base = base ? base + 1 : path;
        if (strcasecmp(base, s->wanted.c_str()) != 0) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_LOAD) {
            s->base = BaseOf(reinterpret_cast<void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr));
            return 1;
          }
        }
        return 0;
      },
      &search);
  return search.base;
}

}  // namespace

WINBASEAPI HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
  try {
    if (!lpModuleName) return ProgramBase();
    HMODULE h = FindLoadedByName(NativePath(lpModuleName));
    if (!h) SetLastError(ERROR_MOD_NOT_FOUND);
    return h;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

WINBASEAPI BOOL WINAPI GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule) {
  if (!phModule) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *phModule = nullptr;
  if ((dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) && (dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  try {
    HMODULE h;
    if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
      h = BaseOf(lpModuleName);
    } else {
      h = lpModuleName ? FindLoadedByName(NativePath(lpModuleName)) : ProgramBase();
    }
    if (!h) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    if (!IsProgram(h) && !(dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
      // The reference the caller gives back with FreeLibrary (or never, when pinned).
      void* handle = LoaderHandle(h, (dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) ? RTLD_NODELETE : 0);
      if (!handle) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
      }
    }
    *phModule = h;
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

WINBASEAPI DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
  try {
    if (!lpFilename && nSize > 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    std::string path = ObjectPath(hModule);
    if (path.empty()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    if (nSize == 0) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    if (path.size() + 1 > nSize) {
      // Truncated to nSize characters including the NUL, as Windows does.
      memcpy(lpFilename, path.data(), nSize - 1);
      lpFilename[nSize - 1] = '\0';
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return nSize;
    }
    memcpy(lpFilename, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

namespace kp::kernel {

void* ModuleSymbol(HMODULE h, const char* name) {
  HMODULE base = h ? h : ProgramBase();
  void* handle = LoaderHandle(base);
  if (!handle) return nullptr;
  void* symbol = dlsym(handle, name);
  dlclose(handle);
  // dlsym also searches the module's dependencies: keep only a definition inside the module.
  if (symbol && BaseOf(symbol) != base) symbol = nullptr;
  return symbol;
}

}  // namespace kp::kernel
