// `PropertyCollectionComponent`: the property collection that the library serves to automation
// clients as "Kordal.PropertyCollection" (the entry points are in kordal/entry/), with the members
// a script needs on top of `PropertyCollection`: `Add` by name and value, `ClonePC` (a local copy
// of a collection reached late-bound, nested collections included), and the page hooks
// `OnStartPage` / `OnEndPage`, which accept their call and change nothing.
//
// Contract:
// - `Add` (a, b): a symbol or string a names a new property (upper-cased) whose value is b, or a
//   local copy of b when b is an automation object (`IDispatch_` proxy); an `IDispatch_` proxy a
//   is a property object reached through automation (its `Name`, and its `Value` copied the same
//   way); a `Property` a is added as it is. Anything else raises EG_DATATYPE and answers nil.
// - `ClonePC` walks `Count`, `Item(i)`, `Name` and `Value` late-bound; every object value is taken
//   as a nested collection. A chain deeper than kMaxPropertyNesting (a collection that holds
//   itself) raises E_FAIL once and answers nil instead of recursing without end.
#pragma once

#include <cstdint>

#include <host/usual.h>

#include "kordal/storage/property_collection.h"

namespace kordal {

// The values that make the component an in-process server.
inline constexpr const char* kPropertyCollectionClsid = "{0A59E48F-3244-4211-97D8-55A0CDBB4FE4}";
inline constexpr const char* kPropertyCollectionProgId = "Kordal.PropertyCollection";
inline constexpr const char* kPropertyCollectionVersionedProgId = "Kordal.PropertyCollection.1";
inline constexpr const char* kPropertyCollectionDescription = "Kordal+ PropertyCollection";
inline constexpr const char* kPropertyCollectionHostClass = "PropertyCollectionComponent";
inline constexpr const char* kPropertyCollectionCOMObjectClass = "PropertyCollectionComponentCOMObject";
// Registered as "Neutral".
inline constexpr uint32_t kThreadingModelNeutral = 3;

class PropertyCollectionComponent : public PropertyCollection {
 public:
  host::Usual AddNamed(const host::Usual& a, const host::Usual& b);
};

// `ClonePC`: a new PropertyCollection copied from x through late-bound calls.
host::Usual ClonePC(const host::Usual& x);

void RegisterPropertyCollectionComponent();

}  // namespace kordal
