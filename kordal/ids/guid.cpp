// `GUID` and its marker subclasses `CLSID`, `IID`, `OLEGUID`, `NULLGUID`, `FMTID`, `CatID`:
// construction, registry text through StringFromIID / IIDFromString, the value block's address,
// comparison, and the finaliser that frees the block.
#include "kordal/ids/guid.h"

#include <cstring>

#include <host/builder.h>
#include <host/memory.h>
#include <winnls.h>

#include "kordal/base/bstr_text.h"
#include "kordal/base/ole_error.h"
#include "kordal/base/scode.h"

namespace kordal {
namespace {

// Eleven constructor arguments: Data1, Data2, Data3 and the eight bytes of Data4.
inline constexpr size_t kGuidArgs = 11;

std::u16string Wide(std::string_view text) {
  // The text up to its first NUL, as `Unicode` converts it.
  const std::string z(text);
  // The first call only measures. With length -1 the count includes the terminating NUL, so a
  // successful conversion always ends in NUL. On failure (n <= 0) the result is one NUL, an empty
  // text.
  const int n = MultiByteToWideChar(CP_ACP, 0, z.c_str(), -1, nullptr, 0);
  std::u16string w(size_t(n > 0 ? n : 1), u'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, z.c_str(), -1, w.data(), n);
  return w;
}

}  // namespace

bool GuidObject::Allocate() {
  // An object that already owns a block keeps it, so calling Init again overwrites the same 16
  // bytes and the address handed to COM stays put.
  if (block_ || block_.Allocate(this, sizeof(GUID)) != nullptr) return true;
  // On allocation failure the error goes through KordalGenComError and the caller leaves the value
  // untouched.
  KordalGenComError(kOutOfMemory);
  return false;
}

void GuidObject::InitValue(const GUID& value) {
  if (Allocate()) std::memcpy(block_.get(), &value, sizeof(GUID));
}

void GuidObject::Init(host::Args args) {
  if (!Allocate()) return;
  // Zeroing first means a null PTR, a GUID object without a block, or too few numbers leave zeros
  // rather than old bytes.
  std::memset(block_.get(), 0, sizeof(GUID));
  const host::Usual& first = args.At(0);
  // PTR is tested before the object check, so a PTR argument never reaches the text or numeric
  // branches.
  if (first.Is(host::Tag::Ptr)) {
    if (first.GetPtr() != nullptr) std::memcpy(block_.get(), first.GetPtr(), sizeof(GUID));
  } else if (const GuidObject* g = host::ObjectAs<GuidObject>(first); g != nullptr) {
    if (g->Ptr() != nullptr) std::memcpy(block_.get(), g->Ptr(), sizeof(GUID));
  } else if (first.IsString() && args.size() == 1) {
    SetGUIDString(first);
  } else if (!args.empty()) {
    GUID& id = *block_.get();
    id.Data1 = DwordArg(args.At(0));
    // The casts keep only the low bits. For example, 0x12345 as Data2 is stored as 0x2345, and
    // 0x1FF as a Data4 part is stored as 0xFF.
    id.Data2 = static_cast<uint16_t>(DwordArg(args.At(1)));
    id.Data3 = static_cast<uint16_t>(DwordArg(args.At(2)));
    for (size_t i = 0; i < 8; ++i) id.Data4[i] = static_cast<uint8_t>(DwordArg(args.At(3 + i)));
  }
}

std::string GuidObject::GetGUIDString() {
  if (!block_) return std::string();
  LPOLESTR text = nullptr;
  // The status is kept in the host field even on failure, so callers such as QuenStringFromIID can
  // read it after the text comes back empty.
  hresult = StringFromIID(*block_.get(), &text);
  if (FAILED(hresult) || text == nullptr) return std::string();
  int32_t bytes = 0;
  std::string out = UnicodeToAnsi(text, -1, &bytes);
  // The system buffer is freed only after the conversion has copied it out.
  CoTaskMemFree(text);
  return out;
}

void GuidObject::SetGUIDString(const host::Usual& text) {
  if (!block_) return;
  const host::Usual& t = text.Deref();
  std::u16string w = Wide(t.IsString() ? t.GetString() : std::string_view());
  // A non-string argument is passed as an empty wide text; the parse status lands in hresult.
  hresult = IIDFromString(w.c_str(), block_.get());
}

void GuidObject::SetGUIDPtr(const host::Usual& ptr) {
  const host::Usual& p = ptr.Deref();
  // Unlike the text setter, this setter leaves hresult alone and silently ignores a non-PTR or a
  // null pointer.
  if (block_ && p.Is(host::Tag::Ptr) && p.GetPtr() != nullptr) std::memcpy(block_.get(), p.GetPtr(), sizeof(GUID));
}

bool GuidObject::IsEqual(const host::Usual& other) const {
  const GUID* o = GuidOf(other);
  // Bytes are compared without regard to class, so a CLSID and an IID with the same value are
  // equal. Either side lacking a value gives false.
  return block_ && o != nullptr && std::memcmp(block_.get(), o, sizeof(GUID)) == 0;
}

void GuidObject::Axit() { block_.Free(this); }

void OleGuidObject::InitOle(const host::Usual& data1, const host::Usual& data2, const host::Usual& data3) {
  // Data1 goes through as given; the GUID constructor decides how to read it.
  host::Usual a[kGuidArgs] = {data1.Deref(), DwordArg(data2), DwordArg(data3), 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  // Init then cuts Data2 and Data3 to 16 bits, as for any GUID.
  Init(host::Args(a, kGuidArgs));
}

const GUID* GuidOf(const host::Usual& v) {
  const host::Usual& d = v.Deref();
  // A PTR is returned as it stands, null included, with no check of what it points at.
  if (d.Is(host::Tag::Ptr)) return static_cast<const GUID*>(d.GetPtr());
  if (const GuidObject* g = host::ObjectAs<GuidObject>(d)) return g->Ptr();
  return nullptr;
}

host::Usual NewGuidObject(std::string_view className, const GUID& value) {
  GUID copy = value;
  // The stack copy goes to the constructor as a PTR, whose pointer branch copies the 16 bytes into
  // the new object's own block.
  return host::CreateInstance(className, host::Usual::Ptr(&copy));
}

void RegisterGuidClasses() {
  host::ClassDef<GuidObject>("GUID")
      .Field("HRESULT", &GuidObject::hresult)
      .Init([](GuidObject& g, host::Args a) { g.Init(a); })
      .Access("GUIDString", [](GuidObject& g) { return g.GetGUIDString(); })
      .Assign("GUIDString",
              [](GuidObject& g, host::Usual v) {
                g.SetGUIDString(v);
                // The assignment yields the value assigned, not the parsed identifier; the outcome
                // is in HRESULT.
                return v;
              })
      .Access("GUIDPtr", [](GuidObject& g) { return host::Usual::Ptr(g.Ptr()); })
      .Assign("GUIDPtr",
              [](GuidObject& g, host::Usual v) {
                g.SetGUIDPtr(v);
                return v;
              })
      .Method("IsEqual", [](GuidObject& g, host::Usual other) { return g.IsEqual(other); })
      .Axit([](GuidObject& g) { g.Axit(); });
  // The marker classes declare no members of their own.
  host::ClassDef<ClsidObject>("CLSID", "GUID");
  host::ClassDef<IidObject>("IID", "GUID");
  // OLEGUID replaces the constructor with the three-part form, so its instances differ only in
  // Data1, Data2 and Data3.
  host::ClassDef<OleGuidObject>("OLEGUID", "GUID").Init([](OleGuidObject& g, host::Args a) {
    g.InitOle(a.At(0), a.At(1), a.At(2));
  });
  host::ClassDef<NullGuidObject>("NULLGUID", "GUID");
  host::ClassDef<FmtidObject>("FMTID", "GUID");
  host::ClassDef<CatIdObject>("CatID", "GUID");
}

}  // namespace kordal
