// The registry helpers on the platform registry (winreg.h) and the ProgID look-up, with their
// host functions. A root key arrives from host code as a PTR or as the number of a predefined
// key (0x80000000 for HKEY_CLASSES_ROOT; numbers above 0x7FFFFFFF arrive as FLOAT).
#include "kordal/ids/registry_helpers.h"

#include <cstdint>
#include <limits>

#include <host/builder.h>
#include <objbase.h>
#include <winreg.h>

#include "kordal/base/bstr_text.h"
#include "kordal/base/scode.h"
#include "kordal/ids/guid.h"

namespace kordal {
namespace {

HKEY RootKeyArg(const host::Usual& v) {
  if (v.Is(host::Tag::Ptr)) return static_cast<HKEY>(v.GetPtr());
  // Predefined keys are 32-bit values sign-extended to pointer width, as the system defines them.
  return reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(DwordArg(v))));
}

std::string TextArg(const host::Usual& v) {
  std::string s;
  if (!host::Convert<std::string>::From(v, s)) s.clear();
  return s;
}

}  // namespace

bool KordalCreateRegKeyValuePair(HKEY root, std::string_view subKey, std::string_view value,
                                 std::string_view valueName) {
  // The value is written up to its first NUL, with one terminating zero byte.
  const std::string key(subKey);
  const std::string text(value.substr(0, value.find('\0')));
  const std::string name(valueName);
  if (text.size() >= std::numeric_limits<DWORD>::max()) return false;
  HKEY h = nullptr;
  if (RegCreateKeyA(root, key.c_str(), &h) != ERROR_SUCCESS) return false;
  const LSTATUS written = RegSetValueExA(h, name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                                         reinterpret_cast<const BYTE*>(text.c_str()), DWORD(text.size() + 1));
  const LSTATUS closed = RegCloseKey(h);
  return written == ERROR_SUCCESS && closed == ERROR_SUCCESS;
}

bool KordalRemoveRegKey(HKEY root, std::string_view subKey) {
  const std::string key(subKey);
  return RegDeleteKeyA(root, key.c_str()) == ERROR_SUCCESS;
}

HRESULT QuenProgIDFromCLSID(const host::Usual& clsid, std::string* progId) {
  progId->clear();
  const GUID* g = GuidOf(clsid);
  if (g == nullptr) return E_INVALIDARG;
  LPOLESTR wide = nullptr;
  const HRESULT hr = ProgIDFromCLSID(*g, &wide);
  if (SUCCEEDED(hr) && wide != nullptr) {
    int32_t bytes = 0;
    *progId = UnicodeToAnsi(wide, -1, &bytes);
  }
  if (wide != nullptr) CoTaskMemFree(wide);
  return hr;
}

void RegisterRegistryHelpers() {
  host::Def("KordalCreateRegKeyValuePair", [](host::Args a) {
    return KordalCreateRegKeyValuePair(RootKeyArg(a.At(0)), TextArg(a.At(1)), TextArg(a.At(2)), TextArg(a.At(3)));
  });
  host::Def("KordalRemoveRegKey",
            [](host::Args a) { return KordalRemoveRegKey(RootKeyArg(a.At(0)), TextArg(a.At(1))); });
  host::Def("QuenProgIDFromCLSID", [](host::Args a) {
    std::string progId;
    const HRESULT hr = QuenProgIDFromCLSID(a.At(0), &progId);
    a.Set(1, host::Usual(progId));
    return static_cast<int32_t>(hr);
  });
}

}  // namespace kordal
