/*
 * Formats and writes the key=value log lines. Format builds a line from the time, the level, the
 * message and each field in turn. Text is quoted only when needsQuoting finds something that would
 * make the line ambiguous to split. Log drops debug lines unless they were enabled, formats
 * outside the lock, and holds the mutex only around the write loop so that lines from several
 * threads do not interleave.
 */
#include "internal/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/base/timefmt.h"

namespace ravlin {
namespace {

std::string_view levelText(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only for a value outside the four enumerators.
  return "INFO";
}

// An empty value is quoted so it still shows as "". A genuine U+FFFD is three bytes and passes;
// only a one-byte decode result marks invalid UTF-8.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7f) return true;
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune d = DecodeRune(s);
    if ((d.Len == 1 && d.Rune == 0xFFFD) || !IsPrintRune(d.Rune)) return true;
    s.remove_prefix(d.Len);
  }
  return false;
}

void appendValue(std::string& out, const LogValue& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendLogText(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // FormatDouble writes "NaN", "+Inf" or "-Inf" where JSON output would fail.
          out += FormatDouble(x);
        } else {
          // 24 bytes hold the longest int64 text, the 20 characters of INT64_MIN.
          char buf[24];
          const auto res = std::to_chars(buf, buf + sizeof buf, x);
          out.append(buf, res.ptr);
        }
      },
      v.Get());
}

}  // namespace

void AppendLogText(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

TextLogger::TextLogger(int fd, Clock clock) : fd_(fd), clock_(OrSystemClock(std::move(clock))) {}

std::string TextLogger::Format(std::chrono::system_clock::time_point t, Level level,
                               std::string_view msg, std::span<const Field> fields) {
  std::string line;
  line.reserve(96 + msg.size() + fields.size() * 24);
  line += "time=";
  line += FormatRFC3339Milli(ToUnix(t));
  line += " level=";
  line += levelText(level);
  line += " msg=";
  AppendLogText(line, msg);
  for (const Field& f : fields) {
    line.push_back(' ');
    AppendLogText(line, f.Key);
    line.push_back('=');
    appendValue(line, f.Value);
  }
  line.push_back('\n');
  return line;
}

void TextLogger::Log(Level level, std::string_view msg, std::span<const Field> fields) {
  if (level == Level::Debug && !debug_) return;
  // Formatting happens before the lock, so threads wait only for each other's writes.
  const std::string line = Format(clock_(), level, msg, fields);
  std::lock_guard lock(mu_);
  std::string_view rest = line;
  // Repeats until the whole line is written, resuming after a partial write or a write interrupted
  // by a signal.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace ravlin
