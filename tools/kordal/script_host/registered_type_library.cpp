// The registered type library of a class (see registered_type_library.h). The registry layout
// read here is the one RegisterTypeLib writes and Windows documents:
//   CLSID\{clsid}\TypeLib                 default: {libid}
//   CLSID\{clsid}\Version                 default: MAJOR.MINOR (optional)
//   TypeLib\{libid}\MAJOR.MINOR\LCID\win64 or \win32   default: the file's path (UTF-8)
// Versions and locales are hexadecimal. Of the versions, the one asked for (same major, the
// highest minor at least the one asked for) or else the highest is taken; of the locales,
// neutral (0) or else the first. Names and values come from a file any user can edit, so
// every length is checked and everything is read into bounded buffers.
#include "registered_type_library.h"

#include <cstdio>
#include <cstring>

#include "objbase.h"
#include "oleauto.h"
#include "winnls.h"
#include "winreg.h"

namespace kordal_script {

namespace {

constexpr DWORD kMaxKeyName = 256;            // characters of a sub-key name, with its NUL
constexpr DWORD kMaxPathBytes = 4096;         // bytes of a registered library path, with its NUL
constexpr DWORD kMaxSubKeysLooked = 256;      // versions or locales looked at under one key
constexpr DWORD kMaxLibrariesScanned = 1024;  // registered libraries searched for a class
constexpr unsigned kMaxVersionPart = 0xFFFF;

class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (handle_) RegCloseKey(handle_);
  }
  bool Open(HKEY parent, const char* subKey) {
    return RegOpenKeyExA(parent, subKey, 0, KEY_READ, &handle_) == ERROR_SUCCESS && handle_;
  }
  HKEY get() const { return handle_; }

 private:
  HKEY handle_ = nullptr;
};

// The default value of parent\subKey as NUL-terminated text, when it is a string that fits.
bool ReadDefault(HKEY parent, const char* subKey, char* out, DWORD size) {
  Key key;
  if (!key.Open(parent, subKey)) return false;
  DWORD type = 0;
  DWORD bytes = size - 1;  // room for a NUL the stored value may lack
  if (RegQueryValueExA(key.get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(out), &bytes) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ) || bytes > size - 1)
    return false;
  out[bytes] = '\0';
  return out[0] != '\0';
}

// The name of sub-key `index`, or false past the end (or for a name too long to be ours).
bool SubKeyName(HKEY key, DWORD index, char* name, DWORD size, bool* end) {
  DWORD length = size;
  const LSTATUS status = RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
  *end = status == ERROR_NO_MORE_ITEMS;
  return status == ERROR_SUCCESS && length < size;
}

// A hexadecimal number of at most `limit`, the whole of [text, text + length).
bool ParseHex(const char* text, size_t length, unsigned limit, unsigned* value) {
  if (length == 0 || length > 8) return false;
  unsigned result = 0;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    if (result > (limit - digit) / 16) return false;
    result = result * 16 + digit;
  }
  *value = result;
  return true;
}

// "MAJOR.MINOR", both hexadecimal.
bool ParseVersion(const char* text, unsigned* major, unsigned* minor) {
  const char* dot = std::strchr(text, '.');
  return dot && ParseHex(text, static_cast<size_t>(dot - text), kMaxVersionPart, major) &&
         ParseHex(dot + 1, std::strlen(dot + 1), kMaxVersionPart, minor);
}

// Picks the version sub-key of TypeLib\{libid}: with a version asked for, the same major and
// the highest minor not below it; without, the highest version.
bool ChooseVersion(HKEY library, const char* wanted, char* chosen) {
  unsigned wantMajor = 0, wantMinor = 0;
  const bool asked = wanted && ParseVersion(wanted, &wantMajor, &wantMinor);
  bool found = false;
  unsigned bestMajor = 0, bestMinor = 0;
  char name[kMaxKeyName];
  for (DWORD i = 0; i < kMaxSubKeysLooked; ++i) {
    bool end = false;
    if (!SubKeyName(library, i, name, sizeof name, &end)) {
      if (end) break;
      continue;
    }
    unsigned major = 0, minor = 0;
    if (!ParseVersion(name, &major, &minor)) continue;
    if (asked && (major != wantMajor || minor < wantMinor)) continue;
    if (!found || major > bestMajor || (major == bestMajor && minor > bestMinor)) {
      found = true;
      bestMajor = major;
      bestMinor = minor;
      std::memcpy(chosen, name, std::strlen(name) + 1);
    }
  }
  return found;
}

// The path of the library under a version key: locale 0, else the first locale, in win64 or
// win32.
bool PathUnderVersion(HKEY version, char* path) {
  static const char* const kPlatforms[] = {"win64", "win32"};
  char subKey[kMaxKeyName + 8];
  for (const char* platform : kPlatforms) {
    std::snprintf(subKey, sizeof subKey, "0\\%s", platform);
    if (ReadDefault(version, subKey, path, kMaxPathBytes)) return true;
  }
  char name[kMaxKeyName];
  for (DWORD i = 0; i < kMaxSubKeysLooked; ++i) {
    bool end = false;
    if (!SubKeyName(version, i, name, sizeof name, &end)) {
      if (end) break;
      continue;
    }
    unsigned locale = 0;
    if (!ParseHex(name, std::strlen(name), 0xFFFFFFFFu, &locale) || locale == 0) continue;
    for (const char* platform : kPlatforms) {
      std::snprintf(subKey, sizeof subKey, "%s\\%s", name, platform);
      if (ReadDefault(version, subKey, path, kMaxPathBytes)) return true;
    }
  }
  return false;
}

HRESULT LoadRegisteredLibrary(const char* libid, const char* wantedVersion, ITypeLib** library) {
  *library = nullptr;
  char keyName[kMaxKeyName + 16];
  std::snprintf(keyName, sizeof keyName, "TypeLib\\%s", libid);
  Key libraryKey;
  if (!libraryKey.Open(HKEY_CLASSES_ROOT, keyName)) return TYPE_E_LIBNOTREGISTERED;
  char versionName[kMaxKeyName];
  Key versionKey;
  if (!ChooseVersion(libraryKey.get(), wantedVersion, versionName) || !versionKey.Open(libraryKey.get(), versionName))
    return TYPE_E_LIBNOTREGISTERED;
  char path[kMaxPathBytes];
  if (!PathUnderVersion(versionKey.get(), path)) return TYPE_E_LIBNOTREGISTERED;
  OLECHAR widePath[kMaxPathBytes];  // UTF-8 never takes fewer bytes than UTF-16 units
  const int units = MultiByteToWideChar(CP_UTF8, 0, path, -1, reinterpret_cast<LPWSTR>(widePath), kMaxPathBytes);
  if (units <= 0) return TYPE_E_LIBNOTREGISTERED;
  return LoadTypeLibEx(widePath, REGKIND_NONE, library);
}

HRESULT InterfaceInLibrary(const char* libid, const char* wantedVersion, const CLSID& clsid, ITypeInfo** info) {
  ITypeLib* library = nullptr;
  HRESULT hr = LoadRegisteredLibrary(libid, wantedVersion, &library);
  if (FAILED(hr)) return hr;
  ITypeInfo* coclass = nullptr;
  hr = library->GetTypeInfoOfGuid(clsid, &coclass);
  library->Release();
  if (FAILED(hr) || !coclass) return FAILED(hr) ? hr : TYPE_E_ELEMENTNOTFOUND;
  hr = DefaultInterfaceOf(coclass, info);
  coclass->Release();
  return hr;
}

void GuidText(const GUID& g, char* out, size_t size) {
  std::snprintf(out, size, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3, g.Data4[0],
                g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

}  // namespace

HRESULT DefaultInterfaceOf(ITypeInfo* coclass, ITypeInfo** info) {
  *info = nullptr;
  TYPEATTR* attributes = nullptr;
  HRESULT hr = coclass->GetTypeAttr(&attributes);
  if (FAILED(hr) || !attributes) return FAILED(hr) ? hr : E_UNEXPECTED;
  const bool isCoclass = attributes->typekind == TKIND_COCLASS;
  const UINT count = attributes->cImplTypes;
  coclass->ReleaseTypeAttr(attributes);
  if (!isCoclass) return E_INVALIDARG;
  UINT chosen = count;
  for (UINT i = 0; i < count; ++i) {
    INT flags = 0;
    if (FAILED(coclass->GetImplTypeFlags(i, &flags)) || (flags & IMPLTYPEFLAG_FSOURCE)) continue;
    if (flags & IMPLTYPEFLAG_FDEFAULT) {
      chosen = i;
      break;
    }
    if (chosen == count) chosen = i;
  }
  if (chosen == count) return TYPE_E_ELEMENTNOTFOUND;
  HREFTYPE reference = 0;
  hr = coclass->GetRefTypeOfImplType(chosen, &reference);
  if (SUCCEEDED(hr)) hr = coclass->GetRefTypeInfo(reference, info);
  if (SUCCEEDED(hr) && !*info) hr = E_UNEXPECTED;
  return hr;
}

HRESULT RegisteredInterfaceOf(const CLSID& clsid, ITypeInfo** info) {
  *info = nullptr;
  char clsidText[40];
  GuidText(clsid, clsidText, sizeof clsidText);
  char keyName[64];
  std::snprintf(keyName, sizeof keyName, "CLSID\\%s\\TypeLib", clsidText);
  char libid[kMaxKeyName];
  if (ReadDefault(HKEY_CLASSES_ROOT, keyName, libid, sizeof libid)) {
    std::snprintf(keyName, sizeof keyName, "CLSID\\%s\\Version", clsidText);
    char version[kMaxKeyName];
    const bool versioned = ReadDefault(HKEY_CLASSES_ROOT, keyName, version, sizeof version);
    return InterfaceInLibrary(libid, versioned ? version : nullptr, clsid, info);
  }

  // The class's key names no library: the registered library that describes the class.
  Key libraries;
  if (!libraries.Open(HKEY_CLASSES_ROOT, "TypeLib")) return TYPE_E_LIBNOTREGISTERED;
  char name[kMaxKeyName];
  for (DWORD i = 0; i < kMaxLibrariesScanned; ++i) {
    bool end = false;
    if (!SubKeyName(libraries.get(), i, name, sizeof name, &end)) {
      if (end) break;
      continue;
    }
    if (SUCCEEDED(InterfaceInLibrary(name, nullptr, clsid, info))) return S_OK;
  }
  return TYPE_E_LIBNOTREGISTERED;
}

}  // namespace kordal_script
