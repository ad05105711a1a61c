// mail-demo: loads the mail library, sends one message with an attachment through the qelSMTP
// host object, found and driven by name only (as the automation server will drive it), then
// prints the result and the lines the object wrote to the day's log.
//   mail-demo HOST:PORT ATTACHMENT
// The log goes to the component's working directory (QELSMTP_DIR, else the program's own).
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <winbase.h>

#include "host/host.h"

namespace {

// The library declares its classes to the runtime when it is loaded; it lives in ../lib
// beside the program's bin directory.
bool LoadMailLibrary() {
  char self[4096] = {};
  const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  std::string dir(self, n < sizeof self ? n : 0);
  dir = dir.substr(0, dir.rfind('/') + 1);
  for (const std::string& candidate :
       {dir + "../lib/libqelsmtp.so", dir + "libqelsmtp.so", std::string("libqelsmtp.so")})
    if (LoadLibraryA(candidate.c_str())) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: mail-demo HOST:PORT ATTACHMENT\n";
    return 2;
  }
  if (!LoadMailLibrary()) {
    std::cerr << "mail-demo: libqelsmtp.so could not be loaded\n";
    return 1;
  }
  int result = 0;
  const bool completed = host::Boundary([&] {
    host::Usual mail = host::CreateInstance("qelSMTP");
    if (mail.IsNil()) {
      std::cerr << "mail-demo: the class qelSMTP is not available\n";
      return;
    }
    host::Send(mail, "debugme", "DEMO");
    host::IVarPut(mail, "toAddress", "Bob Receiver <bob@example.test>;carol@example.test");
    host::IVarPut(mail, "ccaddress", "copy@example.test");
    host::IVarPut(mail, "bccaddress", "blind@example.test");
    host::IVarPut(mail, "FromAddress", "demo@example.test");
    host::IVarPut(mail, "FromName", "qelSMTP demo");
    host::IVarPut(mail, "subject", "Hello from qelSMTP");
    host::IVarPut(mail, "TextBody", "This message was composed and submitted by qelSMTP.\r\nThe attachment follows.");
    host::IVarPut(mail, "HTMLBody", "<p>This message was composed and submitted by <b>qelSMTP</b>.</p>");
    host::IVarPut(mail, "mailHost", argv[1]);
    host::Send(mail, "AddAttachment", argv[2]);
    result = host::Send(mail, "sendmail", "mail-demo").GetLong();

    std::cout << "sendmail returned " << result
              << (result == 1   ? " (submitted)"
                  : result == 0 ? " (failed)"
                                : " (empty)")
              << "\n\nLog lines:\n";
    const host::Usual log = host::IVarGetSelf(mail, host::Sym("oLog"));
    const std::string path(host::IVarGet(log, "FName").GetString());
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::cout << "  (" << path << ")\n";
    std::string line;
    while (std::getline(text, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::cout << "  " << line << "\n";
    }
  });
  if (!completed) {
    std::cerr << "mail-demo: an error ended the demo\n";
    return 1;
  }
  return result == 1 ? 0 : 1;
}
