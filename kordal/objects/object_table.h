// The object table (`sgaCOMObjectTable`) and the class-object table (`sgaCOMClassObjectTable`):
// every live COM object and every class object, with stable 1-based positions (an entry that
// goes away leaves its slot empty; a new entry takes the first empty slot before the table grows).
//
// Contract:
// - Lock 2 guards both tables: registering, unregistering and linking hold it for their whole
//   run. Reading a count (`GetCOMObjectRefCount`) and moving one (`AdjustRefCount`, the AddRef
//   and Release entry points) use the entry's atomic cell and take no lock.
// - Unregistering at count 0 marks the object invalid, unlinks it from its class object, revokes
//   it from the running object table and empties its slot under lock 2; its interfaces are
//   invalidated and detached after lock 2 is left (lock order 8 before 2, never 2 before 8).
// - AdjustRefCount and GetCOMObjectRefCount of an object in neither table answer 0 and change
//   nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <host/array.h>
#include <host/usual.h>
#include <objbase.h>

namespace kordal {

class COMObject;
class COMObjectDef;

// `RegisterCOMObjectWithKordalMachinery`: enters o (count 1) and links it to the class object of
// the definition's CLSID. Raises the library error when the CLSID has no text; the entry stays.
bool RegisterCOMObjectWithKordalMachinery(COMObject& o, COMObjectDef* definition);
// `RegisterCOMClassObjectWithKordalMachinery`: enters a class object (count 1, no objects).
bool RegisterCOMClassObjectWithKordalMachinery(COMObject& classObject, COMObjectDef* definition);
// `UnRegisterCOMObjectWithKordalMachinery`: removes o when its count is 0; otherwise nothing.
void UnRegisterCOMObjectWithKordalMachinery(COMObject& o);
// `__UnRegisterAllInterfaceAssociations`: `__CleanUp1` on every interface, then none are kept.
void UnRegisterAllInterfaceAssociations(COMObject& o);
int32_t AdjustRefCount(COMObject& o, int32_t n) noexcept;
int32_t GetCOMObjectRefCount(const COMObject& o) noexcept;

// What the class-object layer and the component read.
struct ClassObjectInfo {
  host::Usual classObject;
  int32_t count = 0;
  std::vector<uint32_t> objects;  // object-table positions, creation order
  std::string clsidText;
  host::Usual definition;
};
// The object at a 1-based object-table position (nil for an empty or unknown slot).
host::Usual ObjectAtPosition(uint32_t position);
// The class-object entry at a 1-based position; false for an empty or unknown slot.
bool ClassObjectAtPosition(uint32_t position, ClassObjectInfo* info);
// Position of the class-object entry whose CLSID text is text; 0 when none.
uint32_t FindClassObjectByClsid(const std::string& text);
uint32_t ObjectTableSize();
uint32_t ClassObjectTableSize();
// Library clean-up only: empties both tables without releasing what they hold (entries keep no
// counts once dropped; the collector frees what nothing else reaches).
void ClearObjectTables();

// The two tables as host lists (snapshots in the documented entry layout) for `KordalGlobals`.
host::Usual ObjectTableSnapshot();
host::Usual ClassObjectTableSnapshot();

// The running object table step of a release: the count cell moved by -1 reached n.
void CountDroppedTo(COMObject& o, int32_t n);

}  // namespace kordal
