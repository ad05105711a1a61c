// The storage wrappers: the C++ helpers over raw structured-storage pointers, memory-backed
// compound files and their images, the server side of IParseDisplayName, and the host classes and
// functions (`IStream` ... `IEnumSTATSTG`, the FMTID classes, `CreateStructuredStorageOnMemory`,
// `OpenStructuredStorageOnMemory`, `IsILockBytesString`, `RegisterDocFileInterfaces`).
#include "kordal/storage/storage_wrappers.h"

#include <cstring>
#include <memory>

#include <host/builder.h>
#include <host/class.h>
#include <host/error.h>
#include <host/late_binding.h>
#include <host/memory.h>
#include <host/symbol.h>
#include <winbase.h>

#include "kordal/base/globals.h"
#include "kordal/base/ole_error.h"
#include "kordal/base/scode.h"
#include "kordal/base/text_buffers.h"
#include "kordal/com_objects.h"
#include "kordal/convert/value_conversion.h"
#include "kordal/objects/com_object.h"
#include "kordal/ids/guid.h"

namespace kordal {
namespace {

// Reads the global punt flag with acquire ordering; while it is set, the server-side entry below
// refuses every call with E_UNEXPECTED before touching any host object.
bool Punted() noexcept { return Globals().glPunt.load(std::memory_order_acquire); }

// Lets std::unique_ptr hand a block from host::MemAlloc back to host::MemFree when the transfer
// helpers return, on success and failure alike.
struct MemFreeDeleter {
  void operator()(void* p) const noexcept { host::MemFree(p); }
};
using HeapBlock = std::unique_ptr<void, MemFreeDeleter>;

// A name in UTF-16 for the length of one call, through a `Unicode` object finalised at the end.
class WideName {
 public:
  // When host::New yields no object, text_ stays empty and Str() reports null; callers treat that
  // null as out of memory.
  explicit WideName(std::string_view text) : text_(host::New<Unicode>()) {
    if (text_) text_->Init(text);
  }
  // Finalises the Unicode object at scope end, so the UTF-16 pointer from Str() is valid only
  // while this WideName lives.
  ~WideName() {
    if (text_) text_->Axit();
  }
  WideName(const WideName&) = delete;
  WideName& operator=(const WideName&) = delete;
  const WCHAR* Str() const noexcept { return text_ ? text_->Str() : nullptr; }

 private:
  host::Ref<Unicode> text_;
};

// call(the name in UTF-16): its HRESULT, or kOutOfMemory when no UTF-16 copy can be had.
template <class Call>
HRESULT WithWideName(std::string_view name, Call&& call) {
  // The name is converted once and the pointer handed to call; for example, WithWideName("Data",
  // f) returns whatever f returns for the UTF-16 copy of "Data".
  WideName w(name);
  return w.Str() == nullptr ? kOutOfMemory : call(w.Str());
}

// Looks through a reference argument first; anything that is not a string, nil included, reads as
// an empty name or image.
std::string_view TextArg(const host::Usual& v) {
  const host::Usual& t = v.Deref();
  return t.IsString() ? t.GetString() : std::string_view();
}

// A pointer argument: a PTR as it is, an interface object's pointer, nil (or anything else) null.
void* PtrArg(const host::Usual& v) {
  // The argument is dereferenced first, so a by-reference variable holding a PTR or an interface
  // object gives the same pointer as the value itself.
  const host::Usual& p = v.Deref();
  if (p.Is(host::Tag::Ptr)) return p.GetPtr();
  if (auto* o = host::ObjectAs<AbstractCOMInterface>(p); o != nullptr) return o->InterfacePtr();
  return nullptr;
}

// An HRESULT travels to the host as a signed 32-bit number, so every failure code, which has its
// top bit set, arrives negative.
host::Usual Code(HRESULT hr) { return host::Usual(static_cast<int32_t>(hr)); }

// The code that a value raised inside a call stands for: a number as it is, a library error's
// HRESULT, E_FAIL for anything else.
HRESULT CodeOfRaised(const host::Usual& raised) {
  // A raised number is reinterpreted bit for bit as an HRESULT through its DWORD value.
  if (raised.IsNumeric()) return static_cast<HRESULT>(DwordArg(raised));
  return HresultOfRaised(raised, E_FAIL);
}

// Wraps *out (when set) in a new object of className into argument i; nil on failure.
template <class T>
HRESULT StoreWrapped(host::Args a, size_t i, std::string_view className, HRESULT hr, T* out) {
  // Argument i is written on every path: nil when hr failed or no interface came back, otherwise
  // the wrapper, and the code returned is hr unchanged.
  host::Usual w;
  if (SUCCEEDED(hr) && out != nullptr) w = WrapInterface(className, out);
  a.Set(i, w);
  return hr;
}

// ---- the foreign method tables this file calls by slot (the published order) ----------------

struct PersistFileMethods {
  // The IUnknown part fills slots 1 to 3, so the first method here is slot 4.
  IUnknownMethods unknown;
  HRESULT (*GetClassID)(void* p, CLSID* id);                     // slot 4
  HRESULT (*IsDirty)(void* p);                                   // slot 5
  HRESULT (*Load)(void* p, const OLECHAR* name, DWORD mode);     // slot 6
  HRESULT (*Save)(void* p, const OLECHAR* name, BOOL remember);  // slot 7
  HRESULT (*SaveCompleted)(void* p, const OLECHAR* name);        // slot 8
  HRESULT (*GetCurFile)(void* p, OLECHAR** name);                // slot 9
};

// The layout every IEnum... interface shares; the element type differs per interface, so Next
// takes an untyped buffer.
struct EnumMethods {
  IUnknownMethods unknown;
  HRESULT (*Next)(void* p, ULONG celt, void* rgelt, ULONG* fetched);  // slot 4
  HRESULT (*Skip)(void* p, ULONG celt);                               // slot 5
  HRESULT (*Reset)(void* p);                                          // slot 6
  HRESULT (*Clone)(void* p, void** out);                              // slot 7
};

// A COM object's first pointer-sized word is its method table pointer; this reads it and views it
// as Table.
template <class Table>
const Table* TableOf(void* p) noexcept {
  return *static_cast<const Table* const*>(p);
}

// ---- IParseDisplayName, server side ---------------------------------------------------------

HRESULT ParseDisplayNameEntry(void* p, IBindCtx* pbc, LPOLESTR name, ULONG* eaten, IMoniker** moniker) {
  // The order matters: a null object is E_POINTER even when punted.
  if (p == nullptr) return E_POINTER;
  if (Punted()) return E_UNEXPECTED;
  HRESULT hr = E_FAIL;
  host::Usual caught;
  // Two layers of catching: ProtectErrors turns a value raised inside the host method into hr, and
  // Boundary records in caught whatever still escapes, so no host error crosses back to the
  // foreign caller.
  const bool completed = host::Boundary(
      [&] {
        host::ProtectErrors(
            [&] {
              // The two out values are passed to the host method by reference; it writes the
              // characters eaten and the moniker pointer into these variables, which are read back
              // below.
              host::Usual eatenVar = host::Usual::DWord(0);
              host::Usual monikerVar = host::Usual::Ptr(nullptr);
              host::Usual args[] = {host::Usual::Ptr(pbc), host::Usual::Ptr(name), host::Usual::Ref(eatenVar),
                                    host::Usual::Ref(monikerVar)};
              // The host object behind p receives ParseDisplayName with the bind context, the
              // name, and the two reference variables, in that order.
              const host::Usual r =
                  host::Send(host::Usual(AssociateOfPointer(p)), host::Sym("ParseDisplayName"), host::Args(args, 4));
              hr = HresultArg(r);
              // Stored whether the method succeeded or not, as the caller's variables are.
              if (eaten != nullptr) *eaten = DwordArg(eatenVar);
              if (moniker != nullptr) *moniker = static_cast<IMoniker*>(PtrArg(monikerVar));
            },
            [&](const host::Usual& raised) { hr = CodeOfRaised(raised); });
      },
      &caught);
  // Boundary returned false: the code comes from the escaped value, replacing whatever hr held.
  if (!completed) hr = CodeOfRaised(caught);
  return hr;
}

}  // namespace

// The IUnknown entries followed by the single server-side ParseDisplayName entry.
const IParseDisplayNameMethods kIParseDisplayNameMethods = {kIUnknownMethods, &ParseDisplayNameEntry};

// Foreign callers of a ParseDisplayNameObject reach ParseDisplayNameEntry through this table.
const void* ParseDisplayNameObject::MethodTable() const noexcept { return &kIParseDisplayNameMethods; }

// ---- C++ helpers ------------------------------------------------------------------------------

HRESULT StreamRead(IStream* stream, uint32_t count, std::string* data, uint32_t* read) {
  // Outputs are cleared first, so every failure, E_POINTER included, leaves an empty string and
  // zero count.
  data->clear();
  *read = 0;
  if (stream == nullptr) return E_POINTER;
  // Transfers up to kStackTransferBytes use the stack buffer; larger counts take a heap block
  // freed by HeapBlock on every return.
  char onStack[kStackTransferBytes];
  HeapBlock heap;
  char* buffer = onStack;
  if (count > kStackTransferBytes) {
    heap.reset(host::MemAlloc(count));
    if (!heap) return kOutOfMemory;
    buffer = static_cast<char*>(heap.get());
  }
  ULONG got = 0;
  const HRESULT hr = stream->Read(buffer, count, &got);
  if (FAILED(hr)) return hr;
  // A stream that claims more than it was given room for is not believed.
  if (got > count) got = count;
  // Only the bytes reported read are copied out; if the stream claims 20 bytes for a count of 16,
  // data holds 16.
  data->assign(buffer, got);
  *read = got;
  return hr;
}

// The output count is zeroed first and changes only when Write succeeds.
HRESULT StreamWrite(IStream* stream, std::string_view data, uint32_t count, uint32_t* written) {
  *written = 0;
  if (stream == nullptr) return E_POINTER;
  // The count is capped at the data's length: data "abc" with count 10 writes 3 bytes, and count 0
  // calls Write with nothing copied.
  if (count > data.size()) count = static_cast<uint32_t>(data.size());
  char onStack[kStackTransferBytes];
  HeapBlock heap;
  char* buffer = onStack;
  if (count > kStackTransferBytes) {
    heap.reset(host::MemAlloc(count));
    if (!heap) return kOutOfMemory;
    buffer = static_cast<char*>(heap.get());
  }
  if (count > 0) std::memcpy(buffer, data.data(), count);
  ULONG done = 0;
  const HRESULT hr = stream->Write(buffer, count, &done);
  if (SUCCEEDED(hr)) *written = done;
  return hr;
}

// 0xFFFFFFFF is what position keeps when the stream is null or Seek fails.
HRESULT StreamSeek(IStream* stream, int32_t move, uint32_t origin, uint32_t* position) {
  *position = 0xFFFFFFFFu;
  if (stream == nullptr) return E_POINTER;
  LARGE_INTEGER m;
  // The 32-bit move is sign-extended, so -4 moves four bytes back from the origin.
  m.QuadPart = move;
  ULARGE_INTEGER now;
  now.QuadPart = 0;
  const HRESULT hr = stream->Seek(m, origin, &now);
  // Only the low 32 bits of the new position are reported.
  if (SUCCEEDED(hr)) *position = static_cast<uint32_t>(now.QuadPart);
  return hr;
}

// This helper and the three below all set *out to null on entry and again after any failure, so a
// caller never sees a stale or partial pointer; a name with no UTF-16 copy gives kOutOfMemory
// without calling the storage.
HRESULT StorageCreateStream(IStorage* storage, std::string_view name, DWORD mode, IStream** out) {
  *out = nullptr;
  if (storage == nullptr) return E_POINTER;
  const HRESULT hr = WithWideName(name, [&](const WCHAR* w) { return storage->CreateStream(w, mode, 0, 0, out); });
  if (FAILED(hr)) *out = nullptr;
  return hr;
}

HRESULT StorageOpenStream(IStorage* storage, std::string_view name, DWORD mode, IStream** out) {
  *out = nullptr;
  if (storage == nullptr) return E_POINTER;
  const HRESULT hr = WithWideName(name, [&](const WCHAR* w) { return storage->OpenStream(w, nullptr, mode, 0, out); });
  if (FAILED(hr)) *out = nullptr;
  return hr;
}

HRESULT StorageCreateStorage(IStorage* storage, std::string_view name, DWORD mode, IStorage** out) {
  *out = nullptr;
  if (storage == nullptr) return E_POINTER;
  const HRESULT hr = WithWideName(name, [&](const WCHAR* w) { return storage->CreateStorage(w, mode, 0, 0, out); });
  if (FAILED(hr)) *out = nullptr;
  return hr;
}

HRESULT StorageOpenStorage(IStorage* storage, std::string_view name, IStorage* priority, DWORD mode, SNB exclude,
                           IStorage** out) {
  *out = nullptr;
  if (storage == nullptr) return E_POINTER;
  const HRESULT hr =
      WithWideName(name, [&](const WCHAR* w) { return storage->OpenStorage(w, priority, mode, exclude, 0, out); });
  if (FAILED(hr)) *out = nullptr;
  return hr;
}

HRESULT StorageDestroyElement(IStorage* storage, std::string_view name) {
  if (storage == nullptr) return E_POINTER;
  return WithWideName(name, [&](const WCHAR* w) { return storage->DestroyElement(w); });
}

// Both names are converted before the call, and if either conversion fails the storage is not
// called at all.
HRESULT StorageRenameElement(IStorage* storage, std::string_view oldName, std::string_view newName) {
  if (storage == nullptr) return E_POINTER;
  WideName from(oldName);
  WideName to(newName);
  if (from.Str() == nullptr || to.Str() == nullptr) return kOutOfMemory;
  return storage->RenameElement(from.Str(), to.Str());
}

// ---- memory storages --------------------------------------------------------------------------

namespace {

// A block of the image's length holding a copy of it; null when none can be had.
HGLOBAL BlockWithImage(std::string_view image) {
  // The block is sized to the image; an empty image yields a zero-length block, returned without
  // locking since there is nothing to copy.
  HGLOBAL h = GlobalAlloc(kMemoryStorageFlags, image.size());
  if (h == nullptr || image.empty()) return h;
  void* p = GlobalLock(h);
  if (p == nullptr) {
    GlobalFree(h);
    return nullptr;
  }
  std::memcpy(p, image.data(), image.size());
  GlobalUnlock(h);
  return h;
}

// FALSE tells the lock bytes not to free the block on their final Release, so the caller keeps
// ownership of the HGLOBAL and must free it after the lock bytes are gone.
HRESULT LockBytesOn(HGLOBAL h, ILockBytes** out) {
  *out = nullptr;
  const HRESULT hr = CreateILockBytesOnHGlobal(h, FALSE, out);
  // A success that produced no object is reported as E_FAIL, so callers only need to test FAILED.
  if (SUCCEEDED(hr) && *out != nullptr) return hr;
  *out = nullptr;
  return FAILED(hr) ? hr : E_FAIL;
}

}  // namespace

// Builds block, lock bytes, and compound file in that order; out stays empty unless all three
// succeed, and each failing step undoes only what came before it.
HRESULT CreateStorageOnMemory(MemoryStorage* out) {
  *out = MemoryStorage{};
  HGLOBAL h = GlobalAlloc(kMemoryStorageFlags, 0);
  if (h == nullptr) return kOutOfMemory;
  ILockBytes* lb = nullptr;
  HRESULT hr = LockBytesOn(h, &lb);
  if (FAILED(hr)) {
    GlobalFree(h);
    return hr;
  }
  IStorage* stg = nullptr;
  hr = StgCreateDocfileOnILockBytes(lb, kStorageCreateMode, 0, &stg);
  if (FAILED(hr) || stg == nullptr) {
    // The lock bytes go before the block they stand on.
    lb->Release();
    GlobalFree(h);
    return FAILED(hr) ? hr : E_FAIL;
  }
  *out = MemoryStorage{h, lb, stg};
  return S_OK;
}

// Like CreateStorageOnMemory, but the block starts as a copy of image and the compound file is
// opened from it rather than created.
HRESULT OpenStorageOnMemory(std::string_view image, MemoryStorage* out) {
  *out = MemoryStorage{};
  HGLOBAL h = BlockWithImage(image);
  if (h == nullptr) return kOutOfMemory;
  ILockBytes* lb = nullptr;
  HRESULT hr = LockBytesOn(h, &lb);
  if (FAILED(hr)) {
    GlobalFree(h);
    return hr;
  }
  IStorage* stg = nullptr;
  hr = StgOpenStorageOnILockBytes(lb, nullptr, kStorageOpenMode, nullptr, 0, &stg);
  // Cleanup mirrors CreateStorageOnMemory: the lock bytes are released before their block is
  // freed.
  if (FAILED(hr) || stg == nullptr) {
    lb->Release();
    GlobalFree(h);
    return FAILED(hr) ? hr : E_FAIL;
  }
  *out = MemoryStorage{h, lb, stg};
  return S_OK;
}

// The lock bytes report the compound file's size, and the block behind them supplies the bytes.
HRESULT CopyStorageImage(ILockBytes* lockBytes, std::string* image) {
  image->clear();
  if (lockBytes == nullptr) return E_POINTER;
  STATSTG st{};
  HRESULT hr = lockBytes->Stat(&st, STATFLAG_NONAME);
  if (FAILED(hr)) return hr;
  HGLOBAL h = nullptr;
  hr = GetHGlobalFromILockBytes(lockBytes, &h);
  if (FAILED(hr)) return hr;
  // Images are host strings of at most 4 GB: the low 32 bits of the size are the length. The
  // block must hold all of it; a size the block does not back is not read past its end.
  const uint64_t size = st.cbSize.QuadPart & 0xFFFFFFFFull;
  // A zero-length image succeeds with an empty string and never locks the block.
  if (size == 0) return S_OK;
  // Example: a reported size of 8192 in a block of 4096 bytes gives STG_E_READFAULT and leaves the
  // image empty.
  if (size > GlobalSize(h)) return STG_E_READFAULT;
  const void* p = GlobalLock(h);
  if (p == nullptr) return STG_E_READFAULT;
  image->assign(static_cast<const char*>(p), static_cast<size_t>(size));
  GlobalUnlock(h);
  return S_OK;
}

// Releases the storage first, then the lock bytes it stands on, then the block; the struct is
// emptied afterwards, so a second call does nothing.
void ReleaseMemoryStorage(MemoryStorage* m) noexcept {
  if (m->storage != nullptr) m->storage->Release();
  if (m->lockBytes != nullptr) m->lockBytes->Release();
  if (m->memory != nullptr) GlobalFree(m->memory);
  *m = MemoryStorage{};
}

// The parts are released whether or not the copy worked, so after this call m is always empty.
HRESULT TakeStorageImage(MemoryStorage* m, std::string* image) {
  const HRESULT hr = CopyStorageImage(m->lockBytes, image);
  ReleaseMemoryStorage(m);
  return hr;
}

// Returns StgIsStorageILockBytes's own answer for a temporary copy of the image, cleaning up the
// copy in lock-bytes-then-block order on every path past LockBytesOn.
HRESULT IsILockBytesImage(std::string_view image) {
  // The block cannot be had: a failing answer rather than a silent "no".
  HGLOBAL h = BlockWithImage(image);
  if (h == nullptr) return kOutOfMemory;
  ILockBytes* lb = nullptr;
  HRESULT hr = LockBytesOn(h, &lb);
  if (FAILED(hr)) {
    GlobalFree(h);
    return hr;
  }
  hr = StgIsStorageILockBytes(lb);
  lb->Release();
  GlobalFree(h);
  return hr;
}

// ---- host values ------------------------------------------------------------------------------

host::Usual WrapInterface(std::string_view className, void* p) {
  // Takes over the caller's reference to p: on success the wrapper owns it, and on failure it is
  // released here, so the caller must not release p after this call either way.
  if (p == nullptr) return host::Usual();
  host::Usual arg = host::Usual::Ptr(p);
  host::Usual w;
  bool made = false;
  host::ProtectErrors(
      [&] {
        w = host::CreateInstance(host::Sym(className), host::Args(&arg, 1));
        const auto* o = host::ObjectAs<AbstractCOMInterface>(w);
        // The new object is accepted only when it is an interface object holding exactly p with a
        // client-side count of 1; any other result, or a raised error, counts as failure.
        made = o != nullptr && o->InterfacePtr() == p && o->ClientSideCount() == 1;
      },
      [&](const host::Usual&) { w = host::Usual(); });
  if (!made) {
    // Nobody holds the reference the caller handed over: give it back.
    UnknownTableOf(p)->Release(p);
    return host::Usual();
  }
  return w;
}

namespace {

// The memory storage's parts as host values; on failure everything given back and all nil.
HRESULT StoreMemoryStorage(HRESULT hr, MemoryStorage m, host::Usual* memory, host::Usual* lockBytes,
                           host::Usual* storage) {
  *memory = host::Usual();
  *lockBytes = host::Usual();
  *storage = host::Usual();
  // On failure m is empty, since the Create and Open helpers leave it so, and there is nothing to
  // give back.
  if (FAILED(hr)) return hr;
  host::Usual lb = WrapInterface("ILockBytes", m.lockBytes);
  // WrapInterface has already released the lock bytes, so only the storage and the block remain to
  // be given back.
  if (lb.IsNil()) {
    m.storage->Release();
    GlobalFree(m.memory);
    return E_FAIL;
  }
  host::Usual stg = WrapInterface("IStorage", m.storage);
  if (stg.IsNil()) {
    // The storage reference went back in WrapInterface; the wrapped lock bytes go through their
    // host release before the block under them is freed.
    host::ObjectAs<IUnknown_>(lb)->HostRelease();
    GlobalFree(m.memory);
    return E_FAIL;
  }
  *memory = host::Usual::Ptr(m.memory);
  *lockBytes = lb;
  *storage = stg;
  return S_OK;
}

}  // namespace

// Returns three host values: the block as a PTR, an ILockBytes object and an IStorage object, all
// nil on failure.
HRESULT CreateStructuredStorageOnMemory(host::Usual* memory, host::Usual* lockBytes, host::Usual* storage) {
  MemoryStorage m;
  const HRESULT hr = CreateStorageOnMemory(&m);
  return StoreMemoryStorage(hr, m, memory, lockBytes, storage);
}

HRESULT OpenStructuredStorageOnMemory(const host::Usual& image, host::Usual* memory, host::Usual* lockBytes,
                                      host::Usual* storage) {
  MemoryStorage m;
  // A non-string image reads as empty.
  const HRESULT hr = OpenStorageOnMemory(TextArg(image), &m);
  return StoreMemoryStorage(hr, m, memory, lockBytes, storage);
}

HRESULT TakeStorageImage(const host::Usual& lockBytes, const host::Usual& storage, host::Usual* image) {
  *image = host::Usual("");
  // Only a LockBytesWrapper holding a live pointer is accepted; anything else is E_INVALIDARG,
  // releases nothing, and leaves the image as an empty string.
  auto* lb = host::ObjectAs<LockBytesWrapper>(lockBytes);
  if (lb == nullptr || lb->Raw() == nullptr) return E_INVALIDARG;
  std::string bytes;
  HRESULT hr = CopyStorageImage(lb->Raw(), &bytes);
  if (SUCCEEDED(hr)) *image = host::Usual(std::string_view(bytes));
  HGLOBAL h = nullptr;
  // The block handle is fetched before the wrappers are released, because the lock bytes can no
  // longer be asked for it afterwards.
  const bool haveBlock = SUCCEEDED(GetHGlobalFromILockBytes(lb->Raw(), &h));
  // The storage goes first, then the lock bytes, then the block they stand on; this happens even
  // when the copy failed, so both host objects are spent after this call.
  if (auto* s = host::ObjectAs<IUnknown_>(storage); s != nullptr) s->HostRelease();
  lb->HostRelease();
  if (haveBlock && h != nullptr) GlobalFree(h);
  return hr;
}

HRESULT IsILockBytesString(const host::Usual& image) {
  const host::Usual& v = image.Deref();
  // A non-string argument is E_INVALIDARG rather than a "not a storage" answer.
  if (!v.IsString()) return E_INVALIDARG;
  HRESULT hr = E_FAIL;
  // An error raised during the check comes back as an HRESULT instead of propagating to the host
  // caller.
  host::ProtectErrors([&] { hr = IsILockBytesImage(v.GetString()); },
                      [&](const host::Usual& raised) { hr = CodeOfRaised(raised); });
  return hr;
}

void RegisterDocFileInterfaces() {
  // Each name must already be a host class when this runs; it is registered in the COM interface
  // table.
  static constexpr const char* kDocFileInterfaces[] = {
      "IStorage",     "IStream",        "IEnumStatPropSetStg", "IEnumStatPropStg",
      "IEnumSTATSTG", "ILockBytes",     "IPropertyStorage",    "IPropertySetStorage",
      "IPersist",     "IPersistStream", "IPersistFile",        "IMoniker",
      "IBindCtx"};
  for (const char* name : kDocFileInterfaces) {
    const HRESULT hr = KordalRegisterCOMInterface(host::Sym(name));
    // CO_E_OBJISREG is tolerated, so repeated registration is silent, while any other failure goes
    // to KordalGenComError.
    if (FAILED(hr) && hr != CO_E_OBJISREG) KordalGenComError(hr);
  }
}

// ---- host classes -----------------------------------------------------------------------------

namespace {

// One C++ type per enumerator class, so that each is a host class of its own.
template <int Kind>
class EnumKind : public EnumWrapper {};

// One C++ type per format identifier class.
template <int Kind>
class FmtidConstant : public FmtidObject {};

// Defines a host class under name, derived from FMTID, whose instances are initialised to value;
// the Kind parameter gives each a separate C++ type.
template <int Kind>
void DeclareFmtid(std::string_view name, const GUID& value) {
  host::ClassDef<FmtidConstant<Kind>>(name, "FMTID").Init([value](FmtidConstant<Kind>& g) { g.InitValue(value); });
}

constexpr GUID kFmtidSummaryInformation = {
    0xF29F85E0, 0x4FF9, 0x1068, {0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9}};
constexpr GUID kFmtidDocumentSummaryInformation = {
    0xD5CDD502, 0x2E9C, 0x101B, {0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE}};
constexpr GUID kFmtidUserDefinedProperties = {
    0xD5CDD505, 0x2E9C, 0x101B, {0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE}};

// IStream wraps its methods so host strings and numbers cross in place of raw buffers and 64-bit
// integers.
void RegisterStreamClass() {
  host::ClassDef<StreamWrapper>("IStream", "IUnknown_")
      .Method("Read",
              [](StreamWrapper& s, host::Args a) {
                std::string data;
                uint32_t read = 0;
                // Argument 1 is the byte count; argument 0 receives the bytes read and argument 2
                // their number, both written even on failure, as an empty string and 0.
                const HRESULT hr = StreamRead(s.Raw(), DwordArg(a.At(1)), &data, &read);
                a.Set(0, host::Usual(std::string_view(data)));
                a.Set(2, host::Usual(read));
                return Code(hr);
              })
      .Method("Write",
              [](StreamWrapper& s, host::Args a) {
                // Argument 2 becomes the count written on success and a null PTR on failure.
                a.Set(2, host::Usual(0));
                uint32_t written = 0;
                const HRESULT hr = StreamWrite(s.Raw(), TextArg(a.At(0)), DwordArg(a.At(1)), &written);
                a.Set(2, SUCCEEDED(hr) ? host::Usual(written) : host::Usual::Ptr(nullptr));
                return Code(hr);
              })
      .Method("Seek",
              [](StreamWrapper& s, host::Args a) {
                // With both the move and the origin nil, the call seeks 0 from the current
                // position, which simply reports where the stream is.
                const bool current = a.At(0).IsNil() && a.At(1).IsNil();
                const auto move = static_cast<int32_t>(DwordArg(a.At(0)));
                const uint32_t origin = current ? STREAM_SEEK_CUR : DwordArg(a.At(1));
                uint32_t position = 0;
                const HRESULT hr = StreamSeek(s.Raw(), move, origin, &position);
                // On failure the position argument becomes -1.
                a.Set(2, SUCCEEDED(hr) ? host::Usual(position) : host::Usual(-1));
                return Code(hr);
              })
      .Method("SetSize",
              [](StreamWrapper& s, host::Args a) {
                if (s.Raw() == nullptr) return Code(E_POINTER);
                ULARGE_INTEGER size;
                // Only a 32-bit size can be given from the host.
                size.QuadPart = DwordArg(a.At(0));
                return Code(s.Raw()->SetSize(size));
              })
      .Method("Commit",
              [](StreamWrapper& s) { return Code(s.Raw() == nullptr ? E_POINTER : s.Raw()->Commit(STGC_DEFAULT)); })
      .Method("Stat_",
              [](StreamWrapper& s, host::Args a) {
                // Argument 0 must point to a STATSTG the caller provides; argument 1 passes the
                // stat flag straight through.
                auto* st = static_cast<STATSTG*>(PtrArg(a.At(0)));
                if (s.Raw() == nullptr || st == nullptr) return Code(E_POINTER);
                return Code(s.Raw()->Stat(st, DwordArg(a.At(1))));
              })
      .Method("Clone", [](StreamWrapper& s, host::Args a) {
        IStream* clone = nullptr;
        const HRESULT hr = s.Raw() == nullptr ? E_POINTER : s.Raw()->Clone(&clone);
        // The clone comes back as a raw PTR, unwrapped, so the host caller holds its reference.
        a.Set(0, host::Usual::Ptr(SUCCEEDED(hr) ? clone : nullptr));
        return Code(hr);
      });
}

void RegisterStorageClass() {
  host::ClassDef<StorageWrapper>("IStorage", "IUnknown_")
      .Method("CreateStream",
              [](StorageWrapper& s, host::Args a) {
                IStream* out = nullptr;
                // Arguments 0 to 3 are the name, mode and the two reserved values passed straight
                // through; the new stream is wrapped into argument 4 by StoreWrapped.
                const HRESULT hr = s.Raw() == nullptr ? E_POINTER : WithWideName(TextArg(a.At(0)), [&](const WCHAR* w) {
                  return s.Raw()->CreateStream(w, DwordArg(a.At(1)), DwordArg(a.At(2)), DwordArg(a.At(3)), &out);
                });
                return Code(StoreWrapped(a, 4, "IStream", hr, out));
              })
      .Method("OpenStream",
              [](StorageWrapper& s, host::Args a) {
                IStream* out = nullptr;
                const HRESULT hr = s.Raw() == nullptr ? E_POINTER : WithWideName(TextArg(a.At(0)), [&](const WCHAR* w) {
                  return s.Raw()->OpenStream(w, PtrArg(a.At(1)), DwordArg(a.At(2)), DwordArg(a.At(3)), &out);
                });
                return Code(StoreWrapped(a, 4, "IStream", hr, out));
              })
      .Method("CreateStorage",
              [](StorageWrapper& s, host::Args a) {
                IStorage* out = nullptr;
                const HRESULT hr = s.Raw() == nullptr ? E_POINTER : WithWideName(TextArg(a.At(0)), [&](const WCHAR* w) {
                  return s.Raw()->CreateStorage(w, DwordArg(a.At(1)), DwordArg(a.At(2)), DwordArg(a.At(3)), &out);
                });
                return Code(StoreWrapped(a, 4, "IStorage", hr, out));
              })
      .Method("OpenStorage",
              [](StorageWrapper& s, host::Args a) {
                IStorage* out = nullptr;
                // OpenStorage has one more argument than the other three, so its result goes to
                // argument 5: name, priority storage, mode, exclusion list, reserved, result.
                const HRESULT hr = s.Raw() == nullptr ? E_POINTER : WithWideName(TextArg(a.At(0)), [&](const WCHAR* w) {
                  return s.Raw()->OpenStorage(w, static_cast<IStorage*>(PtrArg(a.At(1))), DwordArg(a.At(2)),
                                              static_cast<SNB>(PtrArg(a.At(3))), DwordArg(a.At(4)), &out);
                });
                return Code(StoreWrapped(a, 5, "IStorage", hr, out));
              })
      .Method(
          "CopyTo",
          [](StorageWrapper& s, host::Args a) {
            if (s.Raw() == nullptr) return Code(E_POINTER);
            // The IID array, exclusion list and destination are all taken as pointer arguments, so
            // nil passes null.
            return Code(s.Raw()->CopyTo(DwordArg(a.At(0)), static_cast<const IID*>(PtrArg(a.At(1))),
                                        static_cast<SNB>(PtrArg(a.At(2))), static_cast<IStorage*>(PtrArg(a.At(3)))));
          })
      .Method("MoveElementTo",
              [](StorageWrapper& s, host::Args a) {
                if (s.Raw() == nullptr) return Code(E_POINTER);
                // Argument 0 is the element name and argument 2 its new name; argument 1 is the
                // destination storage and argument 3 the flags.
                WideName from(TextArg(a.At(0)));
                WideName to(TextArg(a.At(2)));
                if (from.Str() == nullptr || to.Str() == nullptr) return Code(kOutOfMemory);
                return Code(s.Raw()->MoveElementTo(from.Str(), static_cast<IStorage*>(PtrArg(a.At(1))), to.Str(),
                                                   DwordArg(a.At(3))));
              })
      .Method("Commit",
              [](StorageWrapper& s, host::Args a) {
                return Code(s.Raw() == nullptr ? E_POINTER : s.Raw()->Commit(DwordArg(a.At(0))));
              })
      .Method("Revert", [](StorageWrapper& s) { return Code(s.Raw() == nullptr ? E_POINTER : s.Raw()->Revert()); })
      .Method("EnumElements",
              [](StorageWrapper& s, host::Args a) {
                IEnumSTATSTG* out = nullptr;
                // The enumerator is wrapped as IEnumSTATSTG into argument 3.
                const HRESULT hr = s.Raw() == nullptr ? E_POINTER
                                                      : s.Raw()->EnumElements(DwordArg(a.At(0)), PtrArg(a.At(1)),
                                                                              DwordArg(a.At(2)), &out);
                return Code(StoreWrapped(a, 3, "IEnumSTATSTG", hr, out));
              })
      .Method("DestroyElement",
              [](StorageWrapper& s, host::Args a) { return Code(StorageDestroyElement(s.Raw(), TextArg(a.At(0)))); })
      .Method("RenameElement",
              [](StorageWrapper& s, host::Args a) {
                return Code(StorageRenameElement(s.Raw(), TextArg(a.At(0)), TextArg(a.At(1))));
              })
      .Method("SetElementTimes", [](StorageWrapper& s, host::Args a) {
        if (s.Raw() == nullptr) return Code(E_POINTER);
        // Nil time arguments pass null FILETIME pointers.
        return Code(WithWideName(TextArg(a.At(0)), [&](const WCHAR* w) {
          return s.Raw()->SetElementTimes(w, static_cast<const FILETIME*>(PtrArg(a.At(1))),
                                          static_cast<const FILETIME*>(PtrArg(a.At(2))),
                                          static_cast<const FILETIME*>(PtrArg(a.At(3))));
        }));
      });
}

void RegisterSmallWrappers() {
  // As for IStream's Stat_, the STATSTG buffer comes from the caller as a pointer.
  host::ClassDef<LockBytesWrapper>("ILockBytes", "IUnknown_").Method("Stat_", [](LockBytesWrapper& l, host::Args a) {
    auto* st = static_cast<STATSTG*>(PtrArg(a.At(0)));
    if (l.Raw() == nullptr || st == nullptr) return Code(E_POINTER);
    return Code(l.Raw()->Stat(st, DwordArg(a.At(1))));
  });

  host::ClassDef<PersistWrapper>("IPersist", "IUnknown_").Method("GetClassID", [](PersistWrapper& o, host::Args a) {
    auto* p = static_cast<IPersist*>(o.InterfacePtr());
    CLSID id{};
    const HRESULT hr = p == nullptr ? E_POINTER : p->GetClassID(&id);
    // Argument 0 receives a new CLSID object on success and nil otherwise.
    a.Set(0, SUCCEEDED(hr) ? NewGuidObject("CLSID", id) : host::Usual());
    return Code(hr);
  });
  host::ClassDef<PersistStreamWrapper>("IPersistStream", "IPersist");
  host::ClassDef<PersistFileWrapper>("IPersistFile", "IPersist")
      .Method("Save", [](PersistFileWrapper& o, host::Args a) {
        void* p = o.InterfacePtr();
        if (p == nullptr) return Code(E_POINTER);
        // Only a logical true in argument 1 asks to remember the file; any other value, nil
        // included, is FALSE.
        const BOOL remember = a.At(1).IsLogic() && a.At(1).GetLogic() ? TRUE : FALSE;
        // The call goes through slot 7 of the raw table rather than a typed interface.
        return Code(WithWideName(TextArg(a.At(0)),
                                 [&](const WCHAR* w) { return TableOf<PersistFileMethods>(p)->Save(p, w, remember); }));
      });
  host::ClassDef<MonikerWrapper>("IMoniker", "IPersistStream")
      .Method("BindToObject", [](MonikerWrapper& o, host::Args a) {
        auto* p = static_cast<IMoniker*>(o.InterfacePtr());
        // A missing or unreadable IID in argument 2 gives E_POINTER without calling the moniker.
        const GUID* iid = GuidOf(a.At(2));
        void* out = nullptr;
        HRESULT hr = E_POINTER;
        if (p != nullptr && iid != nullptr)
          hr = p->BindToObject(static_cast<IBindCtx*>(PtrArg(a.At(0))), static_cast<IMoniker*>(PtrArg(a.At(1))), *iid,
                               &out);
        // The bound object comes back as a raw PTR, not a wrapper.
        a.Set(3, host::Usual::Ptr(SUCCEEDED(hr) ? out : nullptr));
        return Code(hr);
      });
  host::ClassDef<BindCtxWrapper>("IBindCtx", "IUnknown_");

  host::ClassDef<ParseDisplayNameObject>("IParseDisplayName", "IUnknown_")
      .Method("ParseDisplayName",
              [](ParseDisplayNameObject& o, host::Args a) {
                // A client-side call through the object's own method table; if that table is
                // kIParseDisplayNameMethods, it reaches ParseDisplayNameEntry and thence a host
                // method.
                void* p = o.InterfacePtr();
                if (p == nullptr) return Code(E_POINTER);
                WideName w(TextArg(a.At(1)));
                if (w.Str() == nullptr) return Code(kOutOfMemory);
                ULONG eaten = 0;
                IMoniker* moniker = nullptr;
                const HRESULT hr = TableOf<IParseDisplayNameMethods>(p)->ParseDisplayName(
                    p, static_cast<IBindCtx*>(PtrArg(a.At(0))), const_cast<LPOLESTR>(w.Str()), &eaten, &moniker);
                // Both outputs are stored whatever the result.
                a.Set(2, host::Usual(static_cast<uint32_t>(eaten)));
                a.Set(3, host::Usual::Ptr(moniker));
                return Code(hr);
              })
      .Method(
          "ParseDisplayName_",
          [](ParseDisplayNameObject&, host::Args a) {
            // Hidden entry that drives the server side directly with five raw pointers: object,
            // bind context, name, eaten count and moniker out.
            return Code(ParseDisplayNameEntry(
                PtrArg(a.At(0)), static_cast<IBindCtx*>(PtrArg(a.At(1))), static_cast<LPOLESTR>(PtrArg(a.At(2))),
                static_cast<ULONG*>(PtrArg(a.At(3))), static_cast<IMoniker**>(PtrArg(a.At(4)))));
          },
          host::Visibility::Hidden);
}

void RegisterEnumClasses() {
  // IEnum is the common base; the six subclasses below differ only in name and share every method
  // here.
  host::ClassDef<EnumWrapper>("IEnum", "IUnknown_")
      .Method("Next_",
              [](EnumWrapper& e, host::Args a) {
                void* p = e.InterfacePtr();
                ULONG fetched = 0;
                // Argument 0 is the number of elements asked for, and argument 1 the caller's
                // buffer for them.
                const HRESULT hr = p == nullptr
                                       ? E_POINTER
                                       : TableOf<EnumMethods>(p)->Next(p, DwordArg(a.At(0)), PtrArg(a.At(1)), &fetched);
                // The fetched count is 0 on failure, whatever Next wrote.
                a.Set(2, host::Usual(SUCCEEDED(hr) ? static_cast<uint32_t>(fetched) : 0u));
                return Code(hr);
              })
      .Method("Skip",
              [](EnumWrapper& e, host::Args a) {
                void* p = e.InterfacePtr();
                return Code(p == nullptr ? E_POINTER : TableOf<EnumMethods>(p)->Skip(p, DwordArg(a.At(0))));
              })
      .Method("Reset",
              [](EnumWrapper& e) {
                void* p = e.InterfacePtr();
                return Code(p == nullptr ? E_POINTER : TableOf<EnumMethods>(p)->Reset(p));
              })
      .Method("Clone", [](EnumWrapper& e, host::Args a) {
        void* p = e.InterfacePtr();
        void* clone = nullptr;
        const HRESULT hr = p == nullptr ? E_POINTER : TableOf<EnumMethods>(p)->Clone(p, &clone);
        host::Usual w;
        if (SUCCEEDED(hr) && clone != nullptr)
          w = WrapInterface(host::Symbol2String(host::ClassName(host::Usual(static_cast<host::Object*>(&e)))), clone);
        a.Set(0, w);
        return Code(hr);
      });
  host::ClassDef<EnumKind<1>>("IEnumCLSID", "IEnum");
  host::ClassDef<EnumKind<2>>("IEnumCATID", "IEnum");
  host::ClassDef<EnumKind<3>>("IEnumCATEGORYINFO", "IEnum");
  host::ClassDef<EnumKind<4>>("IEnumStatPropStg", "IEnum");
  host::ClassDef<EnumKind<5>>("IEnumStatPropSetStg", "IEnum");
  host::ClassDef<EnumKind<6>>("IEnumSTATSTG", "IEnum");
}

}  // namespace

// Each ClassDef names its parent, and in this order every parent (IUnknown_ aside) is defined
// before its subclasses.
void RegisterStorageWrappers() {
  RegisterStreamClass();
  RegisterStorageClass();
  RegisterSmallWrappers();
  RegisterEnumClasses();
  DeclareFmtid<1>("FMTID_SummaryInformation", kFmtidSummaryInformation);
  DeclareFmtid<2>("FMTID_DocumentSummaryInformation", kFmtidDocumentSummaryInformation);
  DeclareFmtid<3>("FMTID_UserDefinedProperties", kFmtidUserDefinedProperties);
  DeclareFmtid<4>("FMTID_ZEBProperties", kFmtidZebProperties);

  host::Def("CreateStructuredStorageOnMemory", [](host::Args a) {
    host::Usual memory, lockBytes, storage;
    const HRESULT hr = CreateStructuredStorageOnMemory(&memory, &lockBytes, &storage);
    // Arguments 0 to 2 receive the block, lock bytes and storage; on failure the block becomes a
    // null PTR and the other two nil.
    a.Set(0, FAILED(hr) ? host::Usual::Ptr(nullptr) : memory);
    a.Set(1, lockBytes);
    a.Set(2, storage);
    return Code(hr);
  });
  host::Def("OpenStructuredStorageOnMemory", [](host::Args a) {
    host::Usual memory, lockBytes, storage;
    // The image comes from argument 3, after the three outputs.
    const HRESULT hr = OpenStructuredStorageOnMemory(a.At(3), &memory, &lockBytes, &storage);
    a.Set(0, FAILED(hr) ? host::Usual::Ptr(nullptr) : memory);
    a.Set(1, lockBytes);
    a.Set(2, storage);
    return Code(hr);
  });
  host::Def("IsILockBytesString", [](host::Args a) { return Code(IsILockBytesString(a.At(0))); });
  host::Def("RegisterDocFileInterfaces", [](host::Args) { RegisterDocFileInterfaces(); });
}

}  // namespace kordal
