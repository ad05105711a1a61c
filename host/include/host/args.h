// Args: the argument list of a late-bound call as the callee sees it. Arguments the caller passed
// by reference are read through the reference, and Set writes through it to the caller's variable.
#pragma once

#include <cstddef>
#include <span>

#include "host/usual.h"

namespace host {

class Args {
 public:
  Args() noexcept = default;
  Args(Usual* argv, size_t argc) noexcept : argv_(argv), argc_(argc) {}
  Args(std::span<Usual> s) noexcept : argv_(s.data()), argc_(s.size()) {}

  size_t size() const noexcept { return argc_; }
  bool empty() const noexcept { return argc_ == 0; }
  // Argument i (0-based) by value; nil past the end.
  Usual operator[](size_t i) const { return i < argc_ ? argv_[i].Deref() : Usual(); }
  const Usual& At(size_t i) const noexcept {
    static const Usual nil;
    return i < argc_ ? argv_[i].Deref() : nil;
  }
  bool IsByRef(size_t i) const noexcept { return i < argc_ && argv_[i].IsByRef(); }
  // Writes through to the caller's variable when the argument was passed by reference; an
  // argument passed by value is left as it is (the caller never sees a by-value change).
  void Set(size_t i, Usual v) noexcept {
    if (i < argc_ && argv_[i].IsByRef()) argv_[i].Store(std::move(v));
  }
  Usual* data() const noexcept { return argv_; }  // raw, references not followed
  Args Sub(size_t from) const noexcept { return from >= argc_ ? Args() : Args(argv_ + from, argc_ - from); }

 private:
  Usual* argv_ = nullptr;
  size_t argc_ = 0;
};

}  // namespace host
