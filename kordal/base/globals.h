// The library globals: the settings that steer the library, its shared tables and the shut-down
// flag, with the defaults they take when the library is loaded. Host code reads and writes them
// through the class `KordalGlobals`; C++ code of the library uses the accessors below. No lock
// guards them, as the library has always done: flags are atomic, the tables are written only
// by the code that owns them under its own lock.
#pragma once

#include <atomic>
#include <cstdint>

#include <host/usual.h>

namespace kordal {

struct LibraryGlobals {
  std::atomic<void*> ghComponentShutDownEvent{nullptr};
  std::atomic<bool> glCallCollectionType{false};
  std::atomic<bool> glCollectOnEveryObjectCall{false};
  std::atomic<bool> glCollectOnEveryObjectRelease{false};
  std::atomic<bool> glIsFreeThreaded{false};
  std::atomic<bool> glPunt{false};
  std::atomic<bool> glReleaseCollectionType{false};
  std::atomic<bool> glTreatSymbolAsString{true};
  host::Usual sgaCOMClassObjectTable;
  host::Usual sgaCOMObjectTable;
  host::Usual sgoInterfaceSymbols;
  host::Usual sgoTaskIMalloc;
  host::Usual gaDispInterfaceTable;
  // Kept apart from the class `KordalGlobals`: the lower bound of arrays handed to COM.
  std::atomic<int32_t> defaultLowerArrayBound{1};
};

// The one instance, with every default in place. It is never destroyed: the host runtime may
// still call into the library while the process ends.
LibraryGlobals& Globals() noexcept;

// Puts every global back to its default (tests; the library itself never resets them).
void ResetGlobalsToDefaults();

// KordalCollectOnEveryObjectCall / ...Release: report the current pair through the out-values,
// then store the collect flag (non-logical counts as false) and, only when it is true, the
// forced flag (non-logical counts as false).
void CollectOnEveryObjectCall(const host::Usual& collect, const host::Usual& forced, bool* wasCollect, bool* wasForced);
void CollectOnEveryObjectRelease(const host::Usual& collect, const host::Usual& forced, bool* wasCollect,
                                 bool* wasForced);
// Returns the bound held before the call; sets it to newBound when one is given.
int32_t GetSetDefaultLowerArrayBound(const int32_t* newBound);

}  // namespace kordal
