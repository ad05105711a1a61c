// The host side of the library globals: the class `KordalGlobals` (a property per global, every
// instance sees the same values) and the functions `KordalComponentShutDownEvent`,
// `KordalCollectOnEveryObjectCall`, `KordalCollectOnEveryObjectRelease` and
// `KordalGetSetDefaultLowerArrayBound`.
#include <atomic>
#include <string_view>

#include <host/builder.h>

#include "kordal/base/globals.h"

namespace kordal {
namespace {

// Carries no state of its own: every property goes through `Globals()`, so all instances read and
// write the same values.
class KordalGlobalsObject : public host::Object {};

using Def = host::ClassDef<KordalGlobalsObject>;

// Pairs a host property name with a pointer to an atomic member of `LibraryGlobals`. The loop in
// `RegisterGlobals` turns each entry into a getter and a setter.
struct FlagGlobal {
  std::string_view name;
  std::atomic<bool> LibraryGlobals::*member;
};
constexpr FlagGlobal kFlags[] = {
    {"glCallCollectionType", &LibraryGlobals::glCallCollectionType},
    {"glCollectOnEveryObjectCall", &LibraryGlobals::glCollectOnEveryObjectCall},
    {"glCollectOnEveryObjectRelease", &LibraryGlobals::glCollectOnEveryObjectRelease},
    {"glIsFreeThreaded", &LibraryGlobals::glIsFreeThreaded},
    {"glPunt", &LibraryGlobals::glPunt},
    {"glReleaseCollectionType", &LibraryGlobals::glReleaseCollectionType},
    {"glTreatSymbolAsString", &LibraryGlobals::glTreatSymbolAsString},
};

// `writable` picks between a property with a setter and a read-only access.
struct TableGlobal {
  std::string_view name;
  host::Usual LibraryGlobals::*member;
  bool writable;
};
// `gaDispInterfaceTable` is the only entry marked read-only: host code can read that array but
// cannot replace it through `KordalGlobals`.
constexpr TableGlobal kTables[] = {
    {"sgaCOMClassObjectTable", &LibraryGlobals::sgaCOMClassObjectTable, true},
    {"sgaCOMObjectTable", &LibraryGlobals::sgaCOMObjectTable, true},
    {"sgoInterfaceSymbols", &LibraryGlobals::sgoInterfaceSymbols, true},
    {"sgoTaskIMalloc", &LibraryGlobals::sgoTaskIMalloc, true},
    {"gaDispInterfaceTable", &LibraryGlobals::gaDispInterfaceTable, false},
};

// Argument 0 of the host function is the new collect flag and argument 1 the new forced flag;
// arguments 2 and 3 receive the previous pair. The two collect functions differ only in the setter
// passed in.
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
  // The event is held as a raw pointer. The setter stores the value and returns it as a PTR.
  d.Property(
      "ghComponentShutDownEvent",
      [](KordalGlobalsObject&) { return host::Usual::Ptr(Globals().ghComponentShutDownEvent.load()); },
      [](KordalGlobalsObject&, void* v) {
        Globals().ghComponentShutDownEvent.store(v);
        return host::Usual::Ptr(v);
      });
  for (const FlagGlobal& f : kFlags) {
    // The lambdas capture the member pointer by value, because `f` is the loop variable and
    // changes on each pass.
    d.Property(
        f.name, [m = f.member](KordalGlobalsObject&) { return (Globals().*m).load(); },
        [m = f.member](KordalGlobalsObject&, bool v) {
          (Globals().*m).store(v);
          return v;
        });
  }
  for (const TableGlobal& t : kTables) {
    if (t.writable)
      d.Property(
          t.name, [m = t.member](KordalGlobalsObject&) { return Globals().*m; },
          [m = t.member](KordalGlobalsObject&, const host::Usual& v) { Globals().*m = v; });
    else
      d.Access(t.name, [m = t.member](KordalGlobalsObject&) { return Globals().*m; });
  }

  // Only reads the event pointer and never sets it.
  host::Def("KordalComponentShutDownEvent", [] { return host::Usual::Ptr(Globals().ghComponentShutDownEvent.load()); });
  CollectFunction("KordalCollectOnEveryObjectCall", &CollectOnEveryObjectCall);
  CollectFunction("KordalCollectOnEveryObjectRelease", &CollectOnEveryObjectRelease);
  host::Def("KordalGetSetDefaultLowerArrayBound", [](host::Args a) {
    // Only a call with exactly one argument sets the bound; a non-numeric one counts as 0.
    if (a.size() != 1) return GetSetDefaultLowerArrayBound(nullptr);
    const host::Usual& v = a.At(0);
    // `ToInt64` is narrowed to 32 bits, so an argument of 2 stores 2 and returns the previous
    // bound.
    const int32_t bound = v.IsNumeric() ? static_cast<int32_t>(v.ToInt64()) : 0;
    return GetSetDefaultLowerArrayBound(&bound);
  });
}

}  // namespace kordal
