// ProgIDs: CLSIDFromProgID (following CurVer where the ProgID has no CLSID key of its own),
// CLSIDFromProgIDEx and ProgIDFromCLSID. The resolver that lets CLSIDFromString accept a
// ProgID is installed here, as the COM runtime is what knows the registry's classes.
#include "com_internal.h"
#include "kpguids.h"
#include "oleaut/guid_text.h"
#include "winreg.h"
#include "base/entry_guard.h"

namespace {

// Documented ProgID limit is 39 characters; the key name limit is the hard one here.
constexpr size_t kMaxProgIDLength = KP_REG_MAX_KEY_NAME;
// CurVer chains longer than this are taken as a loop.
constexpr int kMaxCurVerHops = 8;

// A ProgID is a key name directly under HKEY_CLASSES_ROOT: printable ASCII without "\",
// so that it can never address another key's sub-key.
bool ValidProgID(const std::string& progid) {
  if (progid.empty() || progid.size() > kMaxProgIDLength) return false;
  for (char c : progid) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '\\') return false;
  }
  return true;
}

HRESULT Resolve(std::string progid, CLSID* clsid) {
  for (int hop = 0; hop <= kMaxCurVerHops; ++hop) {
    if (!ValidProgID(progid)) return hop == 0 ? CO_E_CLASSSTRING : REGDB_E_CLASSNOTREG;
    std::string text;
    kp::com::RegRead read = kp::com::ReadClassesRootText(progid + "\\CLSID", nullptr, &text);
    if (read == kp::com::RegRead::Found) return kp::com::ParseGuidText(text, clsid) ? S_OK : CO_E_CLASSSTRING;
    if (!kp::com::ClassesRootKeyExists(progid)) return hop == 0 ? CO_E_CLASSSTRING : REGDB_E_CLASSNOTREG;
    std::string next;
    if (kp::com::ReadClassesRootText(progid + "\\CurVer", nullptr, &next) != kp::com::RegRead::Found || next.empty())
      return hop == 0 ? CO_E_CLASSSTRING : REGDB_E_CLASSNOTREG;
    progid = next;
  }
  return REGDB_E_CLASSNOTREG;
}

[[maybe_unused]] const bool g_resolverInstalled = (kp_SetProgIDResolver(&CLSIDFromProgID), true);

}  // namespace

WINOLEAPI CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
  return kp::Guarded([&]() -> HRESULT {
    if (!lpszProgID || !lpclsid) return E_INVALIDARG;
    *lpclsid = CLSID_NULL;
    CLSID found;
    HRESULT hr = Resolve(kp::com::Narrow(lpszProgID), &found);
    if (SUCCEEDED(hr)) *lpclsid = found;
    return hr;
  });
}

WINOLEAPI CLSIDFromProgIDEx(LPCOLESTR lpszProgID, LPCLSID lpclsid) { return CLSIDFromProgID(lpszProgID, lpclsid); }

WINOLEAPI ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID) {
  return kp::Guarded([&]() -> HRESULT {
    if (!lplpszProgID) return E_INVALIDARG;
    *lplpszProgID = nullptr;
    std::string progid;
    if (kp::com::ReadClassesRootText("CLSID\\" + kp::com::GuidText(clsid) + "\\ProgID", nullptr, &progid) !=
            kp::com::RegRead::Found ||
        progid.empty())
      return REGDB_E_CLASSNOTREG;
    LPOLESTR text = kp::com::TaskString(kp::com::Widen(progid));
    if (!text) return E_OUTOFMEMORY;
    *lplpszProgID = text;
    return S_OK;
  });
}
