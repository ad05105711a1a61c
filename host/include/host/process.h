// Process services of the runtime: threads, the command line, procedures run at unload, the
// name stack of late-bound routines, the version text and a path splitter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/export.h"
#include "host/usual.h"

namespace host {

// A thread running fn(arg). Join it, or Detach it, before the handle is destroyed (the
// destructor detaches). An error or exception leaving fn is reported on standard error.
class HOST_API Thread {
 public:
  Thread() noexcept;
  Thread(Thread&&) noexcept;
  Thread& operator=(Thread&&) noexcept;
  ~Thread();
  bool Joinable() const noexcept;
  void Join();
  void Detach();
  struct Impl;

 private:
  friend HOST_API Thread StartThread(std::function<void(Usual)> fn, Usual arg);
  std::unique_ptr<Impl> impl_;
};
HOST_API Thread StartThread(std::function<void(Usual)> fn, Usual arg);
// The same with a code block (or object with Eval) evaluated with arg.
HOST_API Thread StartThread(const Usual& block, Usual arg);

// The command line: set by the program, else read from the process (/proc/self/cmdline).
HOST_API void SetCommandLine(int argc, const char* const* argv);
HOST_API std::vector<std::string> CommandArgs();  // program name first
HOST_API std::string CommandLine();               // arguments joined by blanks (quoted when needed)

// Procedures run when the runtime is unloaded or the process ends, last registered first, once.
HOST_API void AtUnload(std::function<void()> proc);

// The name stack: CallerName(0) is the routine running now ("CLASS:METHOD" or a function name,
// upper case), 1 its caller, and so on; "" past the bottom.
HOST_API std::string CallerName(uint32_t level = 0);
HOST_API size_t NameDepth() noexcept;
// C++ routines that want a place on the stack use a NameScope.
class HOST_API NameScope {
 public:
  explicit NameScope(std::string_view name);
  ~NameScope();
  NameScope(const NameScope&) = delete;
  NameScope& operator=(const NameScope&) = delete;
};

// "Kordal Host Runtime 1.0".
HOST_API std::string_view VersionText() noexcept;

// Splits "C:\dir\sub\name.ext" or "/dir/sub/name.ext": drive "C:" (or ""), directory with its
// trailing separator ("\dir\sub\" / "/dir/sub/"), file name "name", extension ".ext".
struct PathParts {
  std::string drive, dir, name, ext;
};
HOST_API PathParts SplitPath(std::string_view path);

}  // namespace host
