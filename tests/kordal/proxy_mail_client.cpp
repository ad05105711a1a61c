// Host code driving "qelSMTP.server" through the automation proxy: created by ProgID through the
// registry (KordalCreateObject), properties written and read back late-bound, an unknown member
// refused with DISP_E_MEMBERNOTFOUND, and sendmail to the SMTP server on 127.0.0.1:PORT. Links
// libkordal.so itself (the server library loads the same copy). Exit status 0 when every check
// held; proxy_mail_test.sh then checks what the SMTP server received.
//   proxy_mail_client PORT
#include <cstdio>
#include <string>

#include <host/host.h>
#include <kordal/object_creation.h>
#include <objbase.h>

namespace {

int failures = 0;

void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: proxy_mail_client PORT\n");
    return 2;
  }
  const std::string host = std::string("127.0.0.1:") + argv[1];
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  {
    host::Usual mail;
    const HRESULT hr = kordal::KordalCreateObject("qelSMTP.server", &mail);
    Check(SUCCEEDED(hr), "KordalCreateObject(\"qelSMTP.server\") answered " + std::to_string(hr));
    if (!mail.IsObject()) return 1;
    Check(host::IsInstanceOf(mail, host::Sym("IDispatch_")), "the object is a proxy");

    const struct {
      const char* name;
      std::string value;
    } props[] = {
        {"toAddress", "Bob Receiver <bob@example.test>;carol@example.test"},
        {"ccAddress", "copy@example.test"},
        {"fromAddress", "sender@example.test"},
        {"FromName", "Proxy Client"},
        {"Subject", "Sent through the Kordal proxy"},
        {"TextBody", "First line\r\nsecond line"},
        {"mailHost", host},
    };
    for (const auto& p : props) host::IVarPut(mail, p.name, p.value);
    Check(host::AsString(host::IVarGet(mail, "subject")) == "Sent through the Kordal proxy", "Subject read back");
    Check(host::AsString(host::IVarGet(mail, "MAILHOST")) == host, "mailHost read back");

    // An unknown member: the proxy raises DISP_E_MEMBERNOTFOUND through the current handler.
    int32_t unknownCode = 0;
    host::Usual old = host::ErrorBlock(host::MakeBlock([&](host::Args a) {
      if (host::ObjectAs<host::Error>(a.At(0)) != nullptr) unknownCode = host::IVarGet(a.At(0), "HRESULT").GetLong();
      return host::Usual();
    }));
    const host::Usual none = host::Send(mail, "NoSuchMember");
    host::ErrorBlock(old);
    Check(none.IsNil() && unknownCode == static_cast<int32_t>(0x80020003), "an unknown member is refused");

    const host::Usual sent = host::Send(mail, "sendmail", "proxy_mail_client");
    Check(sent.GetLong() == 1, "sendmail answered " + host::AsString(sent));
  }
  host::CollectForced();
  CoUninitialize();
  return failures == 0 ? 0 : 1;
}
