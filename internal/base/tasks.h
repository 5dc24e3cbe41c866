// Long-lived tasks, cancellable sleeps and tickers on std::stop_token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace ravlin {

// Owns every long-lived thread of a program and the one stop source they share.
class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { stop_.request_stop(); }  // the jthreads join after this body

  std::stop_token Token() const { return stop_.get_token(); }
  void RequestStop() { stop_.request_stop(); }
  template <class F>
  void Start(F f) {
    {
      std::lock_guard lock(doneMu_);
      ++running_;
    }
    threads_.emplace_back([this, f = std::move(f), t = Token()]() mutable {
      f(t);
      std::lock_guard lock(doneMu_);
      --running_;
      doneCv_.notify_all();
    });
  }
  // Waits up to `grace` for every started task to return; true when all did. The caller that
  // gets false is expected to end the process without destroying this object.
  bool JoinFor(std::chrono::nanoseconds grace);
  // Joins every thread; call only after JoinFor returned true, so it does not block.
  void JoinAll();

 private:
  std::stop_source stop_;
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  int running_ = 0;  // guarded by doneMu_
  std::vector<std::jthread> threads_;  // last: joined before the members above go
};

// Sleeps for `d` or until `stop` fires. False when stopped.
bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d);

// Lets another thread cut a Ticker's wait short (Ticker::WaitOrWake). Notifications before the
// wait are kept, one at most.
class Wakeup {
 public:
  void Notify();

 private:
  friend class Ticker;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;  // guarded by mu_
};

// A periodic timer on the steady clock. A tick that falls due while the caller is busy is kept
// (one at most): Wait then returns at once, and later ticks stay on the original schedule.
class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds period);
  // Waits for the next tick. False when `stop` fired first.
  bool Wait(std::stop_token stop);
  enum class Woke { Tick, Notified, Stopped };
  // As Wait, but also returns (Notified, the tick still ahead) when `wake` was notified since the
  // last Notified return. A notification wins over a tick that is due.
  Woke WaitOrWake(std::stop_token stop, Wakeup& wake);

 private:
  const std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace ravlin
