// The SMTP session and the line socket against peers on loopback: Debian's aiosmtpd as the
// real server, and scripted peers for the misbehaviour a real server won't show on demand.
// Every case must end with its result and Error within the socket's time bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "component/mail_object.h"
#include "sample_mails.h"
#include "support.h"
#include "transfer/line_socket.h"
#include "transfer/smtp_session.h"

using namespace qeltest;
using Clock = std::chrono::steady_clock;

namespace {

// Short time-outs keep the suite fast: a reply has 200 ms x 5 = 1 s to arrive.
constexpr DWORD kTestTimeOut = 200;
constexpr DWORD kTestRetries = 5;

host::Ref<qel::CEmail> SampleEmail() { return ScriptedSample().Compose(); }

struct Outcome {
  bool ok;
  DWORD error;
  double seconds;
};

Outcome SendTo(int port, host::Ref<qel::CEmail> email) {
  auto s = host::New<qel::CSmtp>(email, "127.0.0.1:" + std::to_string(port));
  s->oSocket()->SetTimeOut(kTestTimeOut);
  s->oSocket()->SetTimeOutRetries(kTestRetries);
  const auto t0 = Clock::now();
  const bool ok = s->SendMail();
  return {ok, s->Error, std::chrono::duration<double>(Clock::now() - t0).count()};
}

}  // namespace

TEST(ScriptedPeers, EachEndsWithItsResultAndErrorInTime) {
  struct Case {
    const char* scenario;
    bool ok;
    DWORD error;
    double maxSeconds;
  } cases[] = {
      {"normal", true, 0, 5},
      {"helo502", false, qel::kErrHelo, 5},
      {"data554", false, qel::kErrEndOfData, 5},
      {"est", true, 0, 5},
      {"split", true, 0, 8},
      {"merged", true, 0, 5},
      {"silent", false, WSAETIMEDOUT, 2.5},
      {"close_mid", false, WSAECONNRESET, 5},
      {"huge", false, WSAEMSGSIZE, 5},
      {"never_accept", false, WSAETIMEDOUT, 1.5},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer(c.scenario);
    ASSERT_NE(peer.Port(), 0) << c.scenario;
    const Outcome o = SendTo(peer.Port(), SampleEmail());
    EXPECT_EQ(o.ok, c.ok) << c.scenario;
    EXPECT_EQ(o.error, c.error) << c.scenario;
    EXPECT_LT(o.seconds, c.maxSeconds) << c.scenario;
  }
}

TEST(ScriptedPeers, WireCarriesTheEnvelopeAndTheTransparentText) {
  ScriptedPeer peer("normal");
  ASSERT_NE(peer.Port(), 0);
  auto email = SampleEmail();
  const std::string composed = email->cRaw;
  ASSERT_TRUE(SendTo(peer.Port(), email).ok);
  const std::string wire = peer.Received();
  EXPECT_EQ(wire.rfind("HELO ", 0), 0u) << wire;
  EXPECT_NE(wire.find("\r\nMAIL FROM:<ann@example.test>\r\nRCPT TO:<bob@example.test>\r\n"
                      "RCPT TO:<hidden@example.test>\r\nDATA\r\n"),
            std::string::npos)
      << wire;
  EXPECT_EQ(wire.find("Bcc:"), std::string::npos);
  EXPECT_NE(wire.find("\r\nfirst line\r\n..hidden dot line\r\nbare lf\r\n..\r\nMAIL FROM:<smuggled@example.test>"
                      "\r\n.\r\nQUIT\r\n"),
            std::string::npos)
      << wire;
  EXPECT_EQ(email->cRaw, composed);  // the composed text itself is not changed
}

TEST(LineSocket, NamesDottedHostsAndFailures) {
  auto s = host::New<qel::CSocket>(SOCK_STREAM);
  ASSERT_EQ(s->Status(), qel::CSocket::kOpen);
  EXPECT_FALSE(s->Connect("no-such-host.invalid", 25));
  EXPECT_EQ(s->Status(), qel::CSocket::kFailed);
  EXPECT_NE(s->Error(), 0u);
  EXPECT_TRUE(s->Close());
  EXPECT_EQ(s->Status(), qel::CSocket::kClosed);

  auto m = host::New<qel::CSmtp>(host::New<qel::CEmail>(), "127.0.0.1:2600");
  EXPECT_EQ(m->RemoteHost, "127.0.0.1");
  EXPECT_EQ(m->RemotePort, 2600);
  auto n = host::New<qel::CSmtp>(host::New<qel::CEmail>(), "localhost");
  EXPECT_EQ(n->RemoteHost, "127.0.0.1");
  EXPECT_EQ(n->RemotePort, 25);
}

TEST(LineSocket, RefusedConnectionFailsAtOnceWithTheSocketsCode) {
  // A port that was free a moment ago and has no listener.
  ScriptedPeer peer("normal");
  const int port = peer.Port();
  SendTo(port, SampleEmail());  // the peer serves one connection and ends
  peer.Received();
  const Outcome o = SendTo(port, SampleEmail());
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, static_cast<DWORD>(WSAECONNREFUSED));
  EXPECT_LT(o.seconds, 1.0);
}

TEST(RealServer, MessageWithEveryPartArrivesOnceWithTheRightEnvelope) {
  SmtpSink sink;
  ASSERT_NE(sink.Port(), 0);
  const std::string dir = NewDir("real");
  WriteFile(dir + "/notes.txt", "plain notes\n");
  WritePatternFile(dir + "/blob.bin", 70000);

  host::Usual mail = NewMailObject();
  host::IVarPut(mail, "logSMTP", true);
  host::IVarPut(mail, "toAddress", "Bob <bob@example.test>;carl@example.test");
  host::IVarPut(mail, "ccaddress", "cc@example.test");
  host::IVarPut(mail, "bccaddress", "secret@example.test");
  host::IVarPut(mail, "FromAddress", "ann@example.test");
  host::IVarPut(mail, "FromName", "Ann Sender");
  host::IVarPut(mail, "subject", "Quarterly figures");
  host::IVarPut(mail, "TextBody", "See the attachments.\r\n.\r\nA dot line above.");
  host::IVarPut(mail, "HTMLBody", "<p>See the attachments.</p>");
  host::IVarPut(mail, "mailHost", sink.HostPort());
  host::IVarPut(mail, "attachments", dir + "/notes.txt;" + dir + "/blob.bin");
  host::Send(mail, "debugme", "REAL");
  EXPECT_EQ(host::Send(mail, "sendmail", "real test").GetLong(), 1);

  ASSERT_EQ(sink.WaitForMessages(1), 1);
  EXPECT_EQ(sink.WaitForMessages(2, std::chrono::milliseconds(300)), 1);
  EXPECT_EQ(sink.Envelope(0),
            "MAIL FROM:ann@example.test\nRCPT TO:bob@example.test\nRCPT TO:carl@example.test\n"
            "RCPT TO:cc@example.test\nRCPT TO:secret@example.test\n");
  const std::string report =
      ParseWithPython(sink.MessagePath(0), {"notes.txt=" + dir + "/notes.txt", "blob.bin=" + dir + "/blob.bin"});
  for (const char* want : {"type=multipart/mixed\n", "defects=0\n", "header:From=ann@example.test\n",
                           "header:To=bob@example.test,carl@example.test\n", "header:Cc=cc@example.test\n",
                           "header:Subject=Quarterly figures\n", "header:Reply-To=ann@example.test\n",
                           "part=text/plain|-|'See the attachments.\\n.\\nA dot line above.\\n'", "part=text/html|-|",
                           "attachment:notes.txt=match\n", "attachment:blob.bin=match\n"})
    EXPECT_NE(report.find(want), std::string::npos) << want << "\n" << report;
  EXPECT_EQ(report.find("header:Bcc"), std::string::npos) << report;
  EXPECT_EQ(sink.Message(0).find("secret@example.test"), std::string::npos);

  const std::string log = ReadFile(qel::DailyLogName(host::Today()));
  for (const char* line :
       {"REAL TO Address   :Bob <bob@example.test>;carl@example.test\r\n", "REAL From Address :ann@example.test\r\n",
        "REAL Subject      :Quarterly figures\r\n", "REAL Message submitted\r\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST(RealServer, RefusalAtEndOfDataMeansNotSubmitted) {
  ScriptedPeer peer("data554");
  ASSERT_NE(peer.Port(), 0);
  host::Usual mail = NewMailObject();
  host::Send(mail, "debugme", "R554");
  host::IVarPut(mail, "toAddress", "bob@example.test");
  host::IVarPut(mail, "FromAddress", "ann@example.test");
  host::IVarPut(mail, "subject", "Refused");
  host::IVarPut(mail, "mailHost", "127.0.0.1:" + std::to_string(peer.Port()));
  EXPECT_EQ(host::Send(mail, "sendmail").GetLong(), 0);
  auto* obj = host::ObjectAs<qel::qelSMTP>(mail);
  ASSERT_TRUE(obj && obj->oSmtp);
  EXPECT_EQ(obj->oSmtp->Error, static_cast<DWORD>(qel::kErrEndOfData));
  const std::string log = ReadFile(qel::DailyLogName(host::Today()));
  EXPECT_NE(log.find("R554 Error submitting Message\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("R554 Message submitted"), std::string::npos) << log;
}

TEST(Replies, JudgedByTheirFirstCharacterAndCommandsAreSingleLines) {
  auto s = host::New<qel::CSmtp>(host::New<qel::CEmail>(), "127.0.0.1");
  struct Case {
    const char* reply;
    bool accepted;
    DWORD error;  // Error starts at 7 each time
    int32_t code;
  } cases[] = {
      {"250 ok\r\n", true, 0, 250},
      {"354 go ahead\r\n", true, 0, 354},
      {"452 too many\r\n", false, 452, 452},
      {"554 no\r\n", false, 554, 554},
      {"", true, 7, 0},
      {"(EST)\r\n", true, 7, 0},
      {"250-a\r\n550 b\r\n", true, 0, 250},
  };
  for (const auto& c : cases) {
    s->Error = 7;
    s->ReplyString = c.reply;
    EXPECT_EQ(s->CheckReply(), c.accepted) << c.reply;
    EXPECT_EQ(s->Error, c.error) << c.reply;
    EXPECT_EQ(s->ReplyCode, c.code) << c.reply;
  }
  for (const char* bad : {"MAIL FROM:<a@x.test>\r\nRCPT TO:<b@x.test>\r\n", "NOOP", "RCPT TO:<a\n@x.test>\r\n"}) {
    EXPECT_FALSE(s->SendRemote(bad)) << bad;
    EXPECT_EQ(s->Error, static_cast<DWORD>(WSAEINVAL)) << bad;
  }
}
