// The host side of the library globals: the class `KordalGlobals` (a property per global, every
// instance sees the same values) and the functions `KordalComponentShutDownEvent`,
// `KordalCollectOnEveryObjectCall`, `KordalCollectOnEveryObjectRelease` and
// `KordalGetSetDefaultLowerArrayBound`.
#include <atomic>

#include <host/builder.h>

#include "kordal/base/globals.h"

namespace kordal {
namespace {

class KordalGlobalsObject : public host::Object {};

using Def = host::ClassDef<KordalGlobalsObject>;

void Flag(Def& d, std::string_view name, std::atomic<bool> LibraryGlobals::*member) {
  d.Access(name, [member](KordalGlobalsObject&) { return (Globals().*member).load(); });
  d.Assign(name, [member](KordalGlobalsObject&, bool v) {
    (Globals().*member).store(v);
    return v;
  });
}

void Table(Def& d, std::string_view name, host::Usual LibraryGlobals::*member, bool writable = true) {
  d.Access(name, [member](KordalGlobalsObject&) { return Globals().*member; });
  if (writable)
    d.Assign(name, [member](KordalGlobalsObject&, host::Usual v) {
      Globals().*member = v;
      return v;
    });
}

void CollectFunction(std::string_view name, void (*setter)(const host::Usual&, const host::Usual&, bool*, bool*)) {
  host::Def(name, [setter](host::Args a) {
    bool wasCollect = false;
    bool wasForced = false;
    setter(a.At(0), a.At(1), &wasCollect, &wasForced);
    a.Set(2, host::Usual(wasCollect));
    a.Set(3, host::Usual(wasForced));
  });
}

}  // namespace

void RegisterGlobals() {
  Def d("KordalGlobals");
  d.Access("ghComponentShutDownEvent",
           [](KordalGlobalsObject&) { return host::Usual::Ptr(Globals().ghComponentShutDownEvent.load()); });
  d.Assign("ghComponentShutDownEvent", [](KordalGlobalsObject&, void* v) {
    Globals().ghComponentShutDownEvent.store(v);
    return host::Usual::Ptr(v);
  });
  Flag(d, "glCallCollectionType", &LibraryGlobals::glCallCollectionType);
  Flag(d, "glCollectOnEveryObjectCall", &LibraryGlobals::glCollectOnEveryObjectCall);
  Flag(d, "glCollectOnEveryObjectRelease", &LibraryGlobals::glCollectOnEveryObjectRelease);
  Flag(d, "glIsFreeThreaded", &LibraryGlobals::glIsFreeThreaded);
  Flag(d, "glPunt", &LibraryGlobals::glPunt);
  Flag(d, "glReleaseCollectionType", &LibraryGlobals::glReleaseCollectionType);
  Flag(d, "glTreatSymbolAsString", &LibraryGlobals::glTreatSymbolAsString);
  Table(d, "sgaCOMClassObjectTable", &LibraryGlobals::sgaCOMClassObjectTable);
  Table(d, "sgaCOMObjectTable", &LibraryGlobals::sgaCOMObjectTable);
  Table(d, "sgoInterfaceSymbols", &LibraryGlobals::sgoInterfaceSymbols);
  Table(d, "sgoTaskIMalloc", &LibraryGlobals::sgoTaskIMalloc);
  Table(d, "gaDispInterfaceTable", &LibraryGlobals::gaDispInterfaceTable, false);

  host::Def("KordalComponentShutDownEvent", [] { return host::Usual::Ptr(Globals().ghComponentShutDownEvent.load()); });
  CollectFunction("KordalCollectOnEveryObjectCall", &CollectOnEveryObjectCall);
  CollectFunction("KordalCollectOnEveryObjectRelease", &CollectOnEveryObjectRelease);
  host::Def("KordalGetSetDefaultLowerArrayBound", [](host::Args a) {
    // Only a call with exactly one argument sets the bound; a non-numeric one counts as 0.
    if (a.size() != 1) return GetSetDefaultLowerArrayBound(nullptr);
    const host::Usual& v = a.At(0);
    const int32_t bound = v.IsNumeric() ? static_cast<int32_t>(v.ToInt64()) : 0;
    return GetSetDefaultLowerArrayBound(&bound);
  });
}

}  // namespace kordal
