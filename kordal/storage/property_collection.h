// `Property` and `PropertyCollection`: named values with dirty and empty flags, kept in a
// collection ordered and found by the upper-cased name, read and written by host code as if they
// were fields of the collection (`NoIVarGet` / `NoIVarPut`), and saved to and loaded from a
// property set of a structured storage or the image string of a whole memory compound file.
//
// Saved form of one collection, inside one storage:
//
//   | element                         | content                                              |
//   |---------------------------------|------------------------------------------------------|
//   | stream "DirtyFlagsStored"       | one byte: 1 when the dirty flags were saved, else 0  |
//   | property set FMTID_ZEBProperties| non-simple; one named property per `Property`; a     |
//   |   {54003239-F6D9-11D0-8F3B-     | nested collection is a VT_STORAGE property whose     |
//   |    0080C83BB3E9}                | sub-storage holds that collection in this same form  |
//   | (dirty flags saved only)        | one VT_BOOL per `Property`, named "\xFF" + its name   |
//
// Contract:
// - A property is dirty after any change of its value: a value of another host type, or one that
//   is not exactly equal (`==`; strings compare over their whole length) to the old value.
//   `MakeEmpty` and `MakeDirty` make it dirty, `MakeClean` and `Reset` clean. A property that
//   holds a nested collection reports that collection's `IsDirty`.
// - `Save` and `Load` raise nothing: every failure (storage, conversion, host error) is their
//   HRESULT, E_FAIL for an error that carries no code. Every interface they opened is released on
//   every path. The nesting of one save or load is carried by the call itself, so saves and loads
//   of different collections may run on different threads at once.
// - `Load` reads into a new collection and only on success puts its properties in place of the
//   old ones: a failed load leaves the collection as it was. A top-level `Load` accepts an image
//   string or an `IStorage` object (the caller's storage is read, not released).
// - Nesting deeper than kMaxPropertyNesting collections (a collection that holds itself, or a
//   crafted image) ends a save or load with E_FAIL instead of exhausting the stack; the flag
//   walks (`IsDirty`, `MakeCleanAll`, ...) stop descending at that depth.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <host/args.h>
#include <host/object.h>
#include <host/usual.h>
#include <objidl.h>
#include <windows.h>

#include "kordal/collections/collection.h"

namespace kordal {

// The deepest chain of nested collections saved, loaded or walked.
inline constexpr uint32_t kMaxPropertyNesting = 64;
// The stream that records whether the dirty flags were saved.
inline constexpr char16_t kDirtyFlagsStream[] = u"DirtyFlagsStored";
// The first character of a dirty-flag companion's name.
inline constexpr char kDirtyFlagPrefix = '\xFF';
// The report for a field name that matches no property.
inline constexpr const char* kInvalidPropertyText = "Invalid Property Specified";

class PropertyCollection;

class Property : public host::Object {
 public:
  // `Init`: the name is any value turned into text (AsString); empty := value is nil; clean.
  void Init(const host::Usual& name, const host::Usual& value);

  const std::string& Name() const noexcept { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  const host::Usual& Value() const noexcept { return value_; }
  // `Value` assignment: dirty when the type or the value changes; answers x.
  host::Usual AssignValue(const host::Usual& x);
  // The nested collection held as value, or null.
  PropertyCollection* Nested() const noexcept;

  bool IsDirty(uint32_t depth = 0) const;  // `isDirty`
  bool IsEmpty() const noexcept { return empty_; }
  void MakeEmpty();
  void MakeClean(uint32_t depth = 0);
  void MakeDirty(uint32_t depth = 0);
  void Reset();

  void Traverse(host::Visitor& v) override;
  void ClearRefs() override;

 private:
  std::string name_;
  bool empty_ = true;
  bool dirty_ = false;
  host::Usual value_;
};

class PropertyCollection : public Collection {
 public:
  // Gives the collection its element list, a BPlusTreeList keyed by the upper-cased name (once;
  // `Init` runs it first). Not in the constructor: the list set-up hands out references to the
  // collection, which must be owned by then. Use NewPropertyCollection() from C++.
  void SetUpList();
  // `Init`: nil empty; a string: empty, then Load (a failed load raises its HRESULT); an array of
  // `Property` objects: those; one `Property`: that one; anything else raises E_FAIL.
  void Init(const host::Usual& source);

  // Adds a property under its upper-cased name; nil for anything that is not a `Property`.
  host::Usual AddProperty(const host::Usual& property);
  // `Item` / `Remove`: a string index is upper-cased, a symbol is its name, a number a position.
  host::Usual ItemOf(const host::Usual& index);
  host::Usual RemoveOf(const host::Usual& index);
  // The property found by name, or null.
  Property* Find(std::string_view name);

  host::Usual NoIVarGet(const host::Usual& name);
  host::Usual NoIVarPut(const host::Usual& name, const host::Usual& value);

  bool IsDirty(uint32_t depth = 0);
  void ResetAll();
  void MakeEmptyAll();
  void MakeCleanAll(uint32_t depth = 0);
  void MakeDirtyAll(uint32_t depth = 0);
  // `Process`: evaluates the block with each property in key order.
  void Process(const host::Usual& block);

  // The properties in key order (a snapshot: changes made while walking it do not disturb it).
  std::vector<host::Ref<Property>> Properties();
  size_t PropertyCount();

  // `Save`: target an `IStorage` object, or a string variable passed by reference (a variable
  // holding nil counts as an empty string variable); the image is stored into it only on success.
  HRESULT Save(host::Args a);
  // `Load`: an image string or an `IStorage` object.
  HRESULT Load(const host::Usual& source);

  // The same steps over raw interfaces; depth 0 is the outermost collection.
  HRESULT SaveToStorage(IStorage* storage, bool dirtyFlags, uint32_t depth);
  HRESULT SaveToImage(bool dirtyFlags, std::string* image);
  HRESULT LoadFromStorage(IStorage* storage, uint32_t depth);
  HRESULT LoadFromImage(std::string_view image);

 private:
  // Puts the properties of a freshly loaded collection in place of this one's.
  void TakePropertiesOf(PropertyCollection& loaded);
};

// A new, empty collection with its list (null only when the class is not registered).
host::Ref<PropertyCollection> NewPropertyCollection();

// The key a property is filed under: its name, upper-cased.
std::string PropertyKey(std::string_view name);

// The HRESULT a value raised inside a save or load stands for: a numeric value itself, the code
// of a library error, else E_FAIL.
HRESULT HresultOfStorageFailure(const host::Usual& raised) noexcept;

void RegisterPropertyCollection();

}  // namespace kordal
