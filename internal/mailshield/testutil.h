// Test doubles for the mail shield.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "internal/mailshield/mailshield.h"

namespace ravlin::mailshield {

// Records every hold request and answers with a set error; thread-safe.
class FakeHolder : public Holder {
 public:
  struct Call {
    std::string Account, Reason, Severity;
    std::chrono::nanoseconds TTL{0};
  };
  HoldResult RequestMailHold(const std::string& account, const std::string& reason,
                             const std::string& severity, std::chrono::nanoseconds ttl) override {
    std::lock_guard lock(mu_);
    calls_.push_back({account, reason, severity, ttl});
    return {err_, retry_};
  }
  // `retry` false: the error says the name is refused for good.
  void SetError(Error err, bool retry = true) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
    retry_ = retry;
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  Error err_;
  bool retry_ = true;
};

}  // namespace ravlin::mailshield
