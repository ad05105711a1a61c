// Process services: threads with one argument, the command line, procedures run at unload, the
// version text and the path splitter.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal.h"

namespace host {

struct Thread::Impl {
  std::thread t;
};

Thread::Thread() noexcept = default;
Thread::Thread(Thread&&) noexcept = default;
Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    if (impl_ && impl_->t.joinable()) impl_->t.detach();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Thread::~Thread() {
  if (impl_ && impl_->t.joinable()) impl_->t.detach();
}
bool Thread::Joinable() const noexcept { return impl_ && impl_->t.joinable(); }
void Thread::Join() {
  if (Joinable()) impl_->t.join();
}
void Thread::Detach() {
  if (Joinable()) impl_->t.detach();
}

Thread StartThread(std::function<void(Usual)> fn, Usual arg) {
  Thread th;
  th.impl_ = std::make_unique<Thread::Impl>();
  th.impl_->t = std::thread([fn = std::move(fn), arg = std::move(arg)]() mutable {
    Usual err;
    if (!Boundary([&] { fn(arg); }, &err)) {
      if (auto* e = ObjectAs<Error>(err))
        detail::ReportLine("thread ended by an error: " + ErrorText(*e));
      else
        detail::ReportLine("thread ended by a break: " + AsStringPlain(err));
    }
  });
  return th;
}

Thread StartThread(const Usual& block, Usual arg) {
  Usual b = block.Deref();
  return StartThread([b](Usual a) { Eval(b, Args(&a, 1)); }, std::move(arg));
}

namespace {
std::mutex g_cmdMu;
std::vector<std::string>* g_args = nullptr;

std::vector<std::string> ReadOwnCommandLine() {
  std::vector<std::string> out;
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string item;
  while (std::getline(f, item, '\0')) out.push_back(item);
  return out;
}

std::mutex g_unloadMu;
std::vector<std::function<void()>>& UnloadProcs() {
  static auto* v = new std::vector<std::function<void()>>;
  return *v;
}

// One exit hook per registered procedure: exit hooks and static destructors run in reverse order
// of registration, so a procedure runs before anything constructed before it was registered.
void RunLastUnloadProc() {
  std::function<void()> proc;
  {
    std::lock_guard<std::mutex> g(g_unloadMu);
    auto& v = UnloadProcs();
    if (v.empty()) return;
    proc = std::move(v.back());
    v.pop_back();
  }
  Usual err;
  if (!Boundary([&] { proc(); }, &err)) detail::ReportLine("unload procedure failed");
}
}  // namespace

void SetCommandLine(int argc, const char* const* argv) {
  std::lock_guard<std::mutex> g(g_cmdMu);
  auto* v = new std::vector<std::string>();
  for (int i = 0; i < argc && argv; ++i) v->push_back(argv[i] ? argv[i] : "");
  delete g_args;
  g_args = v;
}

std::vector<std::string> CommandArgs() {
  std::lock_guard<std::mutex> g(g_cmdMu);
  if (!g_args) g_args = new std::vector<std::string>(ReadOwnCommandLine());
  return *g_args;
}

std::string CommandLine() {
  std::string s;
  for (const std::string& a : CommandArgs()) {
    if (!s.empty()) s += ' ';
    if (a.empty() || a.find_first_of(" \t\"") != std::string::npos) {
      s += '"';
      for (char c : a) {
        if (c == '"') s += '\\';
        s += c;
      }
      s += '"';
    } else {
      s += a;
    }
  }
  return s;
}

void AtUnload(std::function<void()> proc) {
  {
    std::lock_guard<std::mutex> g(g_unloadMu);
    UnloadProcs().push_back(std::move(proc));
  }
  std::atexit(RunLastUnloadProc);
}

std::string_view VersionText() noexcept { return "Kordal Host Runtime 1.0"; }

PathParts SplitPath(std::string_view path) {
  PathParts p;
  std::string_view rest = path;
  if (rest.size() >= 2 && rest[1] == ':' &&
      ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
    p.drive = std::string(rest.substr(0, 2));
    rest.remove_prefix(2);
  }
  size_t lastSep = rest.find_last_of("/\\");
  std::string_view file = rest;
  if (lastSep != std::string_view::npos) {
    p.dir = std::string(rest.substr(0, lastSep + 1));
    file = rest.substr(lastSep + 1);
  }
  size_t dot = file.find_last_of('.');
  if (dot != std::string_view::npos && dot > 0) {
    p.name = std::string(file.substr(0, dot));
    p.ext = std::string(file.substr(dot));
  } else {
    p.name = std::string(file);
  }
  return p;
}

}  // namespace host
