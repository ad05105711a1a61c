// Uses the installed headers and libraries: enters a COM apartment, asks for an unknown ProgID
// (CO_E_CLASSSTRING, as documented) and round-trips a BSTR. Prints "consumer ok" when all did.
#include <cstdio>

#include "host/host.h"
#include "kordal/export.h"
#include "objbase.h"
#include "oleauto.h"

int main() {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  BSTR text = SysAllocString(u"installed");
  const bool textOk = text && SysStringLen(text) == 9;
  SysFreeString(text);
  CLSID clsid;
  const bool unknownProgId = CLSIDFromProgID(u"No.Such.Class", &clsid) == CO_E_CLASSSTRING;
  CoUninitialize();
  if (!textOk || !unknownProgId) return 1;
  std::puts("consumer ok");
  return 0;
}
