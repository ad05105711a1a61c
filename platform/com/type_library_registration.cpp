// RegisterTypeLib and UnRegisterTypeLib: the entries Windows keeps for a type library under
// HKEY_CLASSES_ROOT,
//   TypeLib\{libid}\MAJOR.MINOR           default: the library's help string, else its name
//   TypeLib\{libid}\MAJOR.MINOR\LCID\win32 default: the file's full path (win64 for SYS_WIN64)
//   TypeLib\{libid}\MAJOR.MINOR\FLAGS     default: the library flags, decimal
//   TypeLib\{libid}\MAJOR.MINOR\HELPDIR   default: the help directory ("" without one)
// (version and locale written in hexadecimal, as Windows does), and for each dispinterface
//   Interface\{iid}                       default: the interface name
//   Interface\{iid}\ProxyStubClsid(32)    default: the automation marshaller's CLSID
//   Interface\{iid}\TypeLib               default: {libid}, value "Version": MAJOR.MINOR
#include <cstdio>
#include <string>
#include <vector>

#include "com_internal.h"
#include "kpguids.h"
#include "oleauto.h"
#include "type_library_model.h"
#include "winreg.h"
#include "base/entry_guard.h"
#include "base/ascii.h"

namespace {

// Opens the key, creating it and any missing parents if needed, and writes a REG_SZ value; a null
// valueName writes the key's default value. The byte count includes the terminating NUL, so "1.a"
// is stored as 4 bytes. Returns false if either the create or the write fails; the key is closed
// after a write attempt whatever its result.
bool SetDefault(const std::string& subKey, const std::string& text, const char* valueName = nullptr) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  LONG status = RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                               static_cast<DWORD>(text.size() + 1));
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

// Lower-case hexadecimal without leading zeros: 10 gives "a" and 0x409 gives "409". Sixteen bytes
// hold the at most eight digits of a 32-bit value plus the terminator.
std::string Hex(unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%x", value);
  return buffer;
}

// With major 1 and minor 10 this gives "TypeLib\\<libid text>\\1.a", the same key RegisterTypeLib
// writes and UnRegisterTypeLib removes.
std::string VersionKey(const GUID& libid, WORD major, WORD minor) {
  return "TypeLib\\" + kp::com::GuidText(libid) + "\\" + Hex(major) + "." + Hex(minor);
}

// Any other SYSKIND value gives nullptr, which both callers turn into E_INVALIDARG before touching
// the registry.
const char* PlatformKey(SYSKIND syskind) {
  switch (syskind) {
    case SYS_WIN16:
      return "win16";
    case SYS_WIN32:
      return "win32";
    case SYS_MAC:
      return "mac";
    case SYS_WIN64:
      return "win64";
  }
  return nullptr;
}

std::string BstrText(BSTR text) { return kp::com::Narrow(text); }

// A key that cannot be opened or queried counts as having no subkeys, so callers treat a missing
// key like an empty one.
bool KeyHasSubKeys(const std::string& subKey) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD subKeys = 0;
  LONG status = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
  RegCloseKey(key);
  return status == ERROR_SUCCESS && subKeys > 0;
}

}  // namespace

WINOLEAUTAPI RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
  return kp::Guarded([&]() -> HRESULT {
    if (!ptlib || !szFullPath || !*szFullPath) return E_INVALIDARG;
    TLIBATTR* attr = nullptr;
    HRESULT hr = ptlib->GetLibAttr(&attr);
    if (FAILED(hr)) return hr;
    // The attributes are copied because attr must not be used after ReleaseTLibAttr.
    TLIBATTR lib = *attr;
    ptlib->ReleaseTLibAttr(attr);
    const char* platform = PlatformKey(lib.syskind);
    if (!platform) return E_INVALIDARG;

    BSTR name = nullptr, doc = nullptr;
    // Index -1 asks for the library's own name and help string.
    hr = ptlib->GetDocumentation(-1, &name, &doc, nullptr, nullptr);
    if (FAILED(hr)) return hr;
    // An empty or null help string falls back to the library name.
    std::string title = doc && *doc ? BstrText(doc) : BstrText(name);
    SysFreeString(name);
    SysFreeString(doc);

    std::string libid = kp::com::GuidText(lib.guid);
    std::string versionKey = VersionKey(lib.guid, lib.wMajorVerNum, lib.wMinorVerNum);
    // The same "MAJOR.MINOR" text as the last part of versionKey, stored later as each interface's
    // "Version" value.
    std::string version = Hex(lib.wMajorVerNum) + "." + Hex(lib.wMinorVerNum);
    // The && chain stops at the first failed write; a false ok also skips the interface loop, and
    // keys already written stay in place.
    bool ok = SetDefault(versionKey, title) &&
              SetDefault(versionKey + "\\" + Hex(lib.lcid) + "\\" + platform, kp::com::Narrow(szFullPath)) &&
              SetDefault(versionKey + "\\FLAGS", std::to_string(lib.wLibFlags)) &&
              SetDefault(versionKey + "\\HELPDIR", szHelpDir ? kp::com::Narrow(szHelpDir) : std::string());

    std::string marshaller = kp::com::GuidText(CLSID_PSDispatch);
    UINT count = ptlib->GetTypeInfoCount();
    // Checking ok in the condition ends the loop after the first failed interface write.
    for (UINT i = 0; ok && i < count; ++i) {
      TYPEKIND kind;
      // Coclasses, and types whose kind cannot be read, are skipped without failing the call.
      if (FAILED(ptlib->GetTypeInfoType(i, &kind)) || kind != TKIND_DISPATCH) continue;
      ITypeInfo* info = nullptr;
      if (FAILED(ptlib->GetTypeInfo(i, &info))) continue;
      TYPEATTR* typeAttr = nullptr;
      BSTR typeName = nullptr;
      // MEMBERID_NIL asks for the type's own name rather than a member's.
      if (SUCCEEDED(info->GetTypeAttr(&typeAttr)) &&
          SUCCEEDED(info->GetDocumentation(MEMBERID_NIL, &typeName, nullptr, nullptr, nullptr))) {
        std::string key = "Interface\\" + kp::com::GuidText(typeAttr->guid);
        // The TypeLib key is written twice: its default value gets the libid, then a named
        // "Version" value gets MAJOR.MINOR.
        ok = SetDefault(key, BstrText(typeName)) && SetDefault(key + "\\ProxyStubClsid", marshaller) &&
             SetDefault(key + "\\ProxyStubClsid32", marshaller) && SetDefault(key + "\\TypeLib", libid) &&
             SetDefault(key + "\\TypeLib", version, "Version");
      }
      // Cleanup runs whether or not the attributes and name were obtained; typeAttr stays null if
      // GetTypeAttr failed.
      SysFreeString(typeName);
      if (typeAttr) info->ReleaseTypeAttr(typeAttr);
      info->Release();
    }
    // Any failed write gives TYPE_E_REGISTRYACCESS; types that could not be read do not.
    return ok ? S_OK : TYPE_E_REGISTRYACCESS;
  });
}

WINOLEAUTAPI UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind) {
  return kp::Guarded([&]() -> HRESULT {
    // The platform name is needed to build the same path RegisterTypeLib wrote.
    const char* platform = PlatformKey(syskind);
    if (!platform) return E_INVALIDARG;
    std::string versionKey = VersionKey(libID, wVerMajor, wVerMinor);
    // Nothing is deleted when this version was never registered.
    if (!kp::com::ClassesRootKeyExists(versionKey)) return TYPE_E_REGISTRYACCESS;
    std::string libid = kp::com::GuidText(libID);

    // The interfaces are found through the registered file; those whose TypeLib entry still
    // names this library are removed.
    std::string path;
    std::string platformKey = versionKey + "\\" + Hex(lcid) + "\\" + platform;
    // When the path is missing or the file cannot be read, interface entries are left alone and
    // only the TypeLib keys are cleaned up.
    if (kp::com::ReadClassesRootText(platformKey, nullptr, &path) == kp::com::RegRead::Found) {
      std::shared_ptr<const kp::com::TypeLibrary> library;
      if (SUCCEEDED(kp::com::ReadTypeLibraryFile(path, &library))) {
        for (const kp::com::TypeDefinition& type : library->types) {
          if (type.kind != TKIND_DISPATCH) continue;
          std::string key = "Interface\\" + kp::com::GuidText(type.guid);
          std::string owner;
          GUID ownerId;
          // An interface is removed only when its TypeLib default parses as a GUID equal to libID,
          // so an interface since registered by another library is kept.
          if (kp::com::ReadClassesRootText(key + "\\TypeLib", nullptr, &owner) == kp::com::RegRead::Found &&
              kp::com::ParseGuidText(owner, &ownerId) && ownerId == libID)
            RegDeleteTreeA(HKEY_CLASSES_ROOT, key.c_str());
        }
      }
    }
    // This locale's platform entry goes; the version key goes once no locale is left in it.
    RegDeleteTreeA(HKEY_CLASSES_ROOT, platformKey.c_str());
    // A locale that still has another platform, such as win64 beside win32, keeps its key.
    std::string localeKey = versionKey + "\\" + Hex(lcid);
    if (!KeyHasSubKeys(localeKey)) RegDeleteTreeA(HKEY_CLASSES_ROOT, localeKey.c_str());
    // Any subkey of the version key other than FLAGS and HELPDIR counts as another locale, so
    // FLAGS and HELPDIR alone do not keep the version key.
    bool otherLocales = false;
    {
      HKEY key = nullptr;
      if (RegOpenKeyExA(HKEY_CLASSES_ROOT, versionKey.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
        // One extra byte for the terminator RegEnumKeyExA writes.
        char name[KP_REG_MAX_KEY_NAME + 1];
        for (DWORD i = 0;; ++i) {
          // Reset each time because RegEnumKeyExA replaces size with the length of the name it
          // returned.
          DWORD size = sizeof name;
          // The loop ends at the first error, which includes running out of subkeys.
          if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
          // Upper-casing makes the comparison with FLAGS and HELPDIR case-insensitive.
          const std::string sub = kp::AsciiUpperCopy(std::string_view(name, size));
          if (sub != "FLAGS" && sub != "HELPDIR") otherLocales = true;
        }
        RegCloseKey(key);
      }
    }
    // Deleting the version tree also removes its FLAGS and HELPDIR keys.
    if (!otherLocales) RegDeleteTreeA(HKEY_CLASSES_ROOT, versionKey.c_str());
    std::string libKey = "TypeLib\\" + libid;
    // The library key goes only once no version is left under it.
    if (!KeyHasSubKeys(libKey)) RegDeleteTreeA(HKEY_CLASSES_ROOT, libKey.c_str());
    // The deletions' results are not checked; once the version key existed the call reports S_OK.
    return S_OK;
  });
}
