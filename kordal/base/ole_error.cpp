// `KordalOLEBaseError`: construction with its Description from FormatMessageA (system table,
// a module's table or the caller's text with inserts), `KordalGenComError` and
// `KordalErrorMessage`.
#include "kordal/base/ole_error.h"

#include <winbase.h>

#include <vector>

#include <host/array.h>
#include <host/builder.h>
#include <host/object.h>
#include <host/symbol.h>
#include <host/text.h>

#include "kordal/base/scode.h"

namespace kordal {
namespace {

// At most 99 insert values are passed; any further array elements are dropped.
inline constexpr size_t kMaxInserts = 99;
// Facilities below 256 take their text from the system table; source and inserts are ignored for
// them.
inline constexpr uint32_t kFirstCustomFacility = 256;
// The SubCode that every error built by `Init` carries.
inline constexpr int32_t kLibrarySubCode = 100;

// Returns "" when `FormatMessageA` produces no text, and the caller then keeps its default
// Description.
std::string FormatDescription(HRESULT hr, uint32_t facility, const host::Usual& source, const host::Usual& inserts) {
  LPSTR buffer = nullptr;
  DWORD produced = 0;
  if (facility < kFirstCustomFacility) {
    produced =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
  } else {
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER;
    LPCVOID from = nullptr;
    // Must live until the `FormatMessageA` call below, because `from` points into its buffer.
    std::string text;
    const host::Usual& src = source.Deref();
    if (src.Is(host::Tag::Ptr)) {
      flags |= FORMAT_MESSAGE_FROM_HMODULE;
      from = src.GetPtr();
    } else if (src.IsString()) {
      flags |= FORMAT_MESSAGE_FROM_STRING;
      text = std::string(src.GetString());
      from = text.c_str();
    } else {
      // With `FORMAT_MESSAGE_FROM_HMODULE` and a null handle, `FormatMessageA` searches the
      // current process's own module.
      flags |= FORMAT_MESSAGE_FROM_HMODULE;
    }
    std::vector<std::string> texts;
    const host::Usual& ins = inserts.Deref();
    if (ins.IsArray()) {
      host::Array a = ins.GetArray();
      const size_t n = a.Len() < kMaxInserts ? a.Len() : kMaxInserts;
      // The loop runs from 1 to n, which matches host arrays starting at 1, and each element is
      // turned into text.
      for (size_t i = 1; i <= n; ++i) texts.push_back(host::AsString(a.Get(i)));
    }
    std::vector<DWORD_PTR> args;
    // The pointers are taken only after `texts` is complete, so no later `push_back` can move the
    // strings they point into.
    for (const std::string& t : texts) args.push_back(reinterpret_cast<DWORD_PTR>(t.c_str()));
    // With no inserts, `FORMAT_MESSAGE_IGNORE_INSERTS` leaves %1 and the like in the text as
    // written.
    flags |= args.empty() ? FORMAT_MESSAGE_IGNORE_INSERTS : FORMAT_MESSAGE_ARGUMENT_ARRAY;
    produced = FormatMessageA(flags, from, static_cast<DWORD>(hr), 0, reinterpret_cast<LPSTR>(&buffer), 0,
                              args.empty() ? nullptr : reinterpret_cast<va_list*>(args.data()));
  }
  std::string out;
  // `produced` counts the characters without the terminator. The buffer comes from
  // `FORMAT_MESSAGE_ALLOCATE_BUFFER`, which is why it goes back through `LocalFree`.
  if (produced > 0 && buffer != nullptr) out.assign(buffer, produced);
  if (buffer != nullptr) LocalFree(buffer);
  return out;
}

}  // namespace

std::string_view FacilityName(uint32_t facility) {
  // Numbers not listed, such as 5, 6 or 13, give "<Custom Facility>".
  switch (facility) {
    case 0:
      return "FACILITY_NULL";
    case 1:
      return "FACILITY_RPC";
    case 2:
      return "FACILITY_DISPATCH";
    case 3:
      return "FACILITY_STORAGE";
    case 4:
      return "FACILITY_ITF";
    case 7:
      return "FACILITY_WIN32";
    case 8:
      return "FACILITY_WINDOWS";
    case 9:
      return "FACILITY_SSPI";
    case 10:
      return "FACILITY_CONTROL";
    case 11:
      return "FACILITY_CERT";
    case 12:
      return "FACILITY_";
    default:
      return "<Custom Facility>";
  }
}

void KordalOLEBaseError::Init(const host::Usual& hr, const host::Usual& source, const host::Usual& inserts,
                              const host::Usual& methodSelf) {
  // A non-numeric hr becomes 0.
  const HRESULT code = HresultArg(hr);
  dwSeverity = ScodeSeverity(code);
  dwFacility = ScodeFacility(code);
  dwSCode = ScodeCode(code);
  hresult = code;
  SubSystem = "Kordal";
  GenCode = 0;
  SubCode = kLibrarySubCode;
  SubCodeText = "Kordal";
  // A dwSeverity of 1 makes the error ES_ERROR; any other value makes it ES_WARNING.
  Severity = dwSeverity == 1 ? host::ES_ERROR : host::ES_WARNING;
  CanDefault = CanRetry = CanSubstitute = false;
  // Only an object is kept; anything else leaves MethodSelf as the empty value.
  MethodSelf = methodSelf.Deref().IsObject() ? methodSelf.Deref() : host::Usual();
  Description = "Unknown error";
  std::string text = FormatDescription(code, dwFacility, source, inserts);
  // A message text replaces "Unknown error" only when `FormatDescription` returned something.
  if (!text.empty()) Description = std::move(text);
}

std::string_view KordalOLEBaseError::Facility() const { return FacilityName(dwFacility); }

// Passes only hr to `Init`, so the text comes from the system table or, for a custom facility,
// from the program's own module, with no inserts. If the object cannot be created, this returns an
// empty value without raising anything.
host::Usual KordalGenComError(HRESULT hr) {
  host::Ref<KordalOLEBaseError> e = host::New<KordalOLEBaseError>();
  if (!e) return host::Usual();
  e->Init(host::Usual(static_cast<int32_t>(hr)));
  return host::Raise(host::Usual(e));
}

std::string KordalErrorMessage(const host::Error& e) {
  // For a warning with GenCode 0, Description "X", SubSystem "Kordal", SubCode 100 and SubCodeText
  // "Kordal", the result is "WARNING :  X  Subsystem: Kordal Subcode: 100 (Kordal)". The added
  // space gives the two spaces after the colon.
  std::string s = e.Severity == host::ES_WARNING ? "WARNING : " : "Description: ";
  s += ' ';
  if (e.GenCode == 0) {
    s += e.Description;
  } else {
    // The upper-case GenCode text goes directly before Description, with no separator between
    // them.
    s += host::Upper(host::GenCodeText(e.GenCode));
    s += e.Description;
  }
  if (!e.SubSystem.empty()) s += "  Subsystem: " + e.SubSystem;
  if (e.SubCode != 0) {
    s += " Subcode: " + std::to_string(e.SubCode);
    if (!e.SubCodeText.empty()) s += " (" + e.SubCodeText + ")";
  }
  if (!e.Operation.empty()) s += " Operation: " + e.Operation;
  if (!e.FuncSym.IsNull()) s += " Function: " + std::string(host::Symbol2String(e.FuncSym));
  // Only the first 40 characters of the file name are kept.
  if (!e.FileName.empty()) s += " Filename: " + e.FileName.substr(0, 40);
  if (!e.Arg.empty()) {
    s += " Argument: " + e.Arg;
    if (e.ArgType != 0) s += " Type: " + std::string(host::TypeName(e.ArgType));
  }
  if (e.ArgNum != 0) s += " Argument Number: " + std::to_string(e.ArgNum);
  // The requested type is shown only when it is set and differs from the actual type.
  if (e.ArgTypeReq != 0 && e.ArgTypeReq != e.ArgType)
    s += " Requested type: " + std::string(host::TypeName(e.ArgTypeReq));
  return s;
}

std::string KordalErrorMessage(const host::Usual& error) {
  // A value that is not an Error object gives "".
  const host::Error* e = host::ObjectAs<host::Error>(error.Deref());
  return e != nullptr ? KordalErrorMessage(*e) : std::string();
}

void RegisterErrorModel() {
  // Derives from the host class "Error". The host constructor passes its first four arguments to
  // `Init` as hr, source, inserts and methodSelf.
  host::ClassDef<KordalOLEBaseError>("KordalOLEBaseError", "Error")
      .Field("dwSeverity", &KordalOLEBaseError::dwSeverity)
      .Field("dwFacility", &KordalOLEBaseError::dwFacility)
      .Field("dwSCode", &KordalOLEBaseError::dwSCode)
      .Field("HRESULT", &KordalOLEBaseError::hresult)
      .Init([](KordalOLEBaseError& e, host::Args a) { e.Init(a.At(0), a.At(1), a.At(2), a.At(3)); })
      .Access("Facility", [](KordalOLEBaseError& e) { return std::string(e.Facility()); });
  // The argument goes through `HresultArg`, so a non-numeric one raises the error for code 0.
  host::Def("KordalGenComError", [](host::Args a) { return KordalGenComError(HresultArg(a.At(0))); });
  host::Def("KordalErrorMessage", [](host::Args a) { return KordalErrorMessage(a.At(0)); });
}

}  // namespace kordal
