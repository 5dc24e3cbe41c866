#include "internal/base/tasks.h"

namespace ravlin {

bool Tasks::JoinFor(std::chrono::nanoseconds grace) {
  std::unique_lock lock(doneMu_);
  return doneCv_.wait_for(lock, grace, [this] { return running_ == 0; });
}

void Tasks::JoinAll() {
  for (std::jthread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return !stop.stop_requested();
  std::mutex m;
  std::unique_lock lock(m);
  std::condition_variable_any cv;
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

Ticker::Ticker(std::chrono::nanoseconds period)
    : period_(period > std::chrono::nanoseconds::zero() ? period : std::chrono::nanoseconds(1)),
      next_(std::chrono::steady_clock::now() + period_) {}

bool Ticker::Wait(std::stop_token stop) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= next_) {
    // Ticks missed while the caller was busy collapse into this one.
    const auto missed = (now - next_) / period_;
    next_ += period_ * (missed + 1);
    return !stop.stop_requested();
  }
  const auto due = next_;
  next_ += period_;
  return SleepFor(stop, due - now);
}

void Wakeup::Notify() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

Ticker::Woke Ticker::WaitOrWake(std::stop_token stop, Wakeup& wake) {
  std::unique_lock lock(wake.mu_);
  const bool notified = wake.cv_.wait_until(lock, stop, next_, [&wake] { return wake.pending_; });
  if (stop.stop_requested()) return Woke::Stopped;
  if (notified) {
    wake.pending_ = false;
    return Woke::Notified;
  }
  lock.unlock();
  return Wait(stop) ? Woke::Tick : Woke::Stopped;
}

}  // namespace ravlin
