// IUnknown and IClassFactory, the two interfaces every COM object and server starts from.
// Interfaces are abstract structs of pure virtual functions without a virtual destructor:
// on this compiler that is exactly the COM binary layout (a pointer to a table of function
// pointers, IUnknown's three entries first).
#pragma once

#include "guiddef.h"
#include "winerror.h"

#ifdef __cplusplus

#define STDMETHOD(name) virtual HRESULT name
#define STDMETHOD_(type, name) virtual type name
#define STDMETHODIMP HRESULT
#define STDMETHODIMP_(type) type
#define PURE = 0

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};
typedef IUnknown* LPUNKNOWN;

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
  virtual HRESULT LockServer(BOOL fLock) = 0;
};
typedef IClassFactory* LPCLASSFACTORY;

#endif

#include "kpguids.h"
