// The example local server: the `Greeter` host class, its COM-object class, the component's
// start-up and the message loop.
#include "local_server.h"

#include <string>

#include <host/host.h>
#include <kordal/inproc_server.h>
#include <windows.h>

namespace localserver {
namespace {

class Greeter : public host::Object {
 public:
  std::string cName = "world";
};

// Allocated once and never deleted, so the value survives static destruction; the factory passed
// at 695 reads it, and RunLocalServer sets and later clears it.
host::Usual& Component() {
  static host::Usual* component = new host::Usual;
  return *component;
}

void DeclareClasses() {
  // The static initializer runs the declarations only on the first call, so running the server
  // again in one process does not declare the classes twice.
  static bool done = [] {
    host::ClassDef<Greeter>("Greeter").Field("Name", &Greeter::cName).Method("Greet", [](Greeter& g) {
      return "Hello, " + g.cName;
    });
    kordal::KordalDeclareCOMObjectClass("GreeterCOMObject", "Greeter", "", [] { return Component(); });
    return true;
  }();
  (void)done;
}

}  // namespace

int RunLocalServer(int threadingModel, const std::function<void()>& started, bool cleanUp) {
  DeclareClasses();
  if (FAILED(kordal::KordalInitialize(threadingModel))) return 2;
  host::Usual component = host::CreateInstance("COMComponent", host::Usual(), host::Usual());
  // Set before StartUp, so any object the factory makes gets the live component rather than nil.
  Component() = component;
  host::Usual clsid = host::CreateInstance("CLSID", std::string(kGreeterClsid));
  host::Usual def = host::CreateInstance("COMObjectDef", host::Sym("GreeterCOMObject"), clsid);
  host::Send(component, "AddCOMObjectDef", def);
  const host::Usual hr = host::Send(component, "StartUp");
  // Start-up succeeds only when StartUp returns the number zero; anything else returns 3.
  if (!hr.IsNumeric() || hr.ToInt64() != 0) return 3;
  if (started) started();
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  Component() = host::Usual();
  if (cleanUp) kordal::KordalLibCleanUp();
  kordal::KordalQuit();
  return 0;
}

}  // namespace localserver
