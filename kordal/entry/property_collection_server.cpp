// libkordal.so as the in-process server of "Kordal.PropertyCollection": the exported threading
// model code and the four entry points COM and `kordal regsvr` call, each handing the server's
// values to the in-process server shell (which never lets an error escape).
//
// Binding: libqelsmtp.so links this library and exports the same names. The library's own code
// therefore never reaches its threading model through the exported name (which the dynamic
// linker may bind to the first library in the process that defines it): it uses a hidden
// variable, and the exported `gdwThreadingModel` is an alias of that variable's storage. The
// platform finds a server's entry points with dlsym on that server's own handle, which searches
// the server before its dependencies.
#include <objbase.h>
#include <windows.h>

#include "kordal/inproc_server.h"
#include "kordal/storage/property_collection_component.h"

// The threading model code, 3 ("Neutral") from the moment the library is mapped.
KORDAL_SERVER_PRIVATE DWORD kordalPropertyCollectionThreadingModel = kordal::kThreadingModelNeutral;
KORDAL_SERVER_EXPORT __attribute__((alias("kordalPropertyCollectionThreadingModel"))) DWORD gdwThreadingModel;

namespace kordal {

const KordalInprocServerValues& PropertyCollectionServerValues() {
  static const KordalInprocServerValues values{
      kPropertyCollectionHostClass,
      kPropertyCollectionCOMObjectClass,
      nullptr,  // no dispinterface of its own: IDispatch_ only
      nullptr,
      nullptr,
      kPropertyCollectionClsid,
      kPropertyCollectionProgId,
      kPropertyCollectionVersionedProgId,
      kPropertyCollectionDescription,
      "{40FC6ED5-2438-11CF-A3DB-080036F12502}",
      nullptr,  // no type library
      0,
      0,
      &kordalPropertyCollectionThreadingModel,
      reinterpret_cast<const void*>(&PropertyCollectionServerValues),
  };
  return values;
}

// The last step of the library's set-up: the COM-object class of the component. Its result is
// not used, as for every server's initialisation.
void RegisterPropertyCollectionServer() { (void)KordalInprocServerInit(PropertyCollectionServerValues()); }

}  // namespace kordal

KORDAL_SERVER_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return kordal::KordalInprocGetClassObject(kordal::PropertyCollectionServerValues(), rclsid, riid, ppv);
}

KORDAL_SERVER_EXPORT HRESULT DllCanUnloadNow() { return S_FALSE; }

KORDAL_SERVER_EXPORT HRESULT DllRegisterServer() {
  return kordal::KordalInprocRegisterServer(kordal::PropertyCollectionServerValues());
}

KORDAL_SERVER_EXPORT HRESULT DllUnregisterServer() {
  return kordal::KordalInprocUnregisterServer(kordal::PropertyCollectionServerValues());
}
