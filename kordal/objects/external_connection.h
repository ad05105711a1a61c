// `IExternalConnection`: the interface every COM object implements last; it forwards connection
// counts to the COM object's `Owner` (normally the server component) through the owner's host
// methods `AddExternalConnection` and `ReleaseExternalConnection`, and calls the owner's
// `ShutDown` when the last connection closes and the caller asked for that.
#pragma once

#include <host/usual.h>
#include <objbase.h>

#include "kordal/objects/com_interface.h"

namespace kordal {

class IExternalConnection : public IUnknown_ {
 public:
  // The constructor `Init`: pointer, owner, COM object class symbol (server side: must name a
  // class derived from COMObject, else E_FAIL is raised).
  bool Init(const host::Usual& x, const host::Usual& owner, const host::Usual& cls);
  const void* MethodTable() const noexcept override;

  host::Symbol COMObjectNameSym;
};

DWORD IExternalConnectionAddConnectionEntry(void* p, DWORD type, DWORD reserved);
DWORD IExternalConnectionReleaseConnectionEntry(void* p, DWORD type, DWORD reserved, BOOL lastCloses);
extern const IExternalConnectionMethods kIExternalConnectionMethods;

}  // namespace kordal
