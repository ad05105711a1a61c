// The SMTP session and the line socket against peers on loopback: Debian's aiosmtpd as the
// real server, and scripted peers for the misbehaviour a real server won't show on demand.
// Every case must end with its result and Error within the socket's time bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <winsock.h>

#include "component/mail_object.h"
#include "sample_mails.h"
#include "support.h"
#include "host/date.h"
#include "transfer/base64.h"
#include "transfer/line_socket.h"
#include "transfer/smtp_session.h"

using namespace qeltest;
using Clock = std::chrono::steady_clock;

namespace {

// Short time-outs keep the suite fast: a reply has 200 ms x 5 = 1 s to arrive.
constexpr DWORD kTestTimeOut = 200;
constexpr DWORD kTestRetries = 5;

// Composes a fresh ScriptedSample for each send, so no case sends a message another case has
// already sent.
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

// Each scenario names a scripted peer, and the table holds the expected result, Error and an upper
// bound on the time; silent (2.5 s) and never_accept (1.5 s) leave little room over the 1 s a
// reply may take, so waiting longer than that budget fails them.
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
    // A fresh peer for each case; a port of 0 means it did not start, and ASSERT then ends the
    // whole test.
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
  // Copied before sending so the last check can show that sending leaves cRaw as it was composed.
  const std::string composed = email->cRaw;
  ASSERT_TRUE(SendTo(peer.Port(), email).ok);
  const std::string wire = peer.Received();
  // rfind at position 0 only tests whether the wire starts with HELO.
  EXPECT_EQ(wire.rfind("HELO ", 0), 0u) << wire;
  // The trailing blanks of the sample's sender are gone from MAIL FROM, and the Bcc address gets
  // its own RCPT TO after the To address.
  EXPECT_NE(wire.find("\r\nMAIL FROM:<ann@example.test>\r\nRCPT TO:<bob@example.test>\r\n"
                      "RCPT TO:<hidden@example.test>\r\nDATA\r\n"),
            std::string::npos)
      << wire;
  // The Bcc recipient travels only in the envelope, never as a header.
  EXPECT_EQ(wire.find("Bcc:"), std::string::npos);
  // Dot transparency in the data: ".hidden" gains a dot, the bare LF becomes CRLF, the lone dot
  // becomes "..", and the line that looks like MAIL FROM stays text inside DATA, followed by the
  // one terminating dot and QUIT.
  EXPECT_NE(wire.find("\r\nfirst line\r\n..hidden dot line\r\nbare lf\r\n..\r\nMAIL FROM:<smuggled@example.test>"
                      "\r\n.\r\nQUIT\r\n"),
            std::string::npos)
      << wire;
  EXPECT_EQ(email->cRaw, composed);  // the composed text itself is not changed
}

TEST(LineSocket, NamesDottedHostsAndFailures) {
  auto s = host::New<qel::CSocket>(SOCK_STREAM);
  ASSERT_EQ(s->Status(), qel::CSocket::kOpen);
  // A .invalid name never resolves, so Connect fails, the status turns kFailed and a nonzero Error
  // is kept; Close still succeeds afterwards.
  EXPECT_FALSE(s->Connect("no-such-host.invalid", 25));
  EXPECT_EQ(s->Status(), qel::CSocket::kFailed);
  EXPECT_NE(s->Error(), 0u);
  EXPECT_TRUE(s->Close());
  EXPECT_EQ(s->Status(), qel::CSocket::kClosed);

  // The host string is split at the colon into RemoteHost and RemotePort.
  auto m = host::New<qel::CSmtp>(host::New<qel::CEmail>(), "127.0.0.1:2600");
  EXPECT_EQ(m->RemoteHost, "127.0.0.1");
  EXPECT_EQ(m->RemotePort, 2600);
  // Without a colon the port defaults to 25, and localhost is given as 127.0.0.1.
  auto n = host::New<qel::CSmtp>(host::New<qel::CEmail>(), "localhost");
  EXPECT_EQ(n->RemoteHost, "127.0.0.1");
  EXPECT_EQ(n->RemotePort, 25);
}

TEST(LineSocket, RefusedConnectionFailsAtOnceWithTheSocketsCode) {
  // A port that was free a moment ago and has no listener.
  ScriptedPeer peer("normal");
  const int port = peer.Port();
  // The first send uses up the peer's single connection, and Received collects what it got.
  SendTo(port, SampleEmail());  // the peer serves one connection and ends
  peer.Received();
  // Sending again to the same port must fail with the refusal code itself, not a time-out.
  const Outcome o = SendTo(port, SampleEmail());
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, static_cast<DWORD>(WSAECONNREFUSED));
  // Retrying would take ten waits of half a second; half of that leaves room for a busy machine.
  EXPECT_LT(o.seconds, 2.5);
}

TEST(RealServer, MessageWithEveryPartArrivesOnceWithTheRightEnvelope) {
  SmtpSink sink;
  ASSERT_NE(sink.Port(), 0);
  const std::string dir = NewDir("real");
  WriteFile(dir + "/notes.txt", "plain notes\n");
  // 70000 bytes, less than one piece, so the file is written in a single pass.
  WritePatternFile(dir + "/blob.bin", 70000);

  host::Usual mail = NewMailObject();
  // logSMTP and debugme make the object write to the daily log under the prefix REAL, which the
  // last checks read.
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
  // sendmail returns 1 when the message was submitted.
  EXPECT_EQ(host::Send(mail, "sendmail", "real test").GetLong(), 1);

  ASSERT_EQ(sink.WaitForMessages(1), 1);
  // Waiting 300 ms for a second message and still seeing one shows the message arrived once.
  EXPECT_EQ(sink.WaitForMessages(2, std::chrono::milliseconds(300)), 1);
  // Recipients come in the order To, Cc, Bcc, with display names dropped from the envelope.
  EXPECT_EQ(sink.Envelope(0),
            "MAIL FROM:ann@example.test\nRCPT TO:bob@example.test\nRCPT TO:carl@example.test\n"
            "RCPT TO:cc@example.test\nRCPT TO:secret@example.test\n");
  // The stored message is parsed by a Python helper; each name=path pair lets the report compare
  // an attachment with its source file.
  const std::string report =
      ParseWithPython(sink.MessagePath(0), {"notes.txt=" + dir + "/notes.txt", "blob.bin=" + dir + "/blob.bin"});
  for (const char* want : {"type=multipart/mixed\n", "defects=0\n", "header:From=ann@example.test\n",
                           "header:To=bob@example.test,carl@example.test\n", "header:Cc=cc@example.test\n",
                           "header:Subject=Quarterly figures\n", "header:Reply-To=ann@example.test\n",
                           "part=text/plain|-|'See the attachments.\\n.\\nA dot line above.\\n'", "part=text/html|-|",
                           "attachment:notes.txt=match\n", "attachment:blob.bin=match\n"})
    EXPECT_NE(report.find(want), std::string::npos) << want << "\n" << report;
  // The Bcc address appears neither as a header nor anywhere in the stored message.
  EXPECT_EQ(report.find("header:Bcc"), std::string::npos) << report;
  EXPECT_EQ(sink.Message(0).find("secret@example.test"), std::string::npos);

  // Today's daily log holds the lines written under the REAL prefix, each ending in CRLF.
  const std::string log = ReadFile(qel::DailyLogName(host::Today()));
  for (const char* line :
       {"REAL TO Address   :Bob <bob@example.test>;carl@example.test\r\n", "REAL From Address :ann@example.test\r\n",
        "REAL Subject      :Quarterly figures\r\n", "REAL Message submitted\r\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST(RealServer, RefusalAtEndOfDataMeansNotSubmitted) {
  // The data554 peer refuses the message after its final dot.
  ScriptedPeer peer("data554");
  ASSERT_NE(peer.Port(), 0);
  host::Usual mail = NewMailObject();
  host::Send(mail, "debugme", "R554");
  host::IVarPut(mail, "toAddress", "bob@example.test");
  host::IVarPut(mail, "FromAddress", "ann@example.test");
  host::IVarPut(mail, "subject", "Refused");
  host::IVarPut(mail, "mailHost", "127.0.0.1:" + std::to_string(peer.Port()));
  // 0 from sendmail, kErrEndOfData on the session, and an error line without a submitted line in
  // the log: a refusal at the end of data counts as not sent.
  EXPECT_EQ(host::Send(mail, "sendmail").GetLong(), 0);
  auto* obj = host::ObjectAs<qel::qelSMTP>(mail);
  ASSERT_TRUE(obj && obj->oSmtp);
  EXPECT_EQ(obj->oSmtp->Error, static_cast<DWORD>(qel::kErrEndOfData));
  const std::string log = ReadFile(qel::DailyLogName(host::Today()));
  EXPECT_NE(log.find("R554 Error submitting Message\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("R554 Message submitted"), std::string::npos) << log;
}

TEST(Replies, JudgedByTheirFirstCharacterAndCommandsAreSingleLines) {
  // The session is never connected; CheckReply and SendRemote are judged on strings alone.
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
  // Replies starting with 2 or 3 are accepted and clear Error; those starting with 4 or 5 are
  // refused and set Error to the code, e.g. 452. An empty or non-numeric reply is accepted with
  // code 0 and Error untouched, and of a multi-line reply only the first line, 250-a, counts.
  for (const auto& c : cases) {
    // Set to 7 before each case so the table can show when CheckReply leaves Error as it was.
    s->Error = 7;
    s->ReplyString = c.reply;
    EXPECT_EQ(s->CheckReply(), c.accepted) << c.reply;
    EXPECT_EQ(s->Error, c.error) << c.reply;
    EXPECT_EQ(s->ReplyCode, c.code) << c.reply;
  }
  // SendRemote refuses a command that holds two lines, lacks its CRLF or carries a bare LF, and
  // sets WSAEINVAL.
  for (const char* bad : {"MAIL FROM:<a@x.test>\r\nRCPT TO:<b@x.test>\r\n", "NOOP", "RCPT TO:<a\n@x.test>\r\n"}) {
    EXPECT_FALSE(s->SendRemote(bad)) << bad;
    EXPECT_EQ(s->Error, static_cast<DWORD>(WSAEINVAL)) << bad;
  }
}

// ---- TLS, AUTH and 8-bit content against real aiosmtpd servers -------------------------

namespace {

// Options for the sink: its mode plus the test certificate and key paths, each quoted.
std::string SinkTlsArgs(const std::string& mode) {
  const TestCertificates& c = Certificates();
  return "--mode " + mode + " --cert " + Quote(c.certFile) + " --key " + Quote(c.keyFile);
}

// A mail object with a short message for host, logging under the prefix "TLS".
host::Usual MailTo(const std::string& host) {
  // NewMailObject gives a fresh mail object; the prefix TLS marks its lines in the daily log.
  host::Usual mail = NewMailObject();
  host::Send(mail, "debugme", "TLS");
  host::IVarPut(mail, "toAddress", "bob@example.test");
  host::IVarPut(mail, "FromAddress", "ann@example.test");
  host::IVarPut(mail, "subject", "Over TLS");
  host::IVarPut(mail, "TextBody", "Secret plans.");
  host::IVarPut(mail, "mailHost", host);
  return mail;
}

// Expects the object to hold its session, as sendmail leaves it in the refusal test above.
const qel::CSmtp& Session(const host::Usual& mail) { return *host::ObjectAs<qel::qelSMTP>(mail)->oSmtp; }

// Read again on each call, so a caller can compare the log before and after a send.
std::string Log() { return ReadFile(qel::DailyLogName(host::Today())); }

}  // namespace

TEST(Tls, MessagesArriveOverStartTlsImplicitTlsAndAuth) {
  ASSERT_TRUE(Certificates().ok);
  // Points SSL_CERT_FILE at the test CA so the sink's certificate verifies.
  EnvGuard trust("SSL_CERT_FILE", Certificates().caFile.c_str());
  struct Case {
    const char* what;
    std::string sinkArgs, security, user;
    bool portProperty;  // the port goes in mailPort instead of mailHost
    std::string tls, auth;
  } cases[] = {
      {"STARTTLS required by the server", SinkTlsArgs("starttls"), "starttls", "", false, "TLS:yes", "AUTH:-"},
      {"implicit TLS, port in mailPort", SinkTlsArgs("tls"), "tls", "", true, "TLS:yes", "AUTH:-"},
      {"STARTTLS and AUTH PLAIN", SinkTlsArgs("starttls") + " --auth-user ann --auth-password 'pw one'", "starttls",
       "ann", false, "TLS:yes", "AUTH:ann"},
      {"STARTTLS and AUTH LOGIN (no PLAIN offered)",
       SinkTlsArgs("starttls") + " --auth-user ann --auth-password 'pw one' --auth-exclude PLAIN", "starttls", "ann",
       false, "TLS:yes", "AUTH:ann"},
      {"implicit TLS and AUTH", SinkTlsArgs("tls") + " --auth-user ann --auth-password 'pw one'", "tls", "ann", false,
       "TLS:yes", "AUTH:ann"},
      {"AUTH without TLS to a loopback address", "--auth-user ann --auth-password 'pw one'", "none", "ann", false,
       "TLS:no", "AUTH:ann"},
  };
  // Each case starts its own sink with the given options and sends one message; the sink's
  // envelope reports whether TLS was used and who logged in, as TLS:yes or TLS:no and AUTH:ann or
  // AUTH:-.
  for (const auto& c : cases) {
    SmtpSink sink(c.sinkArgs);
    ASSERT_NE(sink.Port(), 0) << c.what;
    // With portProperty the host carries no port and mailPort supplies it.
    host::Usual mail = MailTo(c.portProperty ? "localhost" : "localhost:" + std::to_string(sink.Port()));
    if (c.portProperty) host::IVarPut(mail, "mailPort", sink.Port());
    host::IVarPut(mail, "Security", c.security);
    // Credentials are set only for cases with a user; the last case sends them with Security none
    // over plain TCP to a loopback address.
    if (!c.user.empty()) {
      host::IVarPut(mail, "UserName", c.user);
      host::IVarPut(mail, "Password", "pw one");
    }
    EXPECT_EQ(host::Send(mail, "sendmail").GetLong(), 1) << c.what << ": " << Session(mail).ErrorText;
    ASSERT_EQ(sink.WaitForMessages(1), 1) << c.what;
    const std::string env = sink.Envelope(0);
    EXPECT_NE(env.find(c.tls + "\n"), std::string::npos) << c.what << "\n" << env;
    EXPECT_NE(env.find(c.auth + "\n"), std::string::npos) << c.what << "\n" << env;
    EXPECT_NE(sink.Message(0).find("Secret plans."), std::string::npos) << c.what;
  }
}

TEST(Tls, WrongPasswordFailsAndTheSecretIsNowhere) {
  ASSERT_TRUE(Certificates().ok);
  EnvGuard trust("SSL_CERT_FILE", Certificates().caFile.c_str());
  const std::string secret = "Wr0ng-S3cret-xyzzy";
  // Once with both methods offered and once without PLAIN, so both AUTH PLAIN and AUTH LOGIN meet
  // the wrong password.
  for (const char* exclude : {"", " --auth-exclude PLAIN"}) {
    SmtpSink sink(SinkTlsArgs("starttls") + " --auth-user ann --auth-password right" + exclude);
    ASSERT_NE(sink.Port(), 0);
    host::Usual mail = MailTo("localhost:" + std::to_string(sink.Port()));
    host::IVarPut(mail, "Security", "starttls");
    host::IVarPut(mail, "UserName", "ann");
    host::IVarPut(mail, "Password", secret);
    // The Password property reads back empty once it has been set.
    EXPECT_EQ(std::string(host::IVarGet(mail, "Password").GetString()), "");
    EXPECT_EQ(host::Send(mail, "sendmail").GetLong(), 0) << exclude;
    EXPECT_EQ(Session(mail).Error, static_cast<DWORD>(qel::kErrAuth)) << exclude;
    EXPECT_NE(Session(mail).ErrorText.find("Authentication refused: 535"), std::string::npos)
        << Session(mail).ErrorText;
    // No message may reach the sink after the refused login.
    EXPECT_EQ(sink.WaitForMessages(1, std::chrono::milliseconds(300)), 0);
    const std::string log = Log();
    EXPECT_NE(log.find("TLS SMTP error   :219 Authentication refused: 535"), std::string::npos) << log;
    // The secret must not appear, raw or in Base64, in the log, the error text or the last reply.
    for (const std::string& text : {log, Session(mail).ErrorText, Session(mail).ReplyString}) {
      EXPECT_EQ(text.find(secret), std::string::npos);
      EXPECT_EQ(text.find(qel::Base64Encode(secret)), std::string::npos);
    }
  }
}

TEST(Tls, NoStartTlsOfferedMeansNoCredentialsSent) {
  // This peer answers EHLO without offering STARTTLS.
  ScriptedPeer peer("ehlo_no_starttls");
  ASSERT_NE(peer.Port(), 0);
  host::Usual mail = MailTo("127.0.0.1:" + std::to_string(peer.Port()));
  host::IVarPut(mail, "Security", "starttls");
  host::IVarPut(mail, "UserName", "ann");
  host::IVarPut(mail, "Password", "never-on-the-wire");
  // With Security starttls the client stops with kErrStartTls instead of going on in plain text:
  // the wire starts with EHLO and holds no AUTH, no MAIL FROM and no encoded password.
  EXPECT_EQ(host::Send(mail, "sendmail").GetLong(), 0);
  EXPECT_EQ(Session(mail).Error, static_cast<DWORD>(qel::kErrStartTls));
  const std::string wire = peer.Received();
  EXPECT_EQ(wire.rfind("EHLO ", 0), 0u) << wire;
  EXPECT_EQ(wire.find("AUTH"), std::string::npos) << wire;
  EXPECT_EQ(wire.find("MAIL FROM"), std::string::npos) << wire;
  EXPECT_EQ(wire.find(qel::Base64Encode("never-on-the-wire")), std::string::npos) << wire;
}

TEST(Tls, UntrustedOrMisnamedCertificatesFailUnlessVerificationIsOff) {
  ASSERT_TRUE(Certificates().ok);
  struct Case {
    const char* what;
    bool trustCa;
    std::string host;  // "localhost" or "127.0.0.1"; the certificate names only localhost
    bool verify;
    int32_t result;
    DWORD error;
  } cases[] = {
      {"CA not in the store", false, "localhost", true, 0, qel::kErrTls},
      {"trusted, but the name does not match", true, "127.0.0.1", true, 0, qel::kErrTls},
      {"trusted and named", true, "localhost", true, 1, 0},
      {"not trusted, verification off", false, "localhost", false, 1, 0},
  };
  for (const auto& c : cases) {
    // Without trustCa the CA file points nowhere, and SSL_CERT_DIR points nowhere in every case,
    // so only the test CA, when given, can make the certificate trusted.
    EnvGuard trust("SSL_CERT_FILE", c.trustCa ? Certificates().caFile.c_str() : "/nonexistent/ca.pem");
    EnvGuard trustDir("SSL_CERT_DIR", "/nonexistent");
    SmtpSink sink(SinkTlsArgs("tls"));
    ASSERT_NE(sink.Port(), 0);
    host::Usual mail = MailTo(c.host + ":" + std::to_string(sink.Port()));
    host::IVarPut(mail, "Security", "tls");
    // A snapshot of the log; after the send only the added tail is checked, which relies on the
    // log only growing between the two reads.
    const std::string before = Log();
    if (!c.verify) host::IVarPut(mail, "VerifyCertificate", false);
    EXPECT_EQ(host::Send(mail, "sendmail").GetLong(), c.result) << c.what << ": " << Session(mail).ErrorText;
    EXPECT_EQ(Session(mail).Error, c.error) << c.what;
    // A message is waited for up to 5 s when one is expected, and 300 ms is enough to show that
    // none came.
    EXPECT_EQ(sink.WaitForMessages(1, std::chrono::milliseconds(c.result ? 5000 : 300)), c.result) << c.what;
    const std::string added = Log().substr(before.size());
    // The switched-off line appears exactly when VerifyCertificate was set to false.
    EXPECT_EQ(added.find("TLS Certificate verification switched off\r\n") != std::string::npos, !c.verify)
        << c.what << "\n"
        << added;
  }
}

// 8-bit text goes as it is where the server says 8BITMIME, as quoted-printable elsewhere.
TEST(EightBit, BodyGoesAs8BitOrQuotedPrintableAsTheServerAllows) {
  // UTF-8 text with three non-ASCII characters of two bytes each.
  const std::string body =
      "Gr\xc3\xbc\xc3\x9f"
      "e aus K\xc3\xb6ln";
  {
    // --record-options makes the sink put the MAIL options into its envelope; this sink allows
    // 8BITMIME, so the body goes as 8bit and unchanged.
    SmtpSink sink("--record-options");
    ASSERT_NE(sink.Port(), 0);
    host::Usual mail = MailTo(sink.HostPort());
    host::IVarPut(mail, "Charset", "utf-8");
    host::IVarPut(mail, "TextBody", body);
    EXPECT_EQ(host::Send(mail, "sendmail").GetLong(), 1);
    ASSERT_EQ(sink.WaitForMessages(1), 1);
    EXPECT_NE(sink.Envelope(0).find("MAIL OPTIONS:BODY=8BITMIME\n"), std::string::npos) << sink.Envelope(0);
    EXPECT_NE(sink.Message(0).find("Content-Transfer-Encoding: 8bit\r\n\r\n" + body), std::string::npos);
  }
  struct Case {
    const char* scenario;
    const char* greeting;  // the client's first commands
  } cases[] = {
      {"ehlo_7bit", "EHLO "}, {"normal", "EHLO "},  // refuses EHLO: the client falls back to HELO
  };
  // Neither scripted peer allows 8-bit: ehlo_7bit answers EHLO without 8BITMIME, and normal
  // refuses EHLO, so HELO follows.
  for (const auto& c : cases) {
    ScriptedPeer peer(c.scenario);
    ASSERT_NE(peer.Port(), 0);
    host::Usual mail = MailTo("127.0.0.1:" + std::to_string(peer.Port()));
    host::IVarPut(mail, "Charset", "utf-8");
    host::IVarPut(mail, "TextBody", body);
    EXPECT_EQ(host::Send(mail, "sendmail").GetLong(), 1) << c.scenario;
    const std::string wire = peer.Received();
    EXPECT_EQ(wire.rfind(c.greeting, 0), 0u) << wire;
    if (std::string(c.scenario) == "normal") EXPECT_NE(wire.find("\r\nHELO "), std::string::npos) << wire;
    EXPECT_EQ(wire.find("BODY=8BITMIME"), std::string::npos) << c.scenario;
    // Each non-ASCII byte becomes =XX in quoted-printable, so the bytes \xc3\xbc give =C3=BC.
    EXPECT_NE(wire.find("Content-Transfer-Encoding: quoted-printable\r\n\r\nGr=C3=BC=C3=9Fe aus K=C3=B6ln"),
              std::string::npos)
        << c.scenario << "\n"
        << wire;
    // Every byte on the wire stays below 128.
    for (unsigned char ch : wire) EXPECT_LT(ch, 128u) << c.scenario;
  }
}

TEST(EightBit, A5000OctetLineArrivesIntact) {
  SmtpSink sink;
  ASSERT_NE(sink.Port(), 0);
  std::string line;
  // 500 x 10 = 5000 octets, far over the 998 that SMTP allows on a line, so the text must be
  // encoded on the way and put back together by the parser.
  for (int i = 0; i < 500; ++i) line += "0123456789";
  host::Usual mail = MailTo(sink.HostPort());
  host::IVarPut(mail, "TextBody", "before\r\n" + line + "\r\nafter");
  EXPECT_EQ(host::Send(mail, "sendmail").GetLong(), 1);
  ASSERT_EQ(sink.WaitForMessages(1), 1);
  const std::string report = ParseWithPython(sink.MessagePath(0));
  // The parsed part must hold the whole line between before and after, with line ends as \n.
  EXPECT_NE(report.find("part=text/plain|-|'before\\n" + line + "\\nafter"), std::string::npos) << report;
  EXPECT_NE(sink.Message(0).find("Content-Transfer-Encoding: quoted-printable"), std::string::npos);
}

// With every new property at its default the session is the one the component always had:
// the same HELO dialog and the same bytes, the new Message-ID line apart.
TEST(Defaults, WireBytesAreUnchangedApartFromTheMessageId) {
  ScriptedPeer peer("normal");
  ASSERT_NE(peer.Port(), 0);
  // TZ UTC and a fixed clock make the Date header predictable: 9*3600 + 5*60 + 7 = 32707 seconds
  // into the day shows as 09:05:07 +0000.
  EnvGuard tz("TZ", "UTC");
  host::SetClock(host::MakeDate(2026, 12, 5), 9 * 3600 + 5 * 60 + 7);
  host::Usual mail = NewMailObject();
  host::IVarPut(mail, "toAddress", "Bob <bob@example.test>;carl@example.test");
  host::IVarPut(mail, "bccaddress", "hidden@example.test");
  host::IVarPut(mail, "FromAddress", "ann@example.test");
  host::IVarPut(mail, "FromName", "Ann");
  host::IVarPut(mail, "subject", "Plain");
  host::IVarPut(mail, "TextBody", "Text.\r\n.dot");
  host::IVarPut(mail, "HTMLBody", "<p>HTML</p>");
  host::IVarPut(mail, "mailHost", "127.0.0.1:" + std::to_string(peer.Port()));
  const int32_t result = host::Send(mail, "sendmail").GetLong();
  // Reset straight after the send so the fixed clock does not outlive the call, even when an
  // expectation below fails.
  host::ResetClock();
  EXPECT_EQ(result, 1);
  std::string wire = peer.Received();
  const std::size_t id = wire.find("Message-ID: <");
  ASSERT_NE(id, std::string::npos) << wire;
  // Removes the Message-ID line with its CRLF, from the start of "Message-ID: <" up to and
  // including the next \r\n, hence the + 2.
  wire.erase(id, wire.find("\r\n", id) + 2 - id);
  // With default properties the session uses HELO, not EHLO; Bcc goes only as RCPT; the second To
  // address is folded onto a continuation line; the parts are iso-8859-1 and 7bit; and the dot
  // line is stuffed to ..dot.
  EXPECT_EQ(wire, "HELO " + Session(mail).DomainName +
                      "\r\n"
                      "MAIL FROM:<ann@example.test>\r\n"
                      "RCPT TO:<bob@example.test>\r\n"
                      "RCPT TO:<carl@example.test>\r\n"
                      "RCPT TO:<hidden@example.test>\r\n"
                      "DATA\r\n"
                      "Date: Sat, 05 Dec 2026 09:05:07 +0000\r\n"
                      "From: \"Ann\" <ann@example.test>\r\n"
                      "To: Bob <bob@example.test>,\r\n"
                      "          carl@example.test\r\n"
                      "Subject: Plain\r\n"
                      "Reply-To: ann@example.test\r\n"
                      "Mime-Version: 1.0\r\n"
                      "Content-Type: multipart/alternative;\r\n"
                      "     boundary=\"=Quen_SUB_BOUNDARY=\"\r\n"
                      "\r\n"
                      "--=Quen_SUB_BOUNDARY=\r\n"
                      "Content-Type: text/plain; charset=iso-8859-1;\r\n"
                      "Content-Transfer-Encoding: 7bit\r\n"
                      "\r\n"
                      "Text.\r\n"
                      "..dot\r\n"
                      "\r\n"
                      "--=Quen_SUB_BOUNDARY=\r\n"
                      "Content-Type: text/html; charset=iso-8859-1;\r\n"
                      "Content-Transfer-Encoding: 7bit\r\n"
                      "\r\n"
                      "<p>HTML</p>\r\n"
                      "\r\n"
                      "--=Quen_SUB_BOUNDARY=--\r\n"
                      ".\r\n"
                      "QUIT\r\n");
}
