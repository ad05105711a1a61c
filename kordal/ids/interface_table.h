// The interface table (`sgoInterfaceSymbols`) and the dispinterface table (`gaDispInterfaceTable`):
// which host class implements which COM interface, and which run-time dispinterface serves which
// host class.
//
// Contract:
// - Entries are appended, never changed or removed until `__ResetInterfaceSymbols` (library
//   clean-up). No two entries share an interface symbol; two symbols may share an identifier,
//   and a look-up by identifier then finds the earlier one.
// - Writers (set-up code) are serialised by a private mutex. Readers take no lock: every change
//   publishes a new immutable snapshot with one atomic store, and a snapshot that a reader may
//   hold is never freed while the library is loaded. A look-up by identifier is a hash look-up
//   in that snapshot, with the same answer as a scan from the first entry.
// - "IUnknown" and "IDispatch" are stored as `IUnknown_` and `IDispatch_`, the classes that
//   implement them; every other symbol is stored as given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <host/array.h>
#include <host/usual.h>
#include <objbase.h>

#include "kordal/com_objects.h"

namespace kordal {

// One entry of the interface table.
struct InterfaceEntry {
  std::string iidText;    // canonical registry text, as QuenStringFromIID gives it
  host::Symbol symbol;    // the implementing class
  GUID iid;               // the identifier
  host::Usual iidObject;  // an instance of the "IID" + name class
};

// KordalRegisterCOMInterface (kordal/com_objects.h): 0, CLASS_E_CLASSNOTAVAILABLE (no "IID"
// class), CO_E_OBJISREG (already in the table) or the failure of the text conversion. Never raises.
bool KordalIsInterfaceRegistered(host::Symbol name);
// The symbol of the first entry whose text equals text exactly; the null symbol when none.
host::Symbol KordalInterfaceOfGUID(std::string_view text);
// The symbol registered for an identifier (first registration wins); the null symbol when none.
// The fast path of QueryInterface: no host call, no text conversion.
host::Symbol InterfaceSymbolOfGuid(const GUID& iid) noexcept;
// KordalSymbolOfIID: an identifier in any form QuenStringFromIID takes; raises the library
// error for one that cannot be turned into text and answers the null symbol.
host::Symbol KordalSymbolOfIID(const host::Usual& id);
// The IID object of the entry for name; a new NULLGUID when there is none.
host::Usual KordalIIDOfInterfaceSymbol(host::Symbol name);
// The identifier of the entry for name into *iid; false (and *iid all zero) when none.
bool IidOfInterfaceSymbol(host::Symbol name, GUID* iid) noexcept;
// `__ResetInterfaceSymbols`: empties the interface table (library clean-up only).
void ResetInterfaceSymbols();
// The interface table as a host list of {text, symbol, IID object} (a snapshot).
host::Array InterfaceTableSnapshot();

// One entry of the dispinterface table.
struct DispInterfaceEntry {
  host::Symbol hostClass;
  host::Symbol dispInterfaceClass;
  host::Symbol iidClass;
  std::string iidText;
};

// KordalRegisterDISPInterfaces (kordal/com_objects.h): pairs {host class symbol, IID text}; 0
// when every pair is done, else E_UNEXPECTED for the first that fails (later pairs are skipped).
// The first dispinterface entry whose host class is cls or a class cls derives from; false if none.
bool FindDispInterfaceForClass(host::Symbol cls, DispInterfaceEntry* entry);
// The dispinterface table as a host list of {host class, dispinterface, IID class, text}.
host::Array DispInterfaceTableSnapshot();
void ResetDispInterfaceTable();

// KordalFindSuperMethodPtr: the entry point of method as implemented by the parent of obj's
// class (a PTR to the host member), or nil when the parent has none.
host::Usual KordalFindSuperMethodPtr(const host::Usual& obj, host::Symbol method);

}  // namespace kordal
