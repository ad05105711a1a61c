// Shared fixtures of the mail tests. Every test process gets a directory of its own, so that
// tests running in parallel never share a log file, a working directory or a registry.
#include "support.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <winbase.h>

namespace fs = std::filesystem;

namespace qeltest {

namespace {

// The name joins the process id and the tick count, so parallel test processes get separate
// directories and a later process that reuses an id still gets a new name. create_directories
// throws on failure, so a test process that cannot make its directory stops at once.
std::string MakeProcessDir() {
  const fs::path base = fs::temp_directory_path() / ("qelsmtp-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                                                     std::to_string(GetTickCount64()));
  fs::create_directories(base);
  return base.string();
}

// Suffix for NewDir, shared by all names and atomic so that threads never get the same one;
// NewDir("sink") then NewDir("out") gives sink-0 and out-1.
std::atomic<int> gCounter{0};

// Waits up to 20 seconds for a peer to write its port file. A timeout gives 0, and atoi also gives
// 0 for text that is not a number, so callers see a port of 0 on either failure.
int ReadPort(const std::string& file) {
  if (!WaitForFile(file, std::chrono::seconds(20))) return 0;
  return std::atoi(ReadFile(file).c_str());
}

}  // namespace

// A function-local static, so the directory is made once on first use and its initialisation is
// thread-safe; main calls it before any test so the environment variables can point into it.
const std::string& ProcessDir() {
  static const std::string dir = MakeProcessDir();
  return dir;
}

// Nothing checks whether the path exists already; uniqueness comes only from gCounter.
std::string NewDir(const std::string& name) {
  const fs::path p = fs::path(ProcessDir()) / (name + "-" + std::to_string(gCounter++));
  fs::create_directories(p);
  return p.string();
}

// Binary mode keeps CR LF as sent. A file that cannot be opened yields an empty string rather than
// an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates any earlier content; an empty bytes argument makes an empty file, which the peer
// destructors use as a stop signal.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) { return fs::exists(path); }

// Polls every 10 ms. The existence check comes before the deadline check, so a file that is
// already there gives true even with a zero limit.
bool WaitForFile(const std::string& path, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// "a\r\nb\n" gives {"a", "b"}: a final LF adds no empty line, "a\n\nb" keeps the empty middle
// line, and empty text gives an empty vector. Only a CR directly before the LF or the end of the
// text is dropped.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) lf = text.size();
    std::size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    out.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return out;
}

// POSIX shell quoting: each embedded quote closes the string, adds an escaped quote and reopens
// it, so it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string r = "'";
  for (char c : s) {
    if (c == '\'')
      r += "'\\''";
    else
      r += c;
  }
  return r + "'";
}

// Each call gets a new directory, so concurrent calls never share an output file. Standard error
// is merged into the text. exitCode gets the raw value of std::system, which callers compare with
// 0.
std::string RunCapture(const std::string& command, int* exitCode) {
  const std::string out = NewDir("out") + "/stdout";
  const int rc = std::system((command + " > " + Quote(out) + " 2>&1").c_str());
  if (exitCode) *exitCode = rc;
  return ReadFile(out);
}

// Both paths come from macros defined when the tests are built.
std::string Python() { return QELSMTP_TEST_PYTHON; }
std::string PeerScript(const std::string& name) { return std::string(QELSMTP_TEST_PEERS) + "/" + name; }

// The trailing & runs the server in the background, so system returns at once. The port is then
// taken from the file the server writes. extraArgs is inserted unquoted, so it may hold several
// options, and the caller quotes any values in it.
SmtpSink::SmtpSink(const std::string& extraArgs) {
  dir_ = NewDir("sink");
  const std::string portFile = dir_ + "/port";
  const std::string cmd = Python() + " " + Quote(PeerScript("smtp_sink.py")) + " --port-file " + Quote(portFile) +
                          " --out-dir " + Quote(dir_) + " --max-seconds 120 " + extraArgs + " > " +
                          Quote(dir_ + "/sink.log") + " 2>&1 &";
  std::system(cmd.c_str());
  port_ = ReadPort(portFile);
}

// Only creates the stop file and does not wait for the server; --max-seconds bounds its life if
// the signal is missed.
SmtpSink::~SmtpSink() { WriteFile(dir_ + "/stop", ""); }

// Messages are numbered from 0 in the order the sink wrote them.
std::string SmtpSink::MessagePath(int i) const { return dir_ + "/msg-" + std::to_string(i) + ".eml"; }
std::string SmtpSink::Message(int i) const { return ReadFile(MessagePath(i)); }
std::string SmtpSink::Envelope(int i) const { return ReadFile(dir_ + "/msg-" + std::to_string(i) + ".env"); }

// Counts msg-0.env, msg-1.env, ... up to the first missing index. It returns as soon as at least n
// exist, so the result may exceed n, and after the limit it returns however many there are.
int SmtpSink::WaitForMessages(int n, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int have = 0;
    while (fs::exists(dir_ + "/msg-" + std::to_string(have) + ".env")) ++have;
    if (have >= n || std::chrono::steady_clock::now() > end) return have;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The scenario is used unquoted, both in the directory name and on the command line.
ScriptedPeer::ScriptedPeer(const std::string& scenario) {
  dir_ = NewDir("peer-" + scenario);
  record_ = dir_ + "/record";
  const std::string portFile = dir_ + "/port";
  const std::string cmd = Python() + " " + Quote(PeerScript("scripted_peer.py")) + " --scenario " + scenario +
                          " --port-file " + Quote(portFile) + " --record " + Quote(record_) + " --max-seconds 30 > " +
                          Quote(dir_ + "/peer.log") + " 2>&1 &";
  std::system(cmd.c_str());
  port_ = ReadPort(portFile);
}

// The stop signal is the record path with ".stop" appended.
ScriptedPeer::~ScriptedPeer() { WriteFile(record_ + ".stop", ""); }

// "<no record>" marks a peer that wrote nothing within the limit, so a comparison fails with a
// readable value.
std::string ScriptedPeer::Received(std::chrono::milliseconds limit) const {
  if (!WaitForFile(record_, limit)) return "<no record>";
  return ReadFile(record_);
}

// Each expectation becomes its own --expect option. The script's standard output and standard
// error come back together.
std::string ParseWithPython(const std::string& messagePath, const std::vector<std::string>& expects) {
  std::string cmd = Python() + " " + Quote(PeerScript("parse_mail.py")) + " " + Quote(messagePath);
  for (const std::string& e : expects) cmd += " --expect " + Quote(e);
  return RunCapture(cmd);
}

host::Usual NewMailObject() { return host::CreateInstance("qelSMTP"); }

// The lambda runs once per process. Both keys are EC prime256v1 and valid for two days. The CA is
// marked CA:TRUE with keyCertSign, and the server certificate gets its extensions from server.ext,
// so it names localhost only.
const TestCertificates& Certificates() {
  static const TestCertificates certificates = [] {
    TestCertificates c;
    const std::string dir = NewDir("certificates");
    c.caFile = dir + "/ca.pem";
    c.certFile = dir + "/server.pem";
    c.keyFile = dir + "/server.key";
    WriteFile(dir + "/server.ext",
              "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
              "extendedKeyUsage=serverAuth\n");
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string d = Quote(dir);
    const std::string cmd = "cd " + d + " && openssl req -x509" + ec +
                            " -keyout ca.key -out ca.pem -days 2 -subj '/CN=qelSMTP test CA'"
                            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
                            " && openssl req" +
                            ec +
                            " -keyout server.key -out server.csr -subj '/CN=localhost'"
                            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                            " -extfile server.ext -out server.pem";
    int rc = 0;
    const std::string out = RunCapture(cmd, &rc);
    // Success needs both a zero exit status and the server certificate on disk. On failure
    // openssl's output goes to stderr, and tests read ok.
    c.ok = rc == 0 && FileExists(c.certFile);
    if (!c.ok) std::fprintf(stderr, "certificates: %s\n", out.c_str());
    return c;
  }();
  return certificates;
}

// had_ is set only when a non-empty value fitted the 4096-byte buffer; otherwise the destructor
// removes the variable.
EnvGuard::EnvGuard(const char* name, const char* value) : name_(name) {
  char buf[4096] = {};
  const DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  had_ = n > 0 && n < sizeof buf;
  if (had_) saved_.assign(buf, n);
  SetEnvironmentVariableA(name, value);
}

// A null value removes the variable.
EnvGuard::~EnvGuard() { SetEnvironmentVariableA(name_.c_str(), had_ ? saved_.c_str() : nullptr); }

}  // namespace qeltest

// Each test process works in a directory of its own: the component's working directory and
// the registry file are there, and it is removed at the end.
int main(int argc, char** argv) {
  // InitGoogleTest runs first so that it takes its own options out of argv.
  testing::InitGoogleTest(&argc, argv);
  const std::string dir = qeltest::ProcessDir();
  // Both variables are set before RUN_ALL_TESTS, so every component created by a test sees the
  // process's own directory.
  SetEnvironmentVariableA("QELSMTP_DIR", dir.c_str());
  SetEnvironmentVariableA("KORDAL_REGISTRY", (dir + "/registry.db").c_str());
  const int rc = RUN_ALL_TESTS();
  std::error_code ec;
  // The error_code overload keeps a failed cleanup, such as files a background peer still holds,
  // from throwing. The test result is returned either way.
  fs::remove_all(dir, ec);
  return rc;
}
