// The structured key=value text logger and the interface every module logs through.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace ravlin {

// Debug lines are written only by a logger that was asked for them (TextLogger's `debug`).
enum class Level { Debug, Info, Warn, Error };

// One value of a log line: text, integer, double or boolean. Errors log as their text.
class LogValue {
 public:
  using Rep = std::variant<std::string, int64_t, double, bool>;
  LogValue(std::string v) : rep_(std::move(v)) {}  // NOLINT: implicit on purpose
  LogValue(std::string_view v) : rep_(std::string(v)) {}
  LogValue(const char* v) : rep_(std::string(v)) {}
  LogValue(bool v) : rep_(v) {}
  LogValue(double v) : rep_(v) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  LogValue(I v) : rep_(static_cast<int64_t>(v)) {}
  LogValue(const Error& e) : rep_(e.Text()) {}
  const Rep& Get() const { return rep_; }

 private:
  Rep rep_;
};

struct Field {
  std::string Key;
  LogValue Value{""};
};

// Where modules log. Implementations accept calls from several threads at once.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(Level level, std::string_view msg, std::span<const Field> fields) = 0;

  void Debug(std::string_view msg, std::initializer_list<Field> f = {}) {
    Log(Level::Debug, msg, {f.begin(), f.size()});
  }
  void Info(std::string_view msg, std::initializer_list<Field> f = {}) {
    Log(Level::Info, msg, {f.begin(), f.size()});
  }
  void Warn(std::string_view msg, std::initializer_list<Field> f = {}) {
    Log(Level::Warn, msg, {f.begin(), f.size()});
  }
  void Error(std::string_view msg, std::initializer_list<Field> f = {}) {
    Log(Level::Error, msg, {f.begin(), f.size()});
  }
};

// Writes "time=... level=... msg=... k=v ..." lines, each with one write(2), to a descriptor.
class TextLogger : public Logger {
 public:
  explicit TextLogger(int fd = 2, Clock clock = nullptr);
  // Debug lines are dropped unless enabled; set once at start-up, before other threads log.
  void SetDebug(bool on) { debug_ = on; }
  void Log(Level level, std::string_view msg, std::span<const Field> fields) override;

  // The line that Log writes, with its line feed; exposed for tests.
  static std::string Format(std::chrono::system_clock::time_point t, Level level,
                            std::string_view msg, std::span<const Field> fields);

 private:
  const int fd_;
  const Clock clock_;
  bool debug_ = false;
  std::mutex mu_;  // keeps lines whole when a write is split by the kernel
};

// Appends a text value as the logger writes it: bare, or quoted when it is empty or holds a
// space, '=', '"', a character that is not printable or invalid UTF-8.
void AppendLogText(std::string& out, std::string_view s);

}  // namespace ravlin
