// The mail library as an in-process COM server: the exported threading model code, the four
// entry points COM and `kordal regsvr` call, and the server's initialisation at load. Each entry
// point hands the server's values to the shell of Kordal+, which never lets an error escape.
#include <host/builder.h>
#include <objbase.h>

#include "server/server_values.h"

// Read by DllRegisterServer for the "ThreadingModel" value: 2 registers "Apartment". The library's
// own code uses the hidden name: libkordal.so exports a `gdwThreadingModel` too, and a reference
// through the exported name could be bound to that library's variable instead of this one. The
// exported name is an alias of the same storage.
KORDAL_SERVER_PRIVATE DWORD qelsmtpThreadingModel = 0;
KORDAL_SERVER_EXPORT __attribute__((alias("qelsmtpThreadingModel"))) DWORD gdwThreadingModel;

namespace {

const kordal::KordalInprocServerValues& Values() {
  static const kordal::KordalInprocServerValues values =
      qelsmtp::QelSmtpServerValues(&qelsmtpThreadingModel, reinterpret_cast<const void*>(&Values));
  return values;
}

// At load, after the mail classes (registered by the component's own load-time steps, which
// the host runtime runs first within this library): the threading model, then the shell's
// classes and the dispinterface's entry in the interface table. Results are not used.
const host::Register gServerInit([] {
  qelsmtpThreadingModel = qelsmtp::kThreadingModelApartment;
  (void)kordal::KordalInprocServerInit(Values());
});

}  // namespace

KORDAL_SERVER_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return kordal::KordalInprocGetClassObject(Values(), rclsid, riid, ppv);
}

KORDAL_SERVER_EXPORT HRESULT DllCanUnloadNow() { return S_FALSE; }

KORDAL_SERVER_EXPORT HRESULT DllRegisterServer() { return kordal::KordalInprocRegisterServer(Values()); }

KORDAL_SERVER_EXPORT HRESULT DllUnregisterServer() { return kordal::KordalInprocUnregisterServer(Values()); }
