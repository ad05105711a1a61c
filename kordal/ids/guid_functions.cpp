// `KordalGenerateGUID`, `QuenStringFromIID`, `KordalIsHexNumber`, `KordalIsValidCLSID`,
// `LISet32` and `ULISet32`, for C++ callers and as host functions.
#include "kordal/ids/guid_functions.h"

#include <host/builder.h>
#include <host/memory.h>

#include "kordal/ids/guid.h"
#include "kordal/base/scode.h"

namespace kordal {
namespace {

// Braces, 32 hex digits and four dashes: 2 + 32 + 4 = 38.
inline constexpr size_t kClsidTextLength = 38;

// ASCII digits and both cases of A to F; no other characters count.
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

}  // namespace

HRESULT KordalGenerateGUID(host::Usual* out) {
  GUID g{};
  const HRESULT hr = CoCreateGuid(&g);
  // With a null out, only the system's status is returned. On failure the caller gets an all-zero
  // NULLGUID instance rather than nil.
  if (out != nullptr) *out = SUCCEEDED(hr) ? NewGuidObject("GUID", g) : host::CreateInstance("NULLGUID");
  return hr;
}

HRESULT QuenStringFromIID(const host::Usual& id, std::string* text) {
  const host::Usual& v = id.Deref();
  // An existing GUID object is read in place, and its own hresult becomes the result.
  if (GuidObject* g = host::ObjectAs<GuidObject>(v)) {
    std::string s = g->GetGUIDString();
    if (text != nullptr) *text = std::move(s);
    return g->hresult;
  }
  // Anything else is handed to the GUID constructor as its only argument: a PTR, a GUID object or
  // a text.
  host::Usual temp = host::CreateInstance("GUID", v);
  GuidObject* g = host::ObjectAs<GuidObject>(temp);
  if (g == nullptr) {
    if (text != nullptr) text->clear();
    // No GUID object could be made, so no status exists; E_FAIL is returned with an empty text.
    return E_FAIL;
  }
  // A text that did not parse is reported as such: reading the text afterwards would succeed
  // on the untouched all-zero value and hide the failure.
  HRESULT hr = g->hresult;
  std::string s;
  if (SUCCEEDED(hr)) {
    s = g->GetGUIDString();
    hr = g->hresult;
  }
  if (text != nullptr) *text = std::move(s);
  // The temporary's block goes at once rather than at the next collection.
  host::RunAxit(g);
  return hr;
}

// Empty text has no non-hex character and so counts as hex.
bool KordalIsHexNumber(std::string_view text) {
  for (char c : text)
    if (!IsHexDigit(c)) return false;
  return true;
}

bool KordalIsValidCLSID(std::string_view t) {
  if (t.size() != kClsidTextLength) return false;
  // Fixed positions: the braces at 0 and 37, the dashes at 9, 14, 19 and 24, and hex groups of 8,
  // 4, 4, 4 and 12 characters between them.
  if (t[0] != '{' || t[37] != '}') return false;
  if (t[9] != '-' || t[14] != '-' || t[19] != '-' || t[24] != '-') return false;
  return KordalIsHexNumber(t.substr(1, 8)) && KordalIsHexNumber(t.substr(10, 4)) &&
         KordalIsHexNumber(t.substr(15, 4)) && KordalIsHexNumber(t.substr(20, 4)) &&
         KordalIsHexNumber(t.substr(25, 12));
}

void LISet32(LARGE_INTEGER* target, int32_t value) {
  if (target == nullptr) return;
  target->u.LowPart = static_cast<DWORD>(value);
  // Sign extension: -1 gives LowPart 0xFFFFFFFF and HighPart -1, so the 64-bit value is -1; 5
  // gives LowPart 5 and HighPart 0.
  target->u.HighPart = value < 0 ? static_cast<LONG>(0xFFFFFFFFu) : 0;
}

void ULISet32(ULARGE_INTEGER* target, uint32_t value) {
  if (target == nullptr) return;
  target->u.LowPart = value;
  target->u.HighPart = 0;
}

namespace {

// A non-PTR argument gives null, which the setters then ignore.
void* PtrArg(const host::Usual& v) {
  const host::Usual& d = v.Deref();
  return d.Is(host::Tag::Ptr) ? d.GetPtr() : nullptr;
}

// A non-string gives an empty view; KordalIsValidCLSID rejects it because its length is not 38.
std::string_view TextArg(const host::Usual& v) {
  const host::Usual& d = v.Deref();
  return d.IsString() ? d.GetString() : std::string_view();
}

}  // namespace

void RegisterGuidFunctions() {
  host::Def("KordalGenerateGUID", [](host::Args a) {
    host::Usual out;
    const HRESULT hr = KordalGenerateGUID(&out);
    // The new object (or NULLGUID) is written back into the caller's first argument; the HRESULT
    // is the return value.
    a.Set(0, out);
    return static_cast<int32_t>(hr);
  });
  host::Def("QuenStringFromIID", [](host::Args a) {
    std::string text;
    const HRESULT hr = QuenStringFromIID(a.At(0), &text);
    a.Set(1, host::Usual(text));
    return static_cast<int32_t>(hr);
  });
  host::Def("KordalIsHexNumber",
            [](host::Args a) { return a.At(0).IsString() && KordalIsHexNumber(TextArg(a.At(0))); });
  host::Def("KordalIsValidCLSID", [](host::Args a) { return KordalIsValidCLSID(TextArg(a.At(0))); });
  // A missing or non-PTR target becomes null, and LISet32 then does nothing.
  host::Def("LISet32",
            [](host::Args a) { LISet32(static_cast<LARGE_INTEGER*>(PtrArg(a.At(0))), HresultArg(a.At(1))); });
  host::Def("ULISet32",
            [](host::Args a) { ULISet32(static_cast<ULARGE_INTEGER*>(PtrArg(a.At(0))), DwordArg(a.At(1))); });
}

}  // namespace kordal
