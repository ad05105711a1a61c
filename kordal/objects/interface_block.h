// The interface block: the four pointer-sized slots behind every interface pointer the library
// builds, and the COM method tables those pointers lead to.
//
// Layout (pointer-sized slots; a slot is 8 bytes on this 64-bit build, 4 on the 32-bit original):
//
//   | offset   | slot | content                                          | collector root |
//   |----------|------|--------------------------------------------------|----------------|
//   | 0        | 0    | the interface object (host::Object*)             | yes, while live|
//   | 1 slot   | 1    | the associate object (host::Object*)             | yes, while live|
//   | 2 slots  | 2    | the class's COM method table pointer  <- p       | no             |
//   | 3 slots  | 3    | id of the thread that built the block            | no             |
//
// The interface pointer p handed to COM is the address of slot 2, so a COM call reaches its
// interface object and its associate in two reads (p[-2], p[-1]) without any look-up. The block
// is allocated outside the collected heap (fixed address) and lives until the interface
// object's finaliser frees it, so a stale pointer still finds its (detached) object.
//
// Method tables: one static table per interface class, in the COM binary layout (the interface
// pointer first, then the interface's arguments). A derived table is its base's table followed
// by its own entries, which the structs below express by nesting: IUnknownMethods first.
#pragma once

#include <cstddef>
#include <cstdint>

#include <host/object.h>
#include <oaidl.h>
#include <objbase.h>

namespace kordal {

struct InterfaceBlock {
  host::Object* interfaceObject;  // slot 0
  host::Object* associate;        // slot 1
  const void* methodTable;        // slot 2: the interface pointer is &methodTable
  uintptr_t threadId;             // slot 3
};
static_assert(offsetof(InterfaceBlock, methodTable) == 2 * sizeof(void*));
static_assert(sizeof(InterfaceBlock) == 4 * sizeof(void*));

inline constexpr uint32_t kInterfaceBlockRoots = 2;

// _self and _AssociateObject: two reads from the interface pointer. p must be a pointer the
// library built (its block is freed only by the finaliser of its interface object).
inline host::Object* InterfaceObjectOfPointer(const void* p) noexcept {
  return static_cast<host::Object* const*>(p)[-2];
}
inline host::Object* AssociateOfPointer(const void* p) noexcept { return static_cast<host::Object* const*>(p)[-1]; }
inline InterfaceBlock* BlockOfPointer(void* p) noexcept {
  return reinterpret_cast<InterfaceBlock*>(static_cast<char*>(p) - offsetof(InterfaceBlock, methodTable));
}

// The COM-callable entry points, with the interface pointer first.
// Identifiers arrive as pointers (the binary form of REFIID), so that a null one can be checked.
using QueryInterfaceFn = HRESULT (*)(void* p, const IID* riid, void** ppv);
using AddRefFn = ULONG (*)(void* p);
using ReleaseFn = ULONG (*)(void* p);

struct IUnknownMethods {
  QueryInterfaceFn QueryInterface;  // slot 1 `_IUnknownQueryInterface`
  AddRefFn AddRef;                  // slot 2 `_IUnknownAddRef`
  ReleaseFn Release;                // slot 3 `_IUnknownRelease`
};

struct IDispatchMethods {
  IUnknownMethods unknown;
  HRESULT (*GetTypeInfoCount)(void* p, UINT* count);                                                        // slot 4
  HRESULT (*GetTypeInfo)(void* p, UINT index, LCID lcid, void** typeInfo);                                  // slot 5
  HRESULT (*GetIDsOfNames)(void* p, const IID* riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids);  // 6
  HRESULT(*Invoke)
  (void* p, DISPID id, const IID* riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
   EXCEPINFO* excepInfo, UINT* argErr);  // slot 7
};

struct IExternalConnectionMethods {
  IUnknownMethods unknown;
  DWORD (*AddConnection)(void* p, DWORD type, DWORD reserved);                       // slot 4
  DWORD (*ReleaseConnection)(void* p, DWORD type, DWORD reserved, BOOL lastCloses);  // slot 5
};

// Entry n (from 1) of the method table an interface pointer leads to: `VTable`. Null for a null
// pointer or n < 1; the caller knows how many entries the interface has.
void* MethodTableEntry(const void* p, int32_t n) noexcept;

// Calling a foreign interface by slot (client side). p must be a valid interface pointer.
inline const IUnknownMethods* UnknownTableOf(const void* p) noexcept {
  return *static_cast<const IUnknownMethods* const*>(p);
}

// Blocks: allocated zeroed outside the collected heap (null when out of memory). A retired block
// is not freed at once: its slots 0 and 1 are cleared and its table becomes one whose entries
// fail (QueryInterface writes a null *ppv and answers E_FAIL, AddRef and Release answer 0, any
// other slot answers E_FAIL), so that a stale pointer used after its object was collected finds
// an invalid object instead of freed memory. The last kRetiredBlockQuarantine retired blocks are
// kept; older ones are freed.
inline constexpr size_t kRetiredBlockQuarantine = 4096;
InterfaceBlock* AllocateInterfaceBlock() noexcept;
void RetireInterfaceBlock(InterfaceBlock* block) noexcept;
// The table of a retired block (tests compare against it).
const void* RetiredMethodTable() noexcept;

}  // namespace kordal
