// CSocket, CMailAbstract and CSmtp as host classes, and the library's Windows Sockets start
// with its clean-up at unload.
#include "host/builder.h"
#include "host/memory.h"
#include "host/process.h"
#include "transfer/host_binding.h"
#include "transfer/line_socket.h"
#include "transfer/smtp_session.h"

namespace qel {

namespace {

// Numeric host values are truncated to int. Any other value, such as an omitted argument, gives
// the fallback.
int TypeOr(const host::Usual& v, int fallback) { return v.IsNumeric() ? static_cast<int>(v.ToInt64()) : fallback; }

host::Register gSessionClasses([] {
  // The unload clean-up is registered only after a successful start, so a failed start is never
  // paired with a stop.
  if (StartWindowsSockets()) host::AtUnload(StopWindowsSockets);
  CSmtp::CollectHook() = [] { host::CollectForced(); };

  host::ClassDef<CSocket> s("CSocket");
  // A missing or non-numeric socket type gives kStreamType.
  s.Init([](CSocket& o, const host::Usual& type) { o.Init(TypeOr(type, CSocket::kStreamType)); })
      .Method("__Start", &CSocket::Start, host::Visibility::Hidden)
      .Method("Connect", [](CSocket& o, const std::string& host, int32_t port) { return o.Connect(host, port); })
      .Method("Close", &CSocket::Close)
      .Method("Disconnect", &CSocket::Disconnect)
      .Method("SendLine", &CSocket::SendLine)
      .Method("SendRaw",
              [](CSocket& o, const std::string& data, const host::Usual& len) {
                // The length is optional and is capped at the string's size, so "abcd" with 10
                // sends 4 bytes. A negative length becomes a huge size_t and is capped the same
                // way.
                std::size_t n = len.IsNumeric() ? static_cast<std::size_t>(len.ToInt64()) : data.size();
                if (n > data.size()) n = data.size();
                return o.SendRaw(data.data(), n);
              })
      .Method("GetLine", [](CSocket& o) { return o.GetLine(); })
      .Method("__SetOptions", &CSocket::SetOptions, host::Visibility::Hidden)
      .Method("Axit", &CSocket::Axit)
      .Property(
          "Error", [](CSocket& o) { return o.Error(); },
          [](CSocket& o, uint32_t e) {
            // The setter returns the value it was given, not one read back from the socket.
            o.SetError(e);
            return e;
          })
      .Access("ErrorMsg", [](CSocket& o) { return o.ErrorMsg(); })
      .Property(
          "TimeOut", [](CSocket& o) { return o.TimeOut(); },
          [](CSocket& o, uint32_t ms) {
            // As with Error, the value given is returned, whatever SetTimeOut makes of it.
            o.SetTimeOut(ms);
            return ms;
          })
      .Property(
          "TimeOutRetries", [](CSocket& o) { return o.TimeOutRetries(); },
          [](CSocket& o, uint32_t n) {
            o.SetTimeOutRetries(n);
            return n;
          })
      .Access("Status", [](CSocket& o) { return o.Status(); })
      .Access("RcvBufSize", [](CSocket& o) { return o.RcvBufSize(); })
      .Access("SndBufSize", [](CSocket& o) { return o.SndBufSize(); });

  host::ClassDef<CMailAbstract> a("CMailAbstract");
  a.Method("Open", &CMailAbstract::Open)
      .Method("Close", &CMailAbstract::Close)
      .Method("SendRemote",
              [](CMailAbstract& o, const host::Usual& line) {
                // A non-string argument returns false and sends nothing; the && stops before
                // SendRemote is reached.
                return line.IsString() && o.SendRemote(std::string(line.GetString()));
              })
      .Method(
          "__SendLine",
          [](CMailAbstract& o, const host::Usual& line) {
            // Same guard as SendRemote, around the unchecked send.
            return line.IsString() && o.SendLineUnchecked(std::string(line.GetString()));
          },
          host::Visibility::Hidden)
      .Method("SendRaw", [](CMailAbstract& o, const std::string& data) { return o.SendRaw(data.data(), data.size()); })
      .Method("Axit", &CMailAbstract::Axit)
      .Property(
          "RemoteHost", [](CMailAbstract& o) { return o.RemoteHost; },
          [](CMailAbstract& o, const std::string& h) {
            // Returns RemoteHost as SetRemoteHost stored it, which need not equal h.
            o.SetRemoteHost(h);
            return o.RemoteHost;
          })
      .Property(
          "RemotePort", [](CMailAbstract& o) { return int32_t(o.RemotePort); },
          [](CMailAbstract& o, uint16_t p) {
            // The port is taken as uint16_t and widened to int32_t for the host on both read and
            // write.
            o.RemotePort = p;
            return int32_t(p);
          })
      .Access("DomainName", [](CMailAbstract& o) { return o.DomainName; })
      .Access("ReplyString", [](CMailAbstract& o) { return o.ReplyString; })
      .Access("ReplyCode", [](CMailAbstract& o) { return o.ReplyCode; })
      .Property("Error", &CMailAbstract::Error)
      .Field("oSocket", &CMailAbstract::socket_, host::Visibility::Hidden);

  host::ClassDef<CSmtp> m("CSmtp", "CMailAbstract");
  m.Init([](CSmtp& o, host::Ref<CEmail> email, const std::string& server, const host::Usual& port) {
     // The port is optional; a missing or non-numeric value gives kDefaultSmtpPort.
     o.Setup(std::move(email), server, TypeOr(port, kDefaultSmtpPort));
   })
      .Method("SendMail", &CSmtp::SendMail)
      .Method("Connect",
              [](CSmtp& o, const host::Usual& server, const host::Usual& port) {
                // Both arguments are optional: a non-string server keeps RemoteHost and a
                // non-numeric port keeps RemotePort, both read before Connect runs.
                return o.Connect(server.IsString() ? std::string(server.GetString()) : o.RemoteHost,
                                 TypeOr(port, o.RemotePort));
              })
      .Method("SendHeaderInfo", &CSmtp::SendHeaderInfo)
      .Method("__StartData", &CSmtp::StartData, host::Visibility::Hidden)
      .Method("Disconnect", &CSmtp::Disconnect)
      .Method("__StopSending", &CSmtp::StopSending, host::Visibility::Hidden)
      .Method("CheckReply", &CSmtp::CheckReply)
      .Method("RecvRemote", &CSmtp::RecvRemote)
      .Field("Email", &CSmtp::Email)
      .Access("ErrorText", [](CSmtp& o) { return o.ErrorText; });
});

}  // namespace

}  // namespace qel
