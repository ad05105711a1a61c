// Benchmarks of the mail component, each against its baseline in the same run:
//  - composing a message with a 64 MB attachment (EncodeAttachment + EncodeEmail) against
//    Python's email package composing the same message; peak memory of both is reported;
//  - submitting the composed message to a local sink (CSmtp) against curl uploading the
//    same text over SMTP to the same sink;
//  - submitting it over STARTTLS (certificate verified) to a local aiosmtpd with TLS, against
//    curl doing the same upload with --ssl-reqd to the same server.
// Times of the Python composition are its own measurement of the work (interpreter start-up
// excluded); curl's include its process start, which is small beside 88 MB on loopback.
// Wall-clock time throughout: the work of the baselines runs in other processes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <winbase.h>

#include "host/host.h"
#include "sample_mails.h"
#include "transfer/message.h"
#include "transfer/smtp_session.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kAttachmentBytes = 64u << 20;

struct Workspace {
  std::string dir, attachment, composed, sinkPort;
  int port = 0;

  Workspace() {
    dir = (fs::temp_directory_path() / ("qelsmtp-bench-" + std::to_string(GetCurrentProcessId()))).string();
    fs::create_directories(dir);
    attachment = dir + "/payload.bin";
    qeltest::WritePatternFile(attachment, kAttachmentBytes);
  }
  ~Workspace() {
    std::ofstream(dir + "/stop").put('\n');
    std::ofstream(dir + "/tls-sink/stop").put('\n');
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // A local aiosmtpd with STARTTLS required and a certificate for "localhost" signed by a CA
  // made here; messages are received whole and thrown away.
  int TlsSinkPort() {
    if (tlsPort) return tlsPort;
    const std::string openssl =
        "cd " + dir +
        " && printf 'subjectAltName=DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > server.ext"
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem"
        " -days 2 -subj '/CN=bench CA' -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key"
        " -out server.csr -subj '/CN=localhost'"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext"
        " -out server.pem > openssl.log 2>&1";
    if (std::system(openssl.c_str()) != 0) return 0;
    caFile = dir + "/ca.pem";
    const std::string tlsDir = dir + "/tls-sink";
    fs::create_directories(tlsDir);
    const std::string portFile = tlsDir + "/port";
    const std::string cmd = std::string(QELSMTP_BENCH_PYTHON) + " " + QELSMTP_BENCH_DIR +
                            "/../../tests/qelsmtp/peers/smtp_sink.py --port-file " + portFile + " --out-dir " + tlsDir +
                            " --max-seconds 3600 --discard --mode starttls --cert " + dir + "/server.pem --key " + dir +
                            "/server.key > " + dir + "/tls-sink.log 2>&1 &";
    std::system(cmd.c_str());
    for (int i = 0; i < 400 && !fs::exists(portFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(portFile);
    in >> tlsPort;
    return tlsPort;
  }
  int tlsPort = 0;
  std::string caFile;

  int SinkPort() {
    if (port) return port;
    const std::string portFile = dir + "/port";
    const std::string cmd = std::string(QELSMTP_BENCH_PYTHON) + " " + QELSMTP_BENCH_DIR + "/fast_sink.py " + portFile +
                            " " + dir + " > " + dir + "/sink.log 2>&1 &";
    std::system(cmd.c_str());
    for (int i = 0; i < 400 && !fs::exists(portFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(portFile);
    in >> port;
    return port;
  }
};

Workspace& Work() {
  static Workspace w;
  return w;
}

// Peak resident size of this process since the last reset, in bytes.
long long PeakRss() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  return 0;
}
long long CurrentRss() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  return 0;
}
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

host::Ref<qel::CEmail> Compose() { return qeltest::BenchSample(Work().attachment).Compose(); }

void BM_Compose_qelSMTP(benchmark::State& state) {
  Work();
  long long peak = 0;
  for (auto _ : state) {
    const long long base = CurrentRss();
    ResetPeakRss();
    auto m = Compose();
    benchmark::DoNotOptimize(m->cRaw.data());
    peak = std::max(peak, PeakRss() - base);
  }
  state.counters["peak_MB"] = double(peak) / (1 << 20);
  state.counters["peak_x_attachment"] = double(peak) / kAttachmentBytes;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAttachmentBytes));
}

void BM_Compose_PythonEmail(benchmark::State& state) {
  Workspace& w = Work();
  double maxrss = 0;
  for (auto _ : state) {
    const std::string out = w.dir + "/py.out";
    const std::string cmd = std::string(QELSMTP_BENCH_PYTHON) + " " + QELSMTP_BENCH_DIR + "/compose_email.py " +
                            w.attachment + " " + w.dir + "/py.eml > " + out;
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("python composition failed");
      return;
    }
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    double seconds = 0, rss = 0;
    std::sscanf(text.c_str(), "seconds=%lf maxrss_kb=%lf", &seconds, &rss);
    state.SetIterationTime(seconds);
    maxrss = std::max(maxrss, rss * 1024);
  }
  state.counters["peak_MB"] = maxrss / (1 << 20);
  state.counters["peak_x_attachment"] = maxrss / kAttachmentBytes;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAttachmentBytes));
}

void BM_Submit_qelSMTP(benchmark::State& state) {
  Workspace& w = Work();
  const int port = w.SinkPort();
  auto m = Compose();
  for (auto _ : state) {
    auto s = host::New<qel::CSmtp>(m, "127.0.0.1:" + std::to_string(port));
    if (!s->SendMail()) {
      state.SkipWithError("submission failed");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m->cRaw.size()));
}

void BM_Submit_curl(benchmark::State& state) {
  Workspace& w = Work();
  const int port = w.SinkPort();
  const std::string file = w.dir + "/composed.eml";
  std::size_t size = 0;
  {
    auto m = Compose();
    std::ofstream(file, std::ios::binary).write(m->cRaw.data(), static_cast<std::streamsize>(m->cRaw.size()));
    size = m->cRaw.size();
  }
  const std::string cmd = "curl -s smtp://127.0.0.1:" + std::to_string(port) +
                          " --mail-from bench@example.test --mail-rcpt sink@example.test -T " + file;
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

// The composed message as curl uploads it, written once.
const std::string& ComposedFile(std::size_t* size) {
  static std::size_t bytes = 0;
  static const std::string file = [] {
    const std::string f = Work().dir + "/composed.eml";
    auto m = Compose();
    std::ofstream(f, std::ios::binary).write(m->cRaw.data(), static_cast<std::streamsize>(m->cRaw.size()));
    bytes = m->cRaw.size();
    return f;
  }();
  if (size) *size = bytes;
  return file;
}

void BM_SubmitStartTls_qelSMTP(benchmark::State& state) {
  Workspace& w = Work();
  const int port = w.TlsSinkPort();
  if (!port) {
    state.SkipWithError("no TLS sink");
    return;
  }
  SetEnvironmentVariableA("SSL_CERT_FILE", w.caFile.c_str());
  auto m = Compose();
  for (auto _ : state) {
    auto s = host::New<qel::CSmtp>(m, "localhost:" + std::to_string(port));
    s->SecurityMode = qel::Security::kStartTls;
    // aiosmtpd takes its time over a large message before it answers the end of data.
    s->oSocket()->SetTimeOutRetries(600);
    if (!s->SendMail()) {
      state.SkipWithError(("submission failed: " + s->ErrorText).c_str());
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m->cRaw.size()));
}

void BM_SubmitStartTls_curl(benchmark::State& state) {
  Workspace& w = Work();
  const int port = w.TlsSinkPort();
  if (!port) {
    state.SkipWithError("no TLS sink");
    return;
  }
  std::size_t size = 0;
  const std::string& file = ComposedFile(&size);
  const std::string cmd = "curl -s --ssl-reqd --cacert " + w.caFile + " smtp://localhost:" + std::to_string(port) +
                          " --mail-from bench@example.test --mail-rcpt sink@example.test -T " + file;
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

}  // namespace

BENCHMARK(BM_Compose_qelSMTP)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Compose_PythonEmail)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Submit_qelSMTP)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Submit_curl)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Submission over STARTTLS: qelSMTP, then curl, to the same server in the same run.
BENCHMARK(BM_SubmitStartTls_qelSMTP)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SubmitStartTls_curl)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
