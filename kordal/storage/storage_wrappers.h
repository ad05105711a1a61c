// Storage wrappers: client-side interface objects over structured-storage pointers (`IStream`,
// `IStorage`, `ILockBytes`, `IPersist`, `IPersistStream`, `IPersistFile`, `IMoniker`, `IBindCtx`,
// `IParseDisplayName`, `IEnum` and its six enumerator classes), the four property-set format
// identifier classes, and compound files kept in a movable global memory block.
//
// Contract:
// - Every wrapper member is one call of the wrapped interface and answers its HRESULT; out-values
//   go to by-reference arguments (nil, or a null pointer, on failure). A returned interface is
//   wrapped in a new client-side object that owns the reference the call handed out.
// - A buffer that cannot be allocated gives 0x80000002 (kOutOfMemory) and the method is not called.
// - The C++ helpers below take raw platform pointers and never raise (apart from the text
//   conversion's own out-of-memory error); the host members are thin shells over them, and the
//   layers above (the property collection) call them directly.
// - `IParseDisplayName` is the one class whose table is served to COM: slot 4 calls the host
//   method `ParseDisplayName` of the pointer's associate object. Nothing crosses that entry: a host
//   error becomes its HRESULT (a numeric raised value, a library error's code, else E_FAIL).
//
// A memory storage is three parts owned together (MemoryStorage): the global memory block, the
// ILockBytes over it (created not to free the block), and the root storage. Its image is the
// first Stat().cbSize bytes of the block: exactly a compound file, one host character per byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <host/args.h>
#include <host/usual.h>
#include <objbase.h>
#include <winbase.h>
#include <objidl.h>
#include <propidl.h>
#include <objbase.h>

#include "kordal/objects/com_interface.h"

namespace kordal {

// Reads and writes of up to this many bytes use a buffer on the stack, larger ones a heap block.
inline constexpr uint32_t kStackTransferBytes = 256;
// Storage modes the wrappers use: create (0x1012) and open (0x12), both exclusive read-write.
inline constexpr DWORD kStorageCreateMode = STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE;
inline constexpr DWORD kStorageOpenMode = STGM_SHARE_EXCLUSIVE | STGM_READWRITE;
// The block flags of memory storages.
inline constexpr UINT kMemoryStorageFlags = GMEM_MOVEABLE | GMEM_DISCARDABLE;

// FMTID_ZEBProperties {54003239-F6D9-11D0-8F3B-0080C83BB3E9}: where property collections live.
inline constexpr GUID kFmtidZebProperties = {
    0x54003239, 0xF6D9, 0x11D0, {0x8F, 0x3B, 0x00, 0x80, 0xC8, 0x3B, 0xB3, 0xE9}};

// ---- C++ helpers over raw pointers ------------------------------------------------------------

// IStream::Read of count bytes into *data (exactly the bytes read; "" on failure).
HRESULT StreamRead(IStream* stream, uint32_t count, std::string* data, uint32_t* read);
// IStream::Write of the first count bytes of data. A count beyond the text's length writes the
// text only: bytes the caller does not have are never read.
HRESULT StreamWrite(IStream* stream, std::string_view data, uint32_t count, uint32_t* written);
// IStream::Seek with a 32-bit move sign-extended; *position := the low 32 bits of the new position
// (0xFFFFFFFF on failure).
HRESULT StreamSeek(IStream* stream, int32_t move, uint32_t origin, uint32_t* position);

// IStorage calls by ANSI name (converted through `Unicode`). *out is null on failure.
HRESULT StorageCreateStream(IStorage* storage, std::string_view name, DWORD mode, IStream** out);
HRESULT StorageOpenStream(IStorage* storage, std::string_view name, DWORD mode, IStream** out);
HRESULT StorageCreateStorage(IStorage* storage, std::string_view name, DWORD mode, IStorage** out);
HRESULT StorageOpenStorage(IStorage* storage, std::string_view name, IStorage* priority, DWORD mode, SNB exclude,
                           IStorage** out);
HRESULT StorageDestroyElement(IStorage* storage, std::string_view name);
HRESULT StorageRenameElement(IStorage* storage, std::string_view oldName, std::string_view newName);

// The three parts of a compound file in global memory; all null when empty.
struct MemoryStorage {
  HGLOBAL memory = nullptr;
  ILockBytes* lockBytes = nullptr;
  IStorage* storage = nullptr;
};
// A new, empty compound file in memory. On failure every part given back and *out empty.
HRESULT CreateStorageOnMemory(MemoryStorage* out);
// The compound file of an image (a copy: the text is not referenced afterwards).
HRESULT OpenStorageOnMemory(std::string_view image, MemoryStorage* out);
// The image of the lock bytes now (nothing released).
HRESULT CopyStorageImage(ILockBytes* lockBytes, std::string* image);
// Releases the storage and the lock bytes, then frees the block; *m is empty afterwards.
void ReleaseMemoryStorage(MemoryStorage* m) noexcept;
// The image step: CopyStorageImage, then ReleaseMemoryStorage whether or not the copy succeeded.
HRESULT TakeStorageImage(MemoryStorage* m, std::string* image);
// S_OK when the bytes are a compound file, S_FALSE when not; 0x80000002 when no block can be had.
HRESULT IsILockBytesImage(std::string_view image);

// ---- the same for host values ---------------------------------------------------------------

// `CreateStructuredStorageOnMemory` / `OpenStructuredStorageOnMemory`: *memory := PTR of the block,
// *lockBytes := a new `ILockBytes`, *storage := a new `IStorage` (all nil on failure).
HRESULT CreateStructuredStorageOnMemory(host::Usual* memory, host::Usual* lockBytes, host::Usual* storage);
HRESULT OpenStructuredStorageOnMemory(const host::Usual& image, host::Usual* memory, host::Usual* lockBytes,
                                      host::Usual* storage);
// The image step over the values the two functions above give: *image := the image (a STRING;
// "" on failure); then the storage and lock-bytes wrappers give back their references (`Release`)
// and the block (GetHGlobalFromILockBytes) is freed, whether or not the copy succeeded.
HRESULT TakeStorageImage(const host::Usual& lockBytes, const host::Usual& storage, host::Usual* image);
// `IsILockBytesString`: E_INVALIDARG for a value that is not a string, else IsILockBytesImage.
HRESULT IsILockBytesString(const host::Usual& image);

// A new client-side wrapper of class className over pointer p, owning one reference that the
// caller hands over; nil (and the reference given back) when none can be made. p null: nil.
host::Usual WrapInterface(std::string_view className, void* p);

// `RegisterDocFileInterfaces`: the storage interfaces' entries in the interface table, in the
// published order. An entry already there is left as it is; another failure is raised.
void RegisterDocFileInterfaces();

// ---- wrapper classes (C++ side) ----------------------------------------------------------------

class StreamWrapper : public IUnknown_ {
 public:
  IStream* Raw() const noexcept { return static_cast<IStream*>(InterfacePtr()); }
};
class StorageWrapper : public IUnknown_ {
 public:
  IStorage* Raw() const noexcept { return static_cast<IStorage*>(InterfacePtr()); }
};
class LockBytesWrapper : public IUnknown_ {
 public:
  ILockBytes* Raw() const noexcept { return static_cast<ILockBytes*>(InterfacePtr()); }
};
class PersistWrapper : public IUnknown_ {};
class PersistStreamWrapper : public PersistWrapper {};
class PersistFileWrapper : public PersistWrapper {};
class MonikerWrapper : public PersistStreamWrapper {};
class BindCtxWrapper : public IUnknown_ {};
class EnumWrapper : public IUnknown_ {};

// IParseDisplayName's COM table (served for class objects of servers that parse display names).
struct IParseDisplayNameMethods {
  IUnknownMethods unknown;
  HRESULT(*ParseDisplayName)
  (void* p, IBindCtx* pbc, LPOLESTR pszDisplayName, ULONG* pchEaten,
   IMoniker** ppmkOut);  // slot 4 `ParseDisplayName_`
};
extern const IParseDisplayNameMethods kIParseDisplayNameMethods;

class ParseDisplayNameObject : public IUnknown_ {
 public:
  const void* MethodTable() const noexcept override;
};

// The host classes of this file (run by RegisterStorage, which then runs RegisterDocFileInterfaces).
void RegisterStorageWrappers();

}  // namespace kordal
