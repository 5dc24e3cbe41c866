// Test doubles and listing builders for the mail queue monitor.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/mailqueue/module.h"

namespace ravlin::mailqueue {

// Records every call and answers with what `reply` returns for the call's index (0, 1, ...),
// handed to the sink in pieces of a few hundred bytes, as a pipe would.
class FakeRunner : public Runner {
 public:
  struct Call {
    std::string Program;
    std::vector<std::string> Args;
    std::chrono::nanoseconds Timeout{};
  };
  using Reply = std::function<Result<std::string>(size_t index)>;

  explicit FakeRunner(Reply reply) : reply_(std::move(reply)) {}

  Error Output(std::stop_token, std::chrono::nanoseconds timeout, const std::string& program,
               const std::vector<std::string>& args, const Sink& sink) override {
    size_t index;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(Call{program, args, timeout});
      index = calls_.size() - 1;
    }
    Result<std::string> out = reply_(index);
    if (!out) return out.error();
    for (std::string_view rest = *out; !rest.empty();) {
      const size_t n = std::min<size_t>(rest.size(), 333);
      sink(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    return Error();
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  const Reply reply_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// `n` messages from `sender` in the layout Exim prints, the first `frozen` of them frozen, each
// with one pending and one delivered recipient.
inline std::string Listing(const std::string& sender, int n, int frozen = 0) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += " 5m  1.0K 1xT" + std::to_string(i) + "-000000-00 <" + sender + ">";
    if (i < frozen) out += " *** frozen ***";
    out +=
        "\n        D done@example.org\n          victim" + std::to_string(i) + "@example.net\n\n";
  }
  return out;
}

}  // namespace ravlin::mailqueue
