// Storage and defaults of the library globals, and the functions that change the collection
// settings and the default lower array bound.
#include "kordal/base/globals.h"

#include <host/array.h>

namespace kordal {
namespace {

// Writes every field, not just the ones that differ from the member initialisers, because the
// tables need fresh empty host arrays (`host::Array::New(0)`), which the initialisers cannot
// create. A reset therefore drops whatever the tables held before. `sgoTaskIMalloc` gets a
// default-constructed `Usual`, and the lower array bound returns to 1.
void SetDefaults(LibraryGlobals& g) {
  g.ghComponentShutDownEvent = nullptr;
  g.glCallCollectionType = false;
  g.glCollectOnEveryObjectCall = false;
  g.glCollectOnEveryObjectRelease = false;
  g.glIsFreeThreaded = false;
  g.glPunt = false;
  g.glReleaseCollectionType = false;
  g.glTreatSymbolAsString = true;
  g.sgaCOMClassObjectTable = host::Array::New(0);
  g.sgaCOMObjectTable = host::Array::New(0);
  g.sgoInterfaceSymbols = host::Array::New(0);
  g.sgoTaskIMalloc = host::Usual();
  g.gaDispInterfaceTable = host::Array::New(0);
  g.defaultLowerArrayBound = 1;
}

// Allocated with `new` and never deleted, so the reference that `Globals()` hands out stays valid
// while the process ends.
LibraryGlobals* MakeGlobals() {
  auto* g = new LibraryGlobals;
  SetDefaults(*g);
  return g;
}

// Anything that is not a logical, such as a number or an empty value, reads as false.
bool LogicOrFalse(const host::Usual& v) { return v.IsLogic() && v.GetLogic(); }

// Both old values are read before anything is stored, so the caller sees the pair as it was. The
// forced flag is written only when the new collect flag is true. For example, a call with collect
// .T. and forced .T. sets both flags, while a later call with collect .F. clears collect and
// leaves forced at .T.
void CollectSetting(std::atomic<bool>& collect, std::atomic<bool>& forced, const host::Usual& newCollect,
                    const host::Usual& newForced, bool* wasCollect, bool* wasForced) {
  if (wasCollect != nullptr) *wasCollect = collect.load();
  if (wasForced != nullptr) *wasForced = forced.load();
  const bool c = LogicOrFalse(newCollect);
  collect = c;
  if (c) forced = LogicOrFalse(newForced);
}

// The globals take their defaults when the library is loaded.
[[maybe_unused]] LibraryGlobals& gAtLoad = Globals();

}  // namespace

// The function-local static is initialised once, and C++ makes that thread-safe. `gAtLoad` makes
// the first call happen at load.
LibraryGlobals& Globals() noexcept {
  static LibraryGlobals* g = MakeGlobals();
  return *g;
}

void ResetGlobalsToDefaults() { SetDefaults(Globals()); }

void CollectOnEveryObjectCall(const host::Usual& collect, const host::Usual& forced, bool* wasCollect,
                              bool* wasForced) {
  LibraryGlobals& g = Globals();
  CollectSetting(g.glCollectOnEveryObjectCall, g.glCallCollectionType, collect, forced, wasCollect, wasForced);
}

void CollectOnEveryObjectRelease(const host::Usual& collect, const host::Usual& forced, bool* wasCollect,
                                 bool* wasForced) {
  LibraryGlobals& g = Globals();
  CollectSetting(g.glCollectOnEveryObjectRelease, g.glReleaseCollectionType, collect, forced, wasCollect, wasForced);
}

// `exchange` stores the new bound and returns the old one in one atomic step. For example, with
// the bound at 1, passing 0 returns 1 and leaves 0; passing null only reads.
int32_t GetSetDefaultLowerArrayBound(const int32_t* newBound) {
  LibraryGlobals& g = Globals();
  if (newBound == nullptr) return g.defaultLowerArrayBound.load();
  return g.defaultLowerArrayBound.exchange(*newBound);
}

}  // namespace kordal
