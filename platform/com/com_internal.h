// What the files of the COM runtime share among themselves: the apartment check, registry
// reads under HKEY_CLASSES_ROOT, GUID and text conversions, the in-process class object
// table and the table of loaded server libraries. Nothing here is exported.
#pragma once

#include <string>
#include <string_view>

#include "objbase.h"

namespace kp::com {

// S_OK when the calling thread is in an apartment (explicitly, or implicitly in the
// multithreaded apartment because some thread of the process entered it), else
// CO_E_NOTINITIALIZED.
HRESULT RequireApartment();

// GUID text in the registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string GuidText(const GUID& guid);
// Strict parse of the braced form; false for anything else.
bool ParseGuidText(std::string_view text, GUID* guid);

// UTF-16 <-> UTF-8. Registry keys, ProgIDs and file paths are kept in UTF-8 here, which is
// what the file system and the registry file of this platform hold.
std::string Narrow(const char16_t* text);
std::u16string Widen(std::string_view text);
// A CoTaskMemAlloc'd copy of text, or nullptr when out of memory.
LPOLESTR TaskString(std::u16string_view text);

// Registry reads under HKEY_CLASSES_ROOT. valueName nullptr is the default value.
enum class RegRead { Found, NoKey, NoValue };
RegRead ReadClassesRootText(const std::string& subKey, const char* valueName, std::string* text, DWORD* type = nullptr);
bool ClassesRootKeyExists(const std::string& subKey);

// In-process class objects (CoRegisterClassObject). On success *classObject is an AddRef'd
// pointer to the registered object; REGDB_E_CLASSNOTREG when no registration matches.
HRESULT FindRegisteredClassObject(REFCLSID clsid, DWORD context, IUnknown** classObject);

// Asks the InprocServer32 library registered for clsid for its class object (riid),
// loading the library on first use.
HRESULT GetInprocServerClassObject(REFCLSID clsid, REFIID riid, void** ppv);
void FreeUnusedServerLibraries();

// The process's running object table (one object, never freed).
IRunningObjectTable* RunningObjectTable();

}  // namespace kp::com
