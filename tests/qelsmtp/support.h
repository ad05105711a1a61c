// Fixtures shared by the mail tests: a temporary directory per test process (which also
// holds the process's own registry file and the component's working directory), files,
// the Python peers (a real aiosmtpd server, scripted misbehaving peers, the email parser)
// and the host objects.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "host/host.h"

namespace qeltest {

// The test process's own directory; QELSMTP_DIR and KORDAL_REGISTRY point into it.
const std::string& ProcessDir();
// A new empty directory below ProcessDir().
std::string NewDir(const std::string& name);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);
bool WaitForFile(const std::string& path, std::chrono::milliseconds limit);
std::vector<std::string> Lines(const std::string& text);  // split at CR LF (or LF)

// Runs a command through the shell; its standard output goes to the returned text.
std::string RunCapture(const std::string& command, int* exitCode = nullptr);
std::string Python();
std::string PeerScript(const std::string& name);
std::string Quote(const std::string& s);

// Debian's aiosmtpd on a free loopback port; messages land in files the test reads.
class SmtpSink {
 public:
  // extraArgs are further options of smtp_sink.py (TLS mode, certificate, AUTH, ...).
  explicit SmtpSink(const std::string& extraArgs = "");
  ~SmtpSink();
  int Port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits until n messages arrived (or the limit passed); returns how many did.
  int WaitForMessages(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::string Message(int i) const;   // the content as received
  std::string Envelope(int i) const;  // "MAIL FROM:x\nRCPT TO:y\n..."
  std::string MessagePath(int i) const;

 private:
  std::string dir_;
  int port_ = 0;
};

// One connection served by scripted_peer.py with the named behaviour.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(const std::string& scenario);
  ~ScriptedPeer();
  int Port() const { return port_; }
  // Every byte the client sent, once the peer has finished.
  std::string Received(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::string dir_;
  std::string record_;
  int port_ = 0;
};

// What parse_mail.py reports for a message file.
std::string ParseWithPython(const std::string& messagePath, const std::vector<std::string>& expects = {});

host::Usual NewMailObject();

// A test CA and a server certificate it signed for the name "localhost" (no address), made
// once per test process with the openssl program.
struct TestCertificates {
  std::string caFile, certFile, keyFile;
  bool ok = false;
};
const TestCertificates& Certificates();

// Sets an environment variable for the life of the guard (nullptr: removes it).
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value);
  ~EnvGuard();

 private:
  std::string name_, saved_;
  bool had_ = false;
};

}  // namespace qeltest
