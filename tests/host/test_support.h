// Helpers shared by the host runtime tests: a handler that records raised errors and returns a
// marker value, so a test can see which error a call raised and that the call went on.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "host/host.h"

namespace hosttest {

// Installs a recording handler for its lifetime; the previous handler is restored afterwards.
class RecordErrors {
 public:
  explicit RecordErrors(host::Usual answer = host::Usual("handled")) : answer_(std::move(answer)) {
    old_ = host::ErrorBlock(host::MakeBlock([this](host::Args a) {
      errors.push_back(a[0]);
      return answer_;
    }));
  }
  ~RecordErrors() { host::ErrorBlock(old_); }
  host::Error* Last() const { return errors.empty() ? nullptr : host::ObjectAs<host::Error>(errors.back()); }
  int32_t LastGenCode() const { return Last() ? Last()->GenCode : -1; }

  std::vector<host::Usual> errors;

 private:
  host::Usual answer_;
  host::Usual old_;
};

}  // namespace hosttest
