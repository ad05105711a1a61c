// The object table and the class-object table: stable positions with reuse of empty slots,
// registration and unregistration under lock 2, the count cells, the snapshots that
// `KordalGlobals` shows, and the host functions of the same names.
#include "kordal/objects/object_table.h"

#include <algorithm>
#include <optional>

#include <host/builder.h>

#include "kordal/base/library_locks.h"
#include "kordal/base/ole_error.h"
#include "kordal/ids/guid_functions.h"
#include "kordal/objects/com_object.h"

namespace kordal {
namespace {

// classIndex is the 1-based class-table position the object is linked to, or 0 while it is
// unlinked.
struct ObjectEntry {
  host::Ref<COMObject> object;
  uint32_t classIndex = 0;
};

// objects holds 1-based object-table positions in link order; clsidText is the key that
// registration and FindClassObjectByClsid match on.
struct ClassEntry {
  host::Ref<COMObject> classObject;
  std::vector<uint32_t> objects;
  std::string clsidText;
  host::Ref<COMObjectDef> definition;
};

// An empty optional marks a freed slot, which keeps every other entry's position unchanged.
struct Tables {
  std::vector<std::optional<ObjectEntry>> objects;
  std::vector<std::optional<ClassEntry>> classes;
};

// Guarded by lock 2. Never destroyed: releases may arrive while the process ends.
Tables& TheTables() {
  static Tables* t = new Tables;
  return *t;
}

// First fit with 1-based answers, so 0 can mean "in no table": with slots [A, empty, C] the entry
// fills the gap and 2 is returned; with no gap it is appended and the new size is returned.
template <class E>
uint32_t Place(std::vector<std::optional<E>>& table, E entry) {
  for (size_t i = 0; i < table.size(); ++i) {
    if (!table[i]) {
      table[i] = std::move(entry);
      return static_cast<uint32_t>(i + 1);
    }
  }
  table.push_back(std::move(entry));
  return static_cast<uint32_t>(table.size());
}

// Moves a count by n unless it is 0 (an unregistered object is never revived).
int32_t MoveCount(std::atomic<int32_t>& cell, int32_t n) noexcept {
  int32_t cur = cell.load(std::memory_order_relaxed);
  for (;;) {
    // A cell at 0 or below is left alone and 0 is answered, so an object whose count has ended
    // cannot be brought back by an AddRef.
    if (cur <= 0) return 0;
    const int64_t next = int64_t(cur) + n;
    // Out-of-range steps change nothing: with cur 1 and n -2, next is -1, so 0 is answered and the
    // cell keeps 1; a step past INT32_MAX answers the current value.
    if (next < 0 || next > INT32_MAX) return next < 0 ? 0 : cur;
    // On failure compare_exchange_weak reloads cur, so the loop retries with the fresh count;
    // spurious failures also just loop.
    if (cell.compare_exchange_weak(cur, static_cast<int32_t>(next), std::memory_order_acq_rel))
      return static_cast<int32_t>(next);
  }
}

host::Usual SymbolOrNil(const host::Ref<COMObject>& r) { return host::Usual(static_cast<host::Object*>(r.get())); }

}  // namespace

bool RegisterCOMObjectWithKordalMachinery(COMObject& o, COMObjectDef* definition) {
  std::string text;
  HRESULT hr = S_OK;
  // Only a definition with a non-nil CLSID links the object; its text is formed before lock 2 is
  // taken.
  const bool linked = definition != nullptr && !definition->COMObjectCLSID.IsNil();
  if (linked) hr = QuenStringFromIID(definition->COMObjectCLSID, &text);
  {
    LibraryLockGuard lock(kLockTables);
    Tables& t = TheTables();
    const uint32_t position = Place(t.objects, ObjectEntry{host::Ref<COMObject>(&o), 0});
    // The count is stored before the position is published; unregistering reads the position first
    // and then requires a count of 0.
    o.CountCell().store(1, std::memory_order_release);
    o.tablePosition.store(position, std::memory_order_release);
    o.classObjectIndex = 0;
    // Linear scan for the first class entry with the same CLSID text. The object's position is
    // appended to that entry's list, keeping creation order, and both the entry and the object
    // record the 1-based class position.
    if (linked && SUCCEEDED(hr)) {
      for (size_t m = 0; m < t.classes.size(); ++m) {
        if (t.classes[m] && t.classes[m]->clsidText == text) {
          t.classes[m]->objects.push_back(position);
          t.objects[position - 1]->classIndex = static_cast<uint32_t>(m + 1);
          o.classObjectIndex = static_cast<uint32_t>(m + 1);
          break;
        }
      }
    }
  }
  // The entry stays, unlinked, when the CLSID has no text; the error is raised outside the lock.
  if (FAILED(hr)) KordalGenComError(hr);
  // The answer is true on every path; a failure shows only as the raised error.
  return true;
}

bool RegisterCOMClassObjectWithKordalMachinery(COMObject& classObject, COMObjectDef* definition) {
  std::string text;
  // A null definition is treated as E_INVALIDARG; this error, or a failed text conversion, is
  // raised and the class object is not entered in the table.
  const HRESULT hr = definition != nullptr ? QuenStringFromIID(definition->COMObjectCLSID, &text) : E_INVALIDARG;
  if (FAILED(hr)) {
    KordalGenComError(hr);
    return true;
  }
  LibraryLockGuard lock(kLockTables);
  Tables& t = TheTables();
  const uint32_t position =
      Place(t.classes, ClassEntry{host::Ref<COMObject>(&classObject), {}, text, host::Ref<COMObjectDef>(definition)});
  classObject.CountCell().store(1, std::memory_order_release);
  classObject.tablePosition.store(position, std::memory_order_release);
  return true;
}

void UnRegisterCOMObjectWithKordalMachinery(COMObject& o) {
  host::Ref<COMObject> removed;
  {
    LibraryLockGuard lock(kLockTables);
    Tables& t = TheTables();
    const uint32_t position = o.tablePosition.load(std::memory_order_acquire);
    // Only a registered object whose count has reached 0 is removed; every other call returns with
    // nothing changed.
    if (position == 0 || o.CountCell().load(std::memory_order_acquire) != 0) return;
    if (o.isClassObject) {
      // The slot must still hold this very object; if the position no longer matches, nothing is
      // touched.
      if (position > t.classes.size() || !t.classes[position - 1] || t.classes[position - 1]->classObject.get() != &o)
        return;
      o.SetIsValid(false);
      // The reference moves into removed, which outlives the lock block, so the object is still
      // alive when MarkInvalid runs below.
      removed = std::move(t.classes[position - 1]->classObject);
      t.classes[position - 1].reset();
    } else {
      if (position > t.objects.size() || !t.objects[position - 1] || t.objects[position - 1]->object.get() != &o)
        return;
      o.SetIsValid(false);
      // A classIndex of 0 means the object was never linked; otherwise its position is erased from
      // the class entry's list.
      const uint32_t m = t.objects[position - 1]->classIndex;
      if (m != 0 && m <= t.classes.size() && t.classes[m - 1]) {
        auto& list = t.classes[m - 1]->objects;
        auto it = std::find(list.begin(), list.end(), position);
        if (it != list.end()) list.erase(it);
      }
      removed = std::move(t.objects[position - 1]->object);
      t.objects[position - 1].reset();
    }
    // Zeroing the position makes any later unregister call return early.
    o.tablePosition.store(0, std::memory_order_release);
    if (o.ROTHandle() != 0) o.RevokeAsActive();
  }
  // Lock 8 is taken only after lock 2 is left: the host QueryInterface holds 8 and may reach 2.
  o.MarkInvalid();
}

void UnRegisterAllInterfaceAssociations(COMObject& o) {
  // Each interface is cleaned up first, then the list is emptied, and only then the object's own
  // block.
  for (const auto& i : o.Interfaces()) i->CleanUp1();
  o.RemoveAllInterfaces();
  // The object's own block stops being a root too, so that the COMObject itself can be
  // collected; a stale pointer to it finds an invalid object until then, a retired block after.
  o.CleanUp1();
}

// No lock is taken; the atomic cell alone carries the count.
int32_t AdjustRefCount(COMObject& o, int32_t n) noexcept { return MoveCount(o.CountCell(), n); }

int32_t GetCOMObjectRefCount(const COMObject& o) noexcept {
  // The const_cast only allows the load, since CountCell is not const; the cell is not written.
  return const_cast<COMObject&>(o).CountCell().load(std::memory_order_acquire);
}

void CountDroppedTo(COMObject& o, int32_t n) {
  // The running object table entry is revoked only at a count of exactly 0 and only while a handle
  // is held.
  if (n == 0 && o.ROTHandle() != 0) o.RevokeAsActive();
}

host::Usual ObjectAtPosition(uint32_t position) {
  LibraryLockGuard lock(kLockTables);
  Tables& t = TheTables();
  // Position 0, a position past the end and an empty slot all give nil.
  if (position == 0 || position > t.objects.size() || !t.objects[position - 1]) return host::Usual();
  return SymbolOrNil(t.objects[position - 1]->object);
}

bool ClassObjectAtPosition(uint32_t position, ClassObjectInfo* info) {
  LibraryLockGuard lock(kLockTables);
  Tables& t = TheTables();
  if (position == 0 || position > t.classes.size() || !t.classes[position - 1]) return false;
  const ClassEntry& e = *t.classes[position - 1];
  info->classObject = SymbolOrNil(e.classObject);
  // The count, the position list and the text are copied under lock 2, so the caller's info does
  // not follow later changes.
  info->count = e.classObject->CountCell().load();
  info->objects = e.objects;
  info->clsidText = e.clsidText;
  info->definition = host::Usual(static_cast<host::Object*>(e.definition.get()));
  return true;
}

uint32_t FindClassObjectByClsid(const std::string& text) {
  LibraryLockGuard lock(kLockTables);
  Tables& t = TheTables();
  for (size_t m = 0; m < t.classes.size(); ++m)
    if (t.classes[m] && t.classes[m]->clsidText == text) return static_cast<uint32_t>(m + 1);
  return 0;
}

uint32_t ObjectTableSize() {
  LibraryLockGuard lock(kLockTables);
  return static_cast<uint32_t>(TheTables().objects.size());
}

uint32_t ClassObjectTableSize() {
  LibraryLockGuard lock(kLockTables);
  return static_cast<uint32_t>(TheTables().classes.size());
}

void ClearObjectTables() {
  // The swapped-out entries live in dropped until the function returns, after the lock block has
  // closed.
  Tables dropped;
  {
    LibraryLockGuard lock(kLockTables);
    Tables& t = TheTables();
    for (auto& e : t.objects)
      if (e) e->object->tablePosition.store(0, std::memory_order_release);
    for (auto& e : t.classes)
      if (e) e->classObject->tablePosition.store(0, std::memory_order_release);
    dropped.objects.swap(t.objects);
    dropped.classes.swap(t.classes);
  }
  // The references go here, outside lock 2: finalisers may run.
}

host::Usual ObjectTableSnapshot() {
  LibraryLockGuard lock(kLockTables);
  host::Array out = host::Array::New(0);
  for (const auto& e : TheTables().objects) {
    if (!e) {
      // An empty slot is kept as a nil element, so every entry stays at the same place in the list
      // as in the table.
      out.Append(host::Usual());
      continue;
    }
    // Each object entry is shown as {object, count, class position}.
    out.Append(host::Array::Of(
        {SymbolOrNil(e->object), host::Usual(e->object->CountCell().load()), host::Usual(e->classIndex)}));
  }
  return out;
}

host::Usual ClassObjectTableSnapshot() {
  LibraryLockGuard lock(kLockTables);
  host::Array out = host::Array::New(0);
  for (const auto& e : TheTables().classes) {
    if (!e) {
      out.Append(host::Usual());
      continue;
    }
    host::Array objects = host::Array::New(0);
    for (uint32_t n : e->objects) objects.Append(host::Usual(n));
    // Each class entry is shown as {class object, count, object positions, CLSID text,
    // definition}.
    out.Append(
        host::Array::Of({SymbolOrNil(e->classObject), host::Usual(e->classObject->CountCell().load()), objects,
                         host::Usual(e->clsidText), host::Usual(static_cast<host::Object*>(e->definition.get()))}));
  }
  return out;
}

void RegisterObjectTable() {
  // A null object answers false and nothing is registered.
  host::Def("RegisterCOMObjectWithKordalMachinery", [](COMObject* o, host::Usual d) {
    return o != nullptr && RegisterCOMObjectWithKordalMachinery(*o, host::ObjectAs<COMObjectDef>(d));
  });
  host::Def("RegisterCOMClassObjectWithKordalMachinery", [](COMObject* o, host::Usual d) {
    return o != nullptr && RegisterCOMClassObjectWithKordalMachinery(*o, host::ObjectAs<COMObjectDef>(d));
  });
  host::Def("UnRegisterCOMObjectWithKordalMachinery", [](COMObject* o) {
    if (o != nullptr) UnRegisterCOMObjectWithKordalMachinery(*o);
  });
  // A null object answers 0 for both count functions.
  host::Def("AdjustRefCount", [](COMObject* o, int32_t n) { return o == nullptr ? 0 : AdjustRefCount(*o, n); });
  host::Def("GetCOMObjectRefCount", [](COMObject* o) { return o == nullptr ? 0 : GetCOMObjectRefCount(*o); });
  host::Def("__UnRegisterAllInterfaceAssociations", [](COMObject* o) {
    if (o != nullptr) UnRegisterAllInterfaceAssociations(*o);
  });
  // The tables live here in C++: `KordalGlobals` shows them as snapshots in the documented
  // entry layout (the accesses replace the base layer's plain ones in place).
  if (host::Class* globals = host::FindClass(host::Sym("KordalGlobals")); globals != nullptr) {
    host::DeclareAccess(globals, host::Sym("sgaCOMObjectTable"), 0,
                        [](host::Object&, host::Args) { return ObjectTableSnapshot(); });
    host::DeclareAccess(globals, host::Sym("sgaCOMClassObjectTable"), 0,
                        [](host::Object&, host::Args) { return ClassObjectTableSnapshot(); });
  }
}

}  // namespace kordal
