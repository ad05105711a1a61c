// Enumerators: `CollectionEnum` (the walking state over a collection) and `IEnumVARIANT`, the
// interface object that serves it to COM and wraps a foreign IEnumVARIANT for host code.
//
// `CollectionEnum` keeps a 1-based position and an "at first" flag, but the element under it is
// the collection's list cursor: every enumerator of one collection moves that one cursor (see
// collection.h), so enumerators taken from one collection and advanced in turn interfere.
//
// `IEnumVARIANT` COM method table (server side, an object created without an interface pointer):
//
//   slot 1-3  QueryInterface, AddRef, Release   (IUnknown_)
//   slot 4    Next(celt, rgVar, pCeltFetched)   S_OK when celt were returned, S_FALSE when fewer;
//             celt 0: S_OK, nothing written but *pCeltFetched = 0. rgVar null (celt > 0):
//             E_INVALIDARG; pCeltFetched null with celt > 1: E_POINTER. rgVar must hold celt
//             VARIANTs; exactly the returned ones are initialised and filled (elements converted
//             with interface pointers AddRef'ed for the caller). A failed conversion clears what
//             was filled, *pCeltFetched = 0, and answers the conversion's code.
//   slot 5    Skip(celt)                        S_OK when all celt steps were made, S_FALSE past the end
//   slot 6    Reset()                           S_OK
//   slot 7    Clone(ppEnum)                     the enumerator's own interface with one reference
//             for the caller: the clone shares the position (null ppEnum: E_POINTER)
//
// No host error or C++ exception leaves an entry: it becomes E_FAIL (or the conversion's code).
// After library shut-down every entry answers E_UNEXPECTED.
//
// Host side, `Next_`, `Skip`, `Reset`, `Clone` call the interface pointer's slots 4-7, so host code
// walks a remote collection (a client-side object over a foreign pointer) and a local one alike.
#pragma once

#include <cstdint>

#include <host/array.h>
#include <host/args.h>
#include <host/object.h>
#include <host/usual.h>
#include <objbase.h>

#include "kordal/collections/collection.h"
#include "kordal/objects/com_interface.h"

namespace kordal {

class CollectionEnum : public host::Object {
 public:
  // `Init`(collection, position): a numeric position is taken as it is (the list's cursor is not
  // touched); otherwise `Reset`. A collection that is not an AbstractCollection raises EG_ARG.
  void InitEnum(const host::Usual& collection, const host::Usual& position);

  bool Reset();
  // `Next_`: up to count elements, each handed to take(const host::Usual&) in order; the number
  // handed out. take must not raise; the host method builds an array with it.
  template <class Take>
  uint32_t NextEach(uint32_t count, Take&& take);
  bool Skip(uint32_t count);

  AbstractCollection* Collection() const noexcept { return collection_.get(); }
  host::Usual CollectionValue() const { return host::Usual(static_cast<host::Object*>(collection_.get())); }
  uint32_t CurrentPosition() const noexcept { return position_; }
  bool AtFirst() const noexcept { return atFirst_; }

  void Traverse(host::Visitor& v) override;
  void ClearRefs() override;

 private:
  AbstractElementList* List() const noexcept { return collection_ ? collection_->List() : nullptr; }

  host::Ref<AbstractCollection> collection_;
  uint32_t position_ = 1;
  bool atFirst_ = false;
};

template <class Take>
uint32_t CollectionEnum::NextEach(uint32_t count, Take&& take) {
  AbstractElementList* list = List();
  if (list == nullptr || count == 0) return 0;
  uint32_t done = 0;
  if (atFirst_) {
    if (IsTrue(list->EndOfListExceeded())) return 0;
    take(list->CurrentElement());
    atFirst_ = false;
    ++done;
  }
  while (done < count && Skip(1)) {
    take(list->CurrentElement());
    ++done;
  }
  return done;
}

struct IEnumVARIANTMethods {
  IUnknownMethods unknown;
  HRESULT (*Next)(void* p, ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched);  // slot 4
  HRESULT (*Skip)(void* p, ULONG celt);                                       // slot 5
  HRESULT (*Reset)(void* p);                                                  // slot 6
  HRESULT (*Clone)(void* p, void** ppEnum);                                   // slot 7
};

class IEnumVARIANT_ : public IUnknown_ {
 public:
  // `Init`(interface pointer, owner, associate, position): IUnknown_'s Init with the first three;
  // server side, a new CollectionEnum over the associate (which must be a collection, else
  // E_INVALIDARG is raised) at the position.
  bool InitEnum(host::Args a);
  const void* MethodTable() const noexcept override;

  // Host side, through slots 4-7 of the interface pointer. NextHost: *out := the fetched
  // elements (an array, empty on failure); the HRESULT (0x80000002 when the buffer cannot be had).
  HRESULT NextHost(uint32_t count, host::Usual* out);
  HRESULT SkipHost(uint32_t count);
  HRESULT ResetHost();
  // *out := a new client-side IEnumVARIANT over the cloned pointer, nil on failure.
  HRESULT CloneHost(host::Usual* out);

  CollectionEnum* Enumerator() const noexcept { return enumerator_.get(); }

  void Traverse(host::Visitor& v) override;
  void ClearRefs() override;

 private:
  host::Ref<CollectionEnum> enumerator_;
};

extern const IEnumVARIANTMethods kIEnumVARIANTMethods;

}  // namespace kordal
