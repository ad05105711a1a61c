// The library's three moments: set-up at load (`KordalSetup`), COM initialisation of a server
// thread (`KordalInitialize`, with the free-threaded shutdown signal), and shut-down
// (`KordalUnInitialize`, `KordalLibCleanUp`, `KordalQuit`); the task allocator wrapper `IMalloc`.
//
// Contract:
// - `KordalSetup` runs once (at load; later calls do nothing). `KordalUnInitialize` sets
//   `glPunt` and deletes the locks once; later calls do nothing.
// - `KordalInitialize` answers its HRESULT as well as raising the library error on failure, so
//   C++ callers need no error handler: 0 threading model: S_OK, COM untouched; 3 or more: the
//   free-threaded model with its monitor thread; any other number: the apartment model. A
//   threading model that is not a number is refused with E_INVALIDARG.
// - The free-threaded signal: one auto-reset event in `ghComponentShutDownEvent` and one
//   monitor thread per preparation. The monitor waits for it, closes it, clears the global and
//   posts WM_QUIT to the thread that called `KordalInitialize`. A preparation while an event is
//   still pending reuses it.
#pragma once

#include <host/usual.h>
#include <objbase.h>

#include "kordal/inproc_server.h"

namespace kordal {

inline constexpr uint16_t kCoBuildMajor = 23;

void KordalSetup();
HRESULT KordalInitialize(const host::Usual& threadingModel);
void KordalUnInitialize() noexcept;
// `QuenCoGetMalloc`: *wrapper receives a new client-side `IMalloc` (owning the reference) or nil.
HRESULT QuenCoGetMalloc(DWORD context, host::Usual* wrapper);
host::Usual KordalTaskIMalloc();
bool KordalSetupDone() noexcept;

void RegisterLibraryStart();

}  // namespace kordal
