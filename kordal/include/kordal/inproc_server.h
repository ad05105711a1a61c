// The in-process server shell: what a server library built on Kordal+ needs to be a COM server
// (its `DllGetClassObject`, `DllRegisterServer`, `DllUnregisterServer`, the classes that tie its
// host class to the library, its type library), written once and given each server's values.
// A server library keeps one `KordalInprocServerValues` for its whole life and forwards its four
// entry points here; the library also uses it for local servers (`KordalDeclareCOMObjectClass`).
//
// Contract: no function here lets a C++ exception or a host error escape; each answers an
// HRESULT. Registration writes its entries in a fixed order and stops at the first failure
// with SELFREG_E_CLASS and one line on standard error; entries written before it stay.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <host/usual.h>
#include <windows.h>

#include "kordal/export.h"

namespace kordal {

struct KordalInprocServerValues {
  const char* hostClass;              // the host class served ("qelSMTP")
  const char* comObjectClass;         // the generated COMObject subclass
  const char* dispInterfaceClass;     // the generated IDispatch_ subclass; null: IDispatch_ only
  const char* dispInterfaceIidClass;  // the generated IID subclass (unused without a dispinterface)
  const char* dispInterfaceIid;       // "{...}" (unused without a dispinterface)
  const char* clsid;                  // "{...}"
  const char* progId;                 // version-independent ProgID
  const char* versionedProgId;        // version-dependent ProgID
  const char* description;            // default value of the ProgID and CLSID keys
  const char* category;               // implemented component category "{...}"
  const char* typeLibId;              // "{...}", or null for none
  uint16_t typeLibMajor;
  uint16_t typeLibMinor;
  const uint32_t* threadingModel;  // the server's exported threading model code
  const void* moduleAddress;       // any address inside the server library
};

// At load: declares the server's COM-object, dispinterface and IID classes and enters the
// dispinterface in the interface table. S_OK, or the failure of the step that failed.
KORDAL_API HRESULT KordalInprocServerInit(const KordalInprocServerValues& v) noexcept;
// DllGetClassObject: CLASS_E_CLASSNOTAVAILABLE (and *ppv null) for a CLSID the server does not serve.
KORDAL_API HRESULT KordalInprocGetClassObject(const KordalInprocServerValues& v, REFCLSID rclsid, REFIID riid,
                                              void** ppv) noexcept;
KORDAL_API HRESULT KordalInprocRegisterServer(const KordalInprocServerValues& v) noexcept;
KORDAL_API HRESULT KordalInprocUnregisterServer(const KordalInprocServerValues& v) noexcept;
// The type library text for the server's dispinterface (the platform's type library format),
// written to path. S_OK or the failure (E_FAIL when the file cannot be written).
KORDAL_API HRESULT KordalWriteTypeLibrary(const KordalInprocServerValues& v, const char* path) noexcept;
// The file registration looks for: the module path with its suffix (after the last "." of the
// file name) replaced by ".tlb", case kept.
KORDAL_API std::string KordalTypeLibraryPathFor(std::string_view modulePath);
// The module's full path (no length limit below the platform's); false when it cannot be had.
KORDAL_API bool KordalModulePath(const void* moduleAddress, std::string* path);

// Declares comObjectClass (derived from COMObject) whose constructor takes (definition, outer),
// creates a new hostClass object and exposes it through IDispatch_ and dispInterfaceClass (empty:
// IDispatch_ only), with owner() as the COM object's owner (its component, or nil).
KORDAL_API HRESULT KordalDeclareCOMObjectClass(std::string_view comObjectClass, std::string_view hostClass,
                                               std::string_view dispInterfaceClass,
                                               std::function<host::Usual()> owner) noexcept;

// Library start and stop for server programs (see the library's start-up documentation):
// threading model 0 none, 3 or more free-threaded, other numbers apartment.
KORDAL_API HRESULT KordalInitialize(int32_t threadingModel) noexcept;
KORDAL_API void KordalLibCleanUp() noexcept;
KORDAL_API void KordalQuit() noexcept;

}  // namespace kordal
