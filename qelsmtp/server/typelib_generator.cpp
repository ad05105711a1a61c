// qelsmtp_typelib OUTPUT: writes the type library of "qelSMTP.server" (its dispinterface with
// the DISPIDs the server's IDispatch hands out, and its coclass) in the platform's type library
// format. Run at build time; the file goes beside libqelsmtp.so as libqelsmtp.tlb.
#include <cstdio>

#include <objbase.h>

#include "server/server_values.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qelsmtp_typelib OUTPUT\n");
    return 2;
  }
  // Using an entry point keeps libqelsmtp.so loaded (and its classes declared) in this program.
  if (DllCanUnloadNow() != S_FALSE) return 1;
  const HRESULT hr = kordal::KordalWriteTypeLibrary(qelsmtp::QelSmtpServerValues(nullptr, nullptr), argv[1]);
  if (FAILED(hr)) {
    std::fprintf(stderr, "qelsmtp_typelib: could not write %s (0x%08X)\n", argv[1], static_cast<unsigned>(hr));
    return 1;
  }
  return 0;
}
