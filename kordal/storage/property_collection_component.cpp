// `PropertyCollectionComponent`: `Add` by name or property object, `ClonePC`, the page hooks,
// and its host class (the COM-object class around it is declared by the in-process server shell).
#include "kordal/storage/property_collection_component.h"

#include <cstdint>
#include <string>

#include <host/builder.h>
#include <host/error.h>
#include <host/late_binding.h>
#include <host/symbol.h>
#include <host/text.h>
#include <winerror.h>

#include "kordal/base/ole_error.h"
#include "kordal/objects/dispatch_object.h"

namespace kordal {
namespace {

// A value counts as an automation object when the host can view it as an `IDispatch_` proxy; only
// such values are deep-copied through `ClonePC` below.
bool IsAutomationObject(const host::Usual& v) { return host::ObjectAs<IDispatch_>(v) != nullptr; }

// Answers nil when the `Property` cannot be allocated, and callers pass that nil on to
// `AddProperty` unchanged.
host::Usual NewProperty(const host::Usual& name, const host::Usual& value) {
  host::Ref<Property> p = host::New<Property>();
  if (!p) return host::Usual();
  p->Init(name, value);
  return host::Usual(p);
}

}  // namespace

namespace {

// One level of ClonePC; false when the chain below x is deeper than kMaxPropertyNesting.
bool CloneInto(const host::Usual& x, uint32_t depth, host::Usual* out) {
  // Function-local statics: each symbol is interned once, on the first call, and reused by every
  // recursion level.
  static const host::Symbol kCount = host::Sym("Count");
  static const host::Symbol kItem = host::Sym("Item");
  static const host::Symbol kName = host::Sym("Name");
  static const host::Symbol kValue = host::Sym("Value");
  // The depth test comes before the allocation, and the false result travels up through every
  // level, so `ClonePC` raises only once for the whole chain.
  if (depth >= kMaxPropertyNesting) return false;
  host::Ref<PropertyCollection> copy = NewPropertyCollection();
  if (!copy) return true;  // *out stays nil: the allocation failure was reported already
  const host::Usual count = host::IVarGet(x, kCount);
  // A `Count` that is not numeric is treated as zero, which gives an empty copy instead of an
  // error.
  const int64_t n = count.IsNumeric() ? count.ToInt64() : 0;
  // Indexes are 1-based and passed as int32, hence the cap at INT32_MAX.
  for (int64_t i = 1; i <= n && i <= INT32_MAX; ++i) {
    host::Usual index(static_cast<int32_t>(i));
    const host::Usual item = host::Send(x, kItem, host::Args(&index, 1));
    if (!item.IsObject()) continue;
    const host::Usual name = host::IVarGet(item, kName);
    host::Usual value = host::IVarGet(item, kValue);
    // Every object value is cloned as a nested collection; a too-deep branch throws away the whole
    // partial copy.
    if (value.IsObject()) {
      host::Usual nested;
      if (!CloneInto(value, depth + 1, &nested)) return false;
      value = nested;
    }
    copy->AddProperty(NewProperty(name, value));
  }
  *out = host::Usual(copy);
  return true;
}

}  // namespace

// `Deref` makes a by-reference argument be walked as the value it refers to.
host::Usual ClonePC(const host::Usual& x) {
  host::Usual copy;
  if (!CloneInto(x.Deref(), 0, &copy)) {
    KordalGenComError(E_FAIL);
    return host::Usual();
  }
  return copy;
}

host::Usual PropertyCollectionComponent::AddNamed(const host::Usual& aIn, const host::Usual& bIn) {
  static const host::Symbol kName = host::Sym("Name");
  static const host::Symbol kValue = host::Sym("Value");
  host::Usual a = aIn.Deref();
  const host::Usual b = bIn.Deref();
  // A symbol is turned into its text so that the string branch below handles both.
  if (a.IsSymbol()) a = host::Usual(std::string(host::Symbol2String(a.GetSymbol())));
  host::Usual property;
  if (a.IsString()) {
    // The branches are tried in this order: a string name, then an automation proxy, then a local
    // `Property`.
    property = NewProperty(host::Usual(PropertyKey(a.GetString())), IsAutomationObject(b) ? ClonePC(b) : b);
  } else if (IsAutomationObject(a)) {
    host::Usual value = host::IVarGet(a, kValue);
    if (IsAutomationObject(value)) value = ClonePC(value);
    property = NewProperty(host::IVarGet(a, kName), value);
  } else if (host::ObjectAs<Property>(a) != nullptr) {
    property = a;
  } else {
    // If the raise returns, nil is answered and nothing is added.
    host::RaiseError(host::EG_DATATYPE, "a property name or a Property object is required", 1, &a, host::Tag::Object);
    return host::Usual();
  }
  // A nil `property` from a failed allocation is still passed on to `AddProperty`.
  return AddProperty(property);
}

void RegisterPropertyCollectionComponent() {
  using C = PropertyCollectionComponent;
  // `ClonePC` is registered as hidden; both page hooks ignore their arguments and answer nil.
  host::ClassDef<PropertyCollectionComponent>(kPropertyCollectionHostClass, "PropertyCollection")
      .Method("Add", [](C& c, host::Args a) { return c.AddNamed(a.At(0), a.At(1)); })
      .Method(
          "ClonePC", [](C&, host::Args a) { return ClonePC(a.At(0)); }, host::Visibility::Hidden)
      .Method("OnStartPage", [](C&, host::Args) { return host::Usual(); })
      .Method("OnEndPage", [](C&, host::Args) { return host::Usual(); });
}

}  // namespace kordal
