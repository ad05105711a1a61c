// `CollectionEnum` (Reset/Next_/Skip/Clone over the collection's list cursor) and `IEnumVARIANT`:
// its COM entry points (slots 4-7), the host-side calls through the interface pointer, and the
// host classes.
#include "kordal/collections/enum_variant.h"

#include <cstddef>
#include <cstdint>
#include <limits>

#include <host/array.h>
#include <host/builder.h>
#include <host/error.h>
#include <host/late_binding.h>
#include <host/memory.h>
#include <host/symbol.h>
#include <oleauto.h>

#include "kordal/base/globals.h"
#include "kordal/base/ole_error.h"
#include "kordal/collections/register.h"
#include "kordal/convert/value_conversion.h"
#include "kordal/objects/com_object.h"

namespace kordal {
namespace {

// The code NextHost answers when the VARIANT buffer cannot be allocated or its size would not fit
// in size_t.
constexpr HRESULT kBufferUnavailable = static_cast<HRESULT>(0x80000002);
// The interface identifier Clone asks QueryInterface for.
constexpr GUID kIidIEnumVARIANT = {0x00020404, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Read with acquire ordering at the start of each COM entry; once set, the entry answers
// E_UNEXPECTED before touching any enumerator.
bool Punted() noexcept { return Globals().glPunt.load(std::memory_order_acquire); }

// The collection enumerator behind a server-side pointer (null for any other).
CollectionEnum* EnumOf(void* p) noexcept {
  // A null host object and a client-side object without an enumerator both give null, which the
  // entries answer as E_FAIL.
  auto* o = static_cast<IEnumVARIANT_*>(InterfaceOf(p));
  return o == nullptr ? nullptr : o->Enumerator();
}

}  // namespace

// ---- CollectionEnum ---------------------------------------------------------------------------

void CollectionEnum::InitEnum(const host::Usual& collection, const host::Usual& position) {
  // ObjectAs gives null for nil and for anything not an AbstractCollection. Should the raise
  // return, no collection is held: NextEach returns 0 and Skip answers false for any nonzero
  // count.
  AbstractCollection* c = host::ObjectAs<AbstractCollection>(collection);
  if (c == nullptr) {
    host::RaiseError(host::EG_ARG, "a collection is required", 1, &collection);
    return;
  }
  collection_ = host::Ref<AbstractCollection>(c);
  // A numeric position, as Clone and CloneHost pass it, is recorded as is with atFirst_ cleared.
  // The next Next_ therefore starts with Skip(1) from the shared cursor instead of taking the
  // element under it.
  if (position.IsNumeric()) {
    position_ = position.GetDWord();
    atFirst_ = false;
  } else {
    Reset();
  }
}

// Moves the shared cursor to the first element and sets atFirst_, so the next Next_ hands out that
// element before stepping. It answers true even with no list.
bool CollectionEnum::Reset() {
  position_ = 1;
  if (AbstractElementList* list = List(); list != nullptr) list->GoFirst();
  atFirst_ = true;
  return true;
}

bool CollectionEnum::Skip(uint32_t count) {
  AbstractElementList* list = List();
  // Checked before the list, so a zero count succeeds even without a collection.
  if (count == 0) return true;
  if (list == nullptr) return false;
  uint32_t wanted = count;
  // At first, the element under the cursor counts as the first one skipped. From Reset on a list
  // of 5, Skip(3) leaves wanted at 2 and makes two GoNext calls, moving position_ from 1 to 3; the
  // next Next_ then yields element 4.
  if (atFirst_) {
    // Only an element under the cursor counts as skipped: on an empty list nothing was, so the
    // answer is false and the enumerator stays at first, as Next_ leaves it.
    if (IsTrue(list->EndOfListExceeded())) return false;
    atFirst_ = false;
    --wanted;
  }
  uint32_t made = 0;
  while (made < wanted) {
    list->GoNext();
    // The failing GoNext has already moved the cursor past the end, but position_ and made count
    // only elements reached. Example: on a list of 2, from element 1, Skip(5) makes 1 step and
    // answers false.
    if (IsTrue(list->EndOfListExceeded())) break;
    ++position_;
    ++made;
  }
  return made == wanted;
}

void CollectionEnum::Traverse(host::Visitor& v) {
  host::Object::Traverse(v);
  v(static_cast<const host::Object*>(collection_.get()));
}

void CollectionEnum::ClearRefs() {
  collection_.reset();
  host::Object::ClearRefs();
}

// ---- the COM entry points ---------------------------------------------------------------------

namespace {

HRESULT NextEntry(void* p, ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) {
  // Zeroed before any check, so every early return reports nothing fetched.
  if (pCeltFetched != nullptr) *pCeltFetched = 0;
  if (p == nullptr) return E_POINTER;
  if (Punted()) return E_UNEXPECTED;
  if (celt == 0) return S_OK;
  if (rgVar == nullptr) return E_INVALIDARG;
  // With celt 1 the count is implied by S_OK versus S_FALSE, so a null pCeltFetched is allowed.
  if (pCeltFetched == nullptr && celt != 1) return E_POINTER;
  auto* o = static_cast<IEnumVARIANT_*>(InterfaceOf(p));
  CollectionEnum* en = o->Enumerator();
  if (en == nullptr) return E_FAIL;
  ConvertSettings settings;
  settings.passAsVariant = o->passUsualAsVariant;
  // Interface pointers placed in rgVar carry a reference the caller owns and releases with
  // VariantClear.
  settings.addRefInterfaces = true;
  HRESULT hr = S_OK;
  ULONG filled = 0;
  // Errors of the list and of the conversion go through the caller's error handler, as the
  // conversion raises them: a handler that returns lets UsualToVariant answer its code, which
  // stops the walk; one that breaks ends at this boundary with the raised error.
  host::Usual caught;
  const bool completed = host::Boundary(
      [&] {
        en->NextEach(celt, [&](const host::Usual& element) {
          // The slot is initialised and counted before converting, so a slot whose conversion
          // fails is among those cleared below.
          VARIANT* v = &rgVar[filled];
          VariantInit(v);
          ++filled;
          hr = UsualToVariant(element, v, nullptr, settings);
          // Break unwinds out of NextEach and the boundary. The failing code already in hr is kept
          // in preference to the raised value.
          if (FAILED(hr)) host::Break(host::Usual());
        });
      },
      &caught);
  // Only a raise with no failed conversion takes its HRESULT from the caught error, with E_FAIL as
  // the fallback given.
  if (!completed && SUCCEEDED(hr)) hr = HresultOfRaised(caught, E_FAIL);
  if (FAILED(hr)) {
    // Clearing releases the references taken for the caller; *pCeltFetched stays 0.
    for (ULONG i = 0; i < filled; ++i) VariantClear(&rgVar[i]);
    return hr;
  }
  if (pCeltFetched != nullptr) *pCeltFetched = filled;
  // Example: celt 10 with 4 elements left fills 4, reports 4 and answers S_FALSE.
  return filled == celt ? S_OK : S_FALSE;
}

HRESULT SkipEntry(void* p, ULONG celt) {
  if (p == nullptr) return E_POINTER;
  if (Punted()) return E_UNEXPECTED;
  CollectionEnum* en = EnumOf(p);
  if (en == nullptr) return E_FAIL;
  bool all = false;
  // A raise inside Skip becomes E_FAIL; otherwise S_FALSE tells that the end was reached before
  // all celt steps.
  if (!host::Boundary([&] { all = en->Skip(celt); })) return E_FAIL;
  return all ? S_OK : S_FALSE;
}

HRESULT ResetEntry(void* p) {
  if (p == nullptr) return E_POINTER;
  if (Punted()) return E_UNEXPECTED;
  CollectionEnum* en = EnumOf(p);
  if (en == nullptr) return E_FAIL;
  return host::Boundary([&] { en->Reset(); }) ? S_OK : E_FAIL;
}

// *ppEnum is nulled before the pointer check, so the caller never reads a stale value after a
// failure.
HRESULT CloneEntry(void* p, void** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  *ppEnum = nullptr;
  if (p == nullptr) return E_POINTER;
  if (Punted()) return E_UNEXPECTED;
  // QueryInterface answers the enumerator's own pointer with the caller's one reference.
  return InterfaceQueryInterface(*InterfaceOf(p), kIidIEnumVARIANT, ppEnum);
}

}  // namespace

// Member order fixes the slots: IUnknown's three, then Next, Skip, Reset and Clone as slots 4 to
// 7, which VTable(4) to VTable(7) below rely on.
const IEnumVARIANTMethods kIEnumVARIANTMethods = {kIUnknownMethods, &NextEntry, &SkipEntry, &ResetEntry, &CloneEntry};

// ---- IEnumVARIANT -----------------------------------------------------------------------------

const void* IEnumVARIANT_::MethodTable() const noexcept { return &kIEnumVARIANTMethods; }

bool IEnumVARIANT_::InitEnum(host::Args a) {
  const host::Usual associate = a.At(2);
  // Checked first: a server-side enumerator without a collection would serve nothing.
  if (a.At(0).IsNil() && host::ObjectAs<AbstractCollection>(associate) == nullptr) {
    // Raised through the COM error path before the base Init runs, which is then never called.
    KordalGenComError(E_INVALIDARG);
    return false;
  }
  if (!AbstractCOMInterface::Init(a.At(0), a.At(1), associate)) return false;
  // Only a server-side object gets a CollectionEnum. A client-side one reaches elements through
  // the foreign pointer's slots.
  if (IsServerSide()) {
    host::Usual args[] = {associate, a.At(3)};
    // Created through the host class so its Init runs: nil as the position makes it Reset the
    // collection's cursor, while a number is kept.
    host::Usual e = host::CreateInstance(host::Sym("CollectionEnum"), host::Args(args, 2));
    // If creation yields no CollectionEnum, Enumerator() is null and the COM entries answer
    // E_FAIL.
    enumerator_ = host::Ref<CollectionEnum>(host::ObjectAs<CollectionEnum>(e));
  }
  return true;
}

HRESULT IEnumVARIANT_::NextHost(uint32_t count, host::Usual* out) {
  // out holds an empty array from the start, so every early return still leaves an array.
  host::Array result = host::Array::New(0);
  *out = host::Usual(result);
  auto* next = reinterpret_cast<decltype(IEnumVARIANTMethods::Next)>(VTable(4));
  if (next == nullptr) return E_POINTER;
  // Rejects counts whose byte size would overflow size_t before the multiplication.
  if (count > std::numeric_limits<size_t>::max() / sizeof(VARIANT)) return kBufferUnavailable;
  // The extra byte keeps the request at least one byte long, so a count of 0 still gets a buffer.
  auto* buffer = static_cast<VARIANT*>(host::MemAlloc(size_t{count} * sizeof(VARIANT) + 1));
  if (buffer == nullptr) return kBufferUnavailable;
  ULONG fetched = 0;
  const HRESULT hr = next(InterfacePtr(), count, buffer, &fetched);
  // A foreign enumerator that claims more than it was given room for is not believed.
  if (fetched > count) fetched = count;
  HRESULT conversion = S_OK;
  // Conversion runs only after a successful Next. After a failed conversion the rest are skipped,
  // but every fetched VARIANT is still cleared to release what the enumerator handed over.
  if (SUCCEEDED(hr)) {
    for (ULONG i = 0; i < fetched; ++i) {
      if (SUCCEEDED(conversion)) {
        HRESULT one = S_OK;
        host::Usual v = VariantToUsual(&buffer[i], true, nullptr, &one);
        if (FAILED(one))
          conversion = one;
        else
          result.Append(v);
      }
      VariantClear(&buffer[i]);
    }
  }
  host::MemFree(buffer);
  // A conversion failure discards the partial array, and its code outranks Next's own HRESULT.
  if (FAILED(conversion)) {
    *out = host::Usual(host::Array::New(0));
    return conversion;
  }
  // Otherwise Next's code passes through, S_FALSE included when fewer than count came back.
  return hr;
}

HRESULT IEnumVARIANT_::SkipHost(uint32_t count) {
  auto* skip = reinterpret_cast<decltype(IEnumVARIANTMethods::Skip)>(VTable(5));
  // An empty slot answers E_POINTER; otherwise the slot's own code is returned unchanged.
  return skip == nullptr ? E_POINTER : skip(InterfacePtr(), count);
}

HRESULT IEnumVARIANT_::ResetHost() {
  auto* reset = reinterpret_cast<decltype(IEnumVARIANTMethods::Reset)>(VTable(6));
  return reset == nullptr ? E_POINTER : reset(InterfacePtr());
}

HRESULT IEnumVARIANT_::CloneHost(host::Usual* out) {
  *out = host::Usual();
  auto* clone = reinterpret_cast<decltype(IEnumVARIANTMethods::Clone)>(VTable(7));
  if (clone == nullptr) return E_POINTER;
  void* cloned = nullptr;
  const HRESULT hr = clone(InterfacePtr(), &cloned);
  // A success that delivers a null pointer is answered as E_POINTER.
  if (FAILED(hr) || cloned == nullptr) return FAILED(hr) ? hr : E_POINTER;
  // The associate is read only from a block of our own; a client-side object has no
  // collection enumerator, so it passes no position either.
  host::Usual associate;
  if (IsServerSide()) associate = host::Usual(AssociateOfPointer(InterfacePtr()));
  host::Usual position;
  if (enumerator_) position = host::Usual::DWord(enumerator_->CurrentPosition());
  // Init's order: interface pointer, owner (nil), associate, position.
  host::Usual args[] = {host::Usual::Ptr(cloned), host::Usual(), associate, position};
  bool made = false;
  // A raise from creation or Init is caught here; the handler only resets out, and made stays
  // false.
  host::ProtectErrors(
      [&] {
        *out = host::CreateInstance(host::Sym("IEnumVARIANT"), host::Args(args, 4));
        made = host::ObjectAs<IEnumVARIANT_>(*out) != nullptr;
      },
      [&](const host::Usual&) { *out = host::Usual(); });
  if (!made) {
    // Nobody holds the clone's reference: give it back.
    UnknownTableOf(cloned)->Release(cloned);
    *out = host::Usual();
    return E_FAIL;
  }
  // The clone slot's own success code.
  return hr;
}

void IEnumVARIANT_::Traverse(host::Visitor& v) {
  IUnknown_::Traverse(v);
  // Adds the CollectionEnum, null on a client-side object, to what IUnknown_ reports.
  v(static_cast<const host::Object*>(enumerator_.get()));
}

void IEnumVARIANT_::ClearRefs() {
  enumerator_.reset();
  IUnknown_::ClearRefs();
}

// ---- host classes -----------------------------------------------------------------------------

void RegisterEnumVariantClasses() {
  host::ClassDef<CollectionEnum>("CollectionEnum")
      .Init([](CollectionEnum& e, host::Args a) { e.InitEnum(a.At(0), a.At(1)); })
      .Method("Reset", [](CollectionEnum& e) { return e.Reset(); })
      .Method("Next_",
              [](CollectionEnum& e, uint32_t count) {
                host::Array result = host::Array::New(0);
                // The array receives exactly the elements NextEach hands out, in order.
                e.NextEach(count, [&](const host::Usual& element) { result.Append(element); });
                return result;
              })
      .Method("Skip", [](CollectionEnum& e, uint32_t count) { return e.Skip(count); })
      .Method("Clone",
              [](CollectionEnum& e, host::Usual& target) {
                // The new CollectionEnum covers the same collection from the current position, so
                // both move one shared cursor.
                host::Usual args[] = {e.CollectionValue(), host::Usual::DWord(e.CurrentPosition())};
                target = host::CreateInstance(host::Sym("CollectionEnum"), host::Args(args, 2));
                // The copy goes to the by-reference target; the method answers the receiver
                // itself.
                return host::Usual(static_cast<host::Object*>(&e));
              })
      .Access("CurrentPosition", [](CollectionEnum& e) { return host::Usual::DWord(e.CurrentPosition()); });

  host::ClassDef<IEnumVARIANT_>("IEnumVARIANT", "IUnknown_")
      .Method("Init",
              [](IEnumVARIANT_& o, host::Args a) {
                // InitEnum's result is dropped, and Init answers the object itself either way.
                o.InitEnum(a);
                return host::Usual(static_cast<host::Object*>(&o));
              })
      .Method("Next_",
              [](IEnumVARIANT_& o, uint32_t count, host::Usual& array) {
                host::Usual fetched;
                const HRESULT hr = o.NextHost(count, &fetched);
                // Elements go to the by-reference argument and the HRESULT is the answer, so host
                // code checks the code before reading the array.
                array = fetched;
                return hr;
              })
      .Method("Skip", [](IEnumVARIANT_& o, uint32_t count) { return o.SkipHost(count); })
      .Method("Reset", [](IEnumVARIANT_& o) { return o.ResetHost(); })
      .Method("Clone",
              [](IEnumVARIANT_& o, host::Usual& target) {
                host::Usual clone;
                const HRESULT hr = o.CloneHost(&clone);
                // Nil in the target when the clone could not be made.
                target = clone;
                return hr;
              })
      .Access("CollectionEnum",
              [](IEnumVARIANT_& o) { return host::Usual(static_cast<host::Object*>(o.Enumerator())); });
}

}  // namespace kordal
