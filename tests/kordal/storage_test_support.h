// Shared pieces of the storage tests: host values built briefly, a memory compound file with one
// property set open in it, references counted on hand-made COM objects, and a recorder of what
// the thread's error handler is given.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <host/host.h>
#include <objbase.h>
#include <propidl.h>

#include "kordal/base/ole_error.h"
#include "kordal/storage/property_collection.h"
#include "kordal/storage/property_sets.h"
#include "kordal/storage/storage_wrappers.h"

namespace storage_test {

inline host::Usual Arr(std::initializer_list<host::Usual> items) { return host::Usual(host::Array::Of(items)); }

inline host::Usual NewCollection() { return host::CreateInstance("PropertyCollection"); }
inline kordal::PropertyCollection& AsCollection(const host::Usual& c) {
  return *host::ObjectAs<kordal::PropertyCollection>(c);
}
inline host::Usual AddProperty(const host::Usual& c, std::string_view name, const host::Usual& value) {
  return host::Send(c, "Add", host::CreateInstance("Property", host::Usual(name), value));
}

// Deep equality: arrays element by element, everything else exactly (type included).
inline bool SameValue(const host::Usual& a, const host::Usual& b) {
  if (a.GetTag() != b.GetTag()) return false;
  if (!a.IsArray()) return host::ExactEqual(a, b);
  host::Array x = a.GetArray(), y = b.GetArray();
  if (x.Len() != y.Len()) return false;
  for (size_t i = 1; i <= x.Len(); ++i)
    if (!SameValue(x.Get(i), y.Get(i))) return false;
  return true;
}

// A memory compound file with the property collections' set created (non-simple) in it.
class PropertySetOnMemory {
 public:
  PropertySetOnMemory() {
    if (FAILED(kordal::CreateStorageOnMemory(&memory))) return;
    IPropertySetStorage* sets = nullptr;
    if (FAILED(memory.storage->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(&sets)))) return;
    sets->Create(kordal::kFmtidZebProperties, nullptr, PROPSETFLAG_NONSIMPLE, kordal::kStorageCreateMode, &set);
    sets->Release();
  }
  ~PropertySetOnMemory() {
    if (set != nullptr) set->Release();
    kordal::ReleaseMemoryStorage(&memory);
  }
  PropertySetOnMemory(const PropertySetOnMemory&) = delete;
  PropertySetOnMemory& operator=(const PropertySetOnMemory&) = delete;

  // A host `IPropertyStorage` over the set (its own reference).
  host::Usual Wrapper() const {
    set->AddRef();
    return kordal::WrapInterface("IPropertyStorage", set);
  }
  // The image of the file now, with the set closed first so that everything is written.
  std::string Image() {
    if (set != nullptr) {
      set->Commit(STGC_DEFAULT);
      set->Release();
      set = nullptr;
    }
    memory.storage->Commit(STGC_DEFAULT);
    std::string image;
    kordal::CopyStorageImage(memory.lockBytes, &image);
    return image;
  }
  // Named properties of the set: (name, type) in the set's order.
  std::vector<std::pair<std::string, VARTYPE>> Names() const {
    std::vector<std::pair<std::string, VARTYPE>> out;
    IEnumSTATPROPSTG* e = nullptr;
    if (FAILED(set->Enum(&e))) return out;
    STATPROPSTG st{};
    ULONG got = 0;
    while (e->Next(1, &st, &got) == S_OK && got == 1) {
      std::string name;
      for (const OLECHAR* c = st.lpwstrName; c != nullptr && *c != 0; ++c) name.push_back(static_cast<char>(*c));
      out.emplace_back(name, st.vt);
      CoTaskMemFree(st.lpwstrName);
    }
    e->Release();
    return out;
  }

  kordal::MemoryStorage memory;
  IPropertyStorage* set = nullptr;
};

// A property of a set, named by its name.
inline PROPSPEC ByName(const char16_t* name) {
  PROPSPEC byName{};
  byName.ulKind = PRSPEC_LPWSTR;
  byName.lpwstr = const_cast<LPOLESTR>(reinterpret_cast<const OLECHAR*>(name));
  return byName;
}

// Reads one property of a set by name, raw.
inline HRESULT ReadRaw(IPropertyStorage* set, const std::u16string& name, PROPVARIANT* out) {
  const PROPSPEC byName = ByName(name.c_str());
  PropVariantInit(out);
  return set->ReadMultiple(1, &byName, out);
}

// Writes one property of a set by name, raw, as another program would (new names from
// identifier 2 on).
inline HRESULT WriteRaw(IPropertyStorage* set, const char16_t* name, const PROPVARIANT& value) {
  const PROPSPEC byName = ByName(name);
  return set->WriteMultiple(1, &byName, &value, 2);
}

// Records what the thread's error handler is given; the handler returns nil.
class HandlerRecorder {
 public:
  HandlerRecorder() {
    old_ = host::ErrorBlock(host::MakeBlock([this](host::Args a) -> host::Usual {
      raised.push_back(a[0]);
      return host::Usual();
    }));
  }
  ~HandlerRecorder() { host::ErrorBlock(old_); }
  std::string Description(size_t i) const {
    auto* e = host::ObjectAs<host::Error>(raised.at(i));
    return e == nullptr ? "<not an error>" : e->Description;
  }
  HRESULT Code(size_t i) const {
    auto* e = host::ObjectAs<kordal::KordalOLEBaseError>(raised.at(i));
    return e == nullptr ? S_OK : e->hresult;
  }
  std::vector<host::Usual> raised;

 private:
  host::Usual old_;
};

// A command line's exit status, with its standard output in *output.
inline int RunCapturing(const std::string& command, std::string* output) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace storage_test
