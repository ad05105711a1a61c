// `IExternalConnection`: its constructor, its two COM entry points that forward connection counts
// to the COM object's owner, the host methods that call them by slot, and its host class.
#include "kordal/objects/external_connection.h"

#include <host/builder.h>
#include <host/error.h>
#include <host/late_binding.h>

#include "kordal/base/globals.h"
#include "kordal/base/ole_error.h"
#include "kordal/base/scode.h"
#include "kordal/objects/com_object.h"

namespace kordal {
namespace {

// Sends name to the owner of the interface's COM object when it has that method; its result as
// a count (0 otherwise, and on any error).
DWORD CallOwner(void* p, host::Symbol name, host::Usual* owner) {
  // The count stays 0 when the boundary catches a raise, when there is no owner, or when the owner
  // lacks the method.
  DWORD n = 0;
  host::Boundary([&] {
    COMObject* o = InterfaceOf(p)->Owner();
    if (o == nullptr) return;
    *owner = o->OwnerObject();
    if (!owner->IsObject() || !host::IsMethodOf(*owner, name)) return;
    // The method's result goes through DwordArg to become the returned count.
    n = DwordArg(host::Send(*owner, name));
  });
  return n;
}

}  // namespace

bool IExternalConnection::Init(const host::Usual& x, const host::Usual& owner, const host::Usual& cls) {
  // The associate is always passed nil. A failing base Init returns before the class is checked.
  if (!AbstractCOMInterface::Init(x, owner, host::Usual())) return false;
  // On the server side the argument must be a symbol naming a COM object class, or E_FAIL is
  // raised and false returned. On the client side any value is accepted, and a non-symbol is
  // stored as a null symbol.
  if (IsServerSide() && !(cls.IsSymbol() && IsCOMObjectClass(cls.GetSymbol()))) {
    KordalGenComError(E_FAIL);
    return false;
  }
  COMObjectNameSym = cls.IsSymbol() ? cls.GetSymbol() : host::Symbol();
  return true;
}

const void* IExternalConnection::MethodTable() const noexcept { return &kIExternalConnectionMethods; }

DWORD IExternalConnectionAddConnectionEntry(void* p, DWORD, DWORD) {
  // A null pointer or the punt flag answers 0 without any host call. The type and reserved
  // arguments are not used.
  if (p == nullptr || Globals().glPunt.load()) return 0;
  host::Usual owner;
  return CallOwner(p, host::Sym("AddExternalConnection"), &owner);
}

DWORD IExternalConnectionReleaseConnectionEntry(void* p, DWORD, DWORD, BOOL lastCloses) {
  if (p == nullptr || Globals().glPunt.load()) return 0;
  host::Usual owner;
  const DWORD n = CallOwner(p, host::Sym("ReleaseExternalConnection"), &owner);
  // ShutDown is sent only when the caller set lastCloses and the owner reports 0 connections left.
  // It runs in its own boundary, so a raise in it leaves the returned count alone.
  if (lastCloses && n == 0 && owner.IsObject() && host::IsMethodOf(owner, host::Sym("ShutDown")))
    host::Boundary([&] { host::Send(owner, host::Sym("ShutDown")); });
  return n;
}

// Aggregate order follows IExternalConnectionMethods: the IUnknown entries, then slots 4 and 5.
const IExternalConnectionMethods kIExternalConnectionMethods = {
    kIUnknownMethods, &IExternalConnectionAddConnectionEntry, &IExternalConnectionReleaseConnectionEntry};

void RegisterExternalConnection() {
  host::ClassDef<IExternalConnection>("IExternalConnection", "IUnknown_")
      .Method("Init",
              [](IExternalConnection& o, host::Args a) {
                o.Init(a.At(0), a.At(1), a.At(2));
                return host::Usual(static_cast<host::Object*>(&o));
              })
      .Access("COMObjectNameSym", [](IExternalConnection& o) { return o.COMObjectNameSym; })
      .Method("AddConnection",
              [](IExternalConnection& o, uint32_t type, uint32_t reserved) -> uint32_t {
                // The call goes through entry 4 of the object's table rather than the entry point
                // directly, so it reaches whatever that table holds. A null entry answers 0.
                auto* f = reinterpret_cast<decltype(IExternalConnectionMethods::AddConnection)>(o.VTable(4));
                return f == nullptr ? 0 : f(o.InterfacePtr(), type, reserved);
              })
      .Method("ReleaseConnection",
              [](IExternalConnection& o, uint32_t type, uint32_t reserved, bool lastCloses) -> uint32_t {
                auto* f = reinterpret_cast<decltype(IExternalConnectionMethods::ReleaseConnection)>(o.VTable(5));
                return f == nullptr ? 0 : f(o.InterfacePtr(), type, reserved, lastCloses ? TRUE : FALSE);
              })
      .Method(
          "_IExternalConnectionAddConnectionInterface",
          [](IExternalConnection& o, uint32_t type, uint32_t reserved) {
            // The hidden methods call the entry points directly, without going through the table.
            return IExternalConnectionAddConnectionEntry(o.InterfacePtr(), type, reserved);
          },
          host::Visibility::Hidden)
      .Method(
          "_IExternalConnectionReleaseConnectionInterface",
          [](IExternalConnection& o, uint32_t type, uint32_t reserved, bool lastCloses) {
            return IExternalConnectionReleaseConnectionEntry(o.InterfacePtr(), type, reserved, lastCloses);
          },
          host::Visibility::Hidden);
}

}  // namespace kordal
