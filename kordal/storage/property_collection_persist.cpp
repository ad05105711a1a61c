// Saving a `PropertyCollection` into a structured storage or an image string, and loading it
// back (the saved form is drawn in property_collection.h).
//
// Every interface a step opens is held by a ComRef that gives it back when the step ends, so a
// failure at any point releases what was opened before it. The nesting depth travels as an
// argument: nothing here is shared between calls, and saves and loads of different collections
// may run on different threads at once. A load fills a new collection and hands its properties
// over only once every step (nested collections included) has succeeded.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <host/array.h>
#include <host/error.h>
#include <host/late_binding.h>
#include <objbase.h>
#include <propidl.h>

#include "kordal/base/bstr_text.h"
#include "kordal/convert/value_conversion.h"
#include "kordal/storage/property_collection.h"
#include "kordal/storage/property_sets.h"
#include "kordal/storage/storage_wrappers.h"

namespace kordal {
namespace {

// One reference to an interface, given back when the holder goes.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(T* p) noexcept : p_(p) {}
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() { Reset(); }
  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T** Out() noexcept {
    Reset();
    return &p_;
  }
  void** OutVoid() noexcept { return reinterpret_cast<void**>(Out()); }
  void Reset() noexcept {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }

 private:
  T* p_ = nullptr;
};

constexpr const char* kDirtyFlagsStreamName = "DirtyFlagsStored";

host::Usual NewProperty(const std::string& name, const host::Usual& value) {
  host::Ref<Property> p = host::New<Property>();
  if (!p) return host::Usual();
  p->Init(host::Usual(name), value);
  return host::Usual(p);
}

// Runs a step with every raised error caught and turned into its HRESULT.
template <class Body>
HRESULT Guarded(Body&& body) {
  HRESULT hr = E_FAIL;
  host::ProtectErrors([&] { hr = body(); }, [&](const host::Usual& raised) { hr = HresultOfStorageFailure(raised); });
  return hr;
}

HRESULT WriteDirtyFlagsStream(IStorage* storage, bool dirtyFlags) {
  ComRef<IStream> stream;
  HRESULT hr = StorageCreateStream(storage, kDirtyFlagsStreamName, kStorageCreateMode, stream.Out());
  if (FAILED(hr)) return hr;
  const char flag = dirtyFlags ? 1 : 0;
  uint32_t written = 0;
  hr = StreamWrite(stream.get(), std::string_view(&flag, 1), 1, &written);
  if (FAILED(hr)) return hr;
  if (written != 1) return STG_E_WRITEFAULT;
  return stream->Commit(STGC_DEFAULT);
}

// The sub-storage that the property set made for the VT_STORAGE property of that name.
HRESULT OpenNestedStorage(IPropertyStorage* properties, const std::string& name, IStorage** out) {
  *out = nullptr;
  std::u16string wide;
  {
    const int n = MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
    if (n < 0 || (n == 0 && !name.empty())) return E_FAIL;
    wide.resize(static_cast<size_t>(n));
    if (n > 0)
      MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), reinterpret_cast<LPWSTR>(wide.data()),
                          n);
  }
  PROPSPEC byName{};
  byName.ulKind = PRSPEC_LPWSTR;
  byName.lpwstr = reinterpret_cast<LPOLESTR>(wide.data());
  PROPVARIANT value;
  PropVariantInit(&value);
  HRESULT hr = properties->ReadMultiple(1, &byName, &value);
  if (FAILED(hr)) return hr;
  if (value.vt != VT_STORAGE || value.pStorage == nullptr) {
    PropVariantClear(&value);
    return STG_E_INVALIDPARAMETER;
  }
  *out = value.pStorage;  // the reference the PROPVARIANT held passes to the caller
  return S_OK;
}

}  // namespace

HRESULT HresultOfStorageFailure(const host::Usual& raisedIn) noexcept {
  const host::Usual& raised = raisedIn.Deref();
  if (raised.IsNumeric()) {
    const auto code = static_cast<HRESULT>(static_cast<uint32_t>(raised.ToInt64()));
    return FAILED(code) ? code : E_FAIL;
  }
  const HRESULT hr = HresultOfRaised(raised, E_FAIL);
  return FAILED(hr) ? hr : E_FAIL;
}

// ---- save -------------------------------------------------------------------------------------

HRESULT PropertyCollection::SaveToStorage(IStorage* storage, bool dirtyFlags, uint32_t depth) {
  if (storage == nullptr) return E_INVALIDARG;
  if (depth >= kMaxPropertyNesting) return E_FAIL;
  return Guarded([&]() -> HRESULT {
    HRESULT hr = WriteDirtyFlagsStream(storage, dirtyFlags);
    if (FAILED(hr)) return hr;
    ComRef<IPropertySetStorage> sets;
    hr = storage->QueryInterface(IID_IPropertySetStorage, sets.OutVoid());
    if (FAILED(hr)) return hr;
    ComRef<IPropertyStorage> properties;
    hr = sets->Create(kFmtidZebProperties, nullptr, PROPSETFLAG_NONSIMPLE, kStorageCreateMode, properties.Out());
    if (FAILED(hr)) return hr;
    std::vector<host::Ref<Property>> nested;
    hr = WritePropertiesOf(properties.get(), *this, dirtyFlags, &nested);
    if (FAILED(hr)) return hr;
    hr = properties->Commit(STGC_DEFAULT);
    if (FAILED(hr)) return hr;
    // Each nested collection goes into the sub-storage its VT_STORAGE property was given.
    for (auto it = nested.rbegin(); it != nested.rend(); ++it) {
      PropertyCollection* inner = (*it)->Nested();
      if (inner == nullptr) continue;
      ComRef<IStorage> sub;
      hr = OpenNestedStorage(properties.get(), (*it)->Name(), sub.Out());
      if (FAILED(hr)) return hr;
      hr = inner->SaveToStorage(sub.get(), dirtyFlags, depth + 1);
      if (FAILED(hr)) return hr;
      hr = sub->Commit(STGC_DEFAULT);
      if (FAILED(hr)) return hr;
    }
    return storage->Commit(STGC_DEFAULT);
  });
}

HRESULT PropertyCollection::SaveToImage(bool dirtyFlags, std::string* image) {
  MemoryStorage memory;
  HRESULT hr = CreateStorageOnMemory(&memory);
  if (FAILED(hr)) return hr;
  hr = SaveToStorage(memory.storage, dirtyFlags, 0);
  if (FAILED(hr)) {
    ReleaseMemoryStorage(&memory);
    return hr;
  }
  return TakeStorageImage(&memory, image);
}

HRESULT PropertyCollection::Save(host::Args a) {
  const host::Usual& target = a.At(0);
  const bool dirtyFlags = a.At(1).IsLogic() && a.At(1).GetLogic();
  if (auto* wrapper = host::ObjectAs<StorageWrapper>(target); wrapper != nullptr)
    return wrapper->Raw() != nullptr ? SaveToStorage(wrapper->Raw(), dirtyFlags, 0) : E_INVALIDARG;
  // A string, or a variable not yet holding anything, passed to receive the image.
  if (!(target.IsString() || (target.IsNil() && a.IsByRef(0)))) return E_FAIL;
  std::string image;
  const HRESULT hr = SaveToImage(dirtyFlags, &image);
  if (SUCCEEDED(hr)) a.Set(0, host::Usual(image));
  return hr;
}

// ---- load -------------------------------------------------------------------------------------

namespace {

// Fills target (a new, empty collection) from one storage; *flagsStored tells whether the dirty
// flags were saved there.
HRESULT LoadSteps(PropertyCollection& target, IStorage* storage, uint32_t depth, bool* flagsStored) {
  ComRef<IStream> stream;
  HRESULT hr = StorageOpenStream(storage, kDirtyFlagsStreamName, kStorageOpenMode, stream.Out());
  if (FAILED(hr)) return hr;
  std::string flag;
  uint32_t read = 0;
  hr = StreamRead(stream.get(), 1, &flag, &read);
  if (FAILED(hr)) return hr;
  *flagsStored = read == 1 && flag[0] == 1;
  stream.Reset();

  ComRef<IPropertySetStorage> sets;
  hr = storage->QueryInterface(IID_IPropertySetStorage, sets.OutVoid());
  if (FAILED(hr)) return hr;
  ComRef<IPropertyStorage> properties;
  hr = sets->Open(kFmtidZebProperties, kStorageOpenMode, properties.Out());
  if (FAILED(hr)) return hr;

  // One nil property per named entry of the set (dirty-flag companions included), then one read
  // of them all.
  {
    ComRef<IEnumSTATPROPSTG> names;
    hr = properties->Enum(names.Out());
    if (FAILED(hr)) return hr;
    hr = names->Reset();
    if (FAILED(hr)) return hr;
    // A set holds at most kMaxPropertyPairs values (companions included): more names than that
    // cannot be read back in one call, so a damaged set ends here instead of growing the list.
    for (uint32_t seen = 0;; ++seen) {
      STATPROPSTG entry{};
      ULONG fetched = 0;
      hr = names->Next(1, &entry, &fetched);
      if (hr != S_OK || fetched != 1) break;
      // The name is the caller's to free, also when the conversion below raises.
      std::unique_ptr<OLECHAR, void (*)(void*)> owned(entry.lpwstrName, CoTaskMemFree);
      if (seen >= kMaxPropertyPairs) return E_FAIL;
      if (owned == nullptr) continue;
      int32_t bytes = 0;
      const std::string name = UnicodeToAnsi(owned.get(), -1, &bytes);
      if (!name.empty()) target.AddProperty(NewProperty(name, host::Usual()));
    }
    if (FAILED(hr)) return hr;
  }
  std::vector<std::string> nestedNames;
  hr = ReadPropertiesOf(properties.get(), target, *flagsStored, &nestedNames);
  if (FAILED(hr)) return hr;

  for (auto it = nestedNames.rbegin(); it != nestedNames.rend(); ++it) {
    Property* p = target.Find(*it);
    auto* wrapper = p != nullptr ? host::ObjectAs<StorageWrapper>(p->Value()) : nullptr;
    if (wrapper == nullptr || wrapper->Raw() == nullptr) return STG_E_DOCFILECORRUPT;
    host::Ref<PropertyCollection> inner = NewPropertyCollection();
    if (!inner) return E_OUTOFMEMORY;
    hr = inner->LoadFromStorage(wrapper->Raw(), depth + 1);
    if (FAILED(hr)) return hr;
    const bool wasDirty = p->IsDirty();
    p->AssignValue(host::Usual(inner));  // the storage wrapper goes, and gives back its reference
    if (!wasDirty) p->MakeClean();
  }
  return S_OK;
}

}  // namespace

HRESULT PropertyCollection::LoadFromStorage(IStorage* storage, uint32_t depth) {
  if (storage == nullptr) return E_INVALIDARG;
  if (depth >= kMaxPropertyNesting) return E_FAIL;
  host::Ref<PropertyCollection> loaded = NewPropertyCollection();
  if (!loaded) return E_OUTOFMEMORY;
  bool flagsStored = false;
  const HRESULT hr = Guarded([&] { return LoadSteps(*loaded, storage, depth, &flagsStored); });
  if (FAILED(hr)) return hr;
  if (depth == 0 && !flagsStored) loaded->MakeCleanAll();
  TakePropertiesOf(*loaded);
  return hr;
}

HRESULT PropertyCollection::LoadFromImage(std::string_view image) {
  MemoryStorage memory;
  HRESULT hr = OpenStorageOnMemory(image, &memory);
  if (FAILED(hr)) return hr;
  hr = LoadFromStorage(memory.storage, 0);
  ReleaseMemoryStorage(&memory);
  return hr;
}

HRESULT PropertyCollection::Load(const host::Usual& sourceIn) {
  const host::Usual& source = sourceIn.Deref();
  if (source.IsString()) return LoadFromImage(source.GetString());
  // A storage object is read as well: the caller keeps its reference.
  if (auto* wrapper = host::ObjectAs<StorageWrapper>(source); wrapper != nullptr)
    return wrapper->Raw() != nullptr ? LoadFromStorage(wrapper->Raw(), 0) : E_INVALIDARG;
  return E_FAIL;
}

}  // namespace kordal
