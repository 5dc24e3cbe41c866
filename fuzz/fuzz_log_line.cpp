// Formats a log line from arbitrary bytes (message, keys, text values, and integers, doubles,
// booleans) and checks it: one line ended by its only line feed, valid UTF-8 with no raw control
// character (C0, DEL, C1, U+2028/9), and read back by a plain reader of the format (key=value
// pairs split at single spaces; a value either bare or quoted with Go's escapes) it gives the
// time to the millisecond, the level, the message and every key and value unchanged, byte for
// byte, whatever bytes they held.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/util.h"
#include "internal/base/log.h"
#include "internal/base/timefmt.h"

using namespace ravlin;

namespace {

void check(bool ok, const char* what, std::string_view line) {
  if (ok) return;
  std::fprintf(stderr, "log line: %s\n%.*s\n", what, static_cast<int>(line.size()), line.data());
  std::abort();
}

// A reader of the line format, written from its description. `pos` moves past what it read.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // A bare token runs to the next space or '=' (the bare form holds neither); a quoted one is
  // Go's %q: \a \b \f \n \r \t \v \\ \" \xNN (a raw byte) \uXXXX \UXXXXXXXX.
  std::optional<std::string> token() {
    if (pos_ < s_.size() && s_[pos_] == '"') return quoted();
    const size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != ' ' && s_[pos_] != '=') ++pos_;
    if (pos_ == start) return std::nullopt;  // the empty text is always quoted
    return std::string(s_.substr(start, pos_ - start));
  }
  bool take(char c) {
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool done() const { return pos_ == s_.size(); }

 private:
  std::optional<std::string> quoted() {
    ++pos_;
    std::string out;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return std::nullopt;
      const char e = s_[pos_++];
      switch (e) {
        case 'a':
          out.push_back('\a');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'v':
          out.push_back('\v');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '"':
          out.push_back('"');
          break;
        case 'x':
        case 'u':
        case 'U': {
          const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          if (s_.size() - pos_ < n) return std::nullopt;
          uint32_t v = 0;
          const auto r = std::from_chars(s_.data() + pos_, s_.data() + pos_ + n, v, 16);
          if (r.ptr != s_.data() + pos_ + n) return std::nullopt;
          pos_ += n;
          if (e == 'x') {
            out.push_back(static_cast<char>(v));
          } else {
            if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
            fuzz::AppendUTF8(out, v);
          }
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// No C0 control, DEL, C1 control (U+0080 to U+009F) or U+2028/9 appears raw; the text is UTF-8.
bool plainUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return false;
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (len == 0 || b > 0xF4 || s.size() - i < len) return false;
    uint32_t r = b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      r = (r << 6) | (c & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (r < least[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
    if (r <= 0x9F || r == 0x2028 || r == 0x2029) return false;
    i += len;
  }
  return true;
}

std::string expectedValue(const LogValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return std::to_string(x);
        } else {
          return "";  // doubles are read back as numbers below
        }
      },
      v.Get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int64_t ns = in.ConsumeIntegral<int64_t>();
  const Level level = in.PickValueInArray({Level::Info, Level::Warn, Level::Error});
  const std::string msg = in.ConsumeRandomLengthString(80);
  std::vector<Field> fields;
  while (in.remaining_bytes() > 0 && fields.size() < 16) {
    Field f;
    f.Key = in.ConsumeRandomLengthString(24);
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 0:
        f.Value = in.ConsumeIntegral<int64_t>();
        break;
      case 1: {
        double d = 0;
        const uint64_t bits = in.ConsumeIntegral<uint64_t>();
        std::memcpy(&d, &bits, sizeof d);
        f.Value = d;
        break;
      }
      case 2:
        f.Value = in.ConsumeBool();
        break;
      case 3:
        f.Value = Error(in.ConsumeRandomLengthString(80));
        break;
      default:
        f.Value = in.ConsumeRandomLengthString(80);
        break;
    }
    fields.push_back(std::move(f));
  }

  const SysTime t{std::chrono::nanoseconds(ns)};
  const std::string line = TextLogger::Format(t, level, msg, fields);
  check(!line.empty() && line.back() == '\n', "no line feed at the end", line);
  const std::string_view body(line.data(), line.size() - 1);
  check(plainUTF8(body), "a raw control character or invalid UTF-8", line);

  Reader r(body);
  auto pair = [&](std::string_view key) -> std::optional<std::string> {
    const std::optional<std::string> k = r.token();
    if (!k || *k != key || !r.take('=')) return std::nullopt;
    return r.token();
  };
  const std::optional<std::string> time = pair("time");
  check(time.has_value(), "no time", line);
  const Result<UnixTime> at = ParseRFC3339(*time);
  const UnixTime want = ToUnix(t);
  check(at.has_value() && at->Sec == want.Sec && at->Nsec == want.Nsec / 1'000'000 * 1'000'000,
        "the time is not the instant to the millisecond", line);
  check(r.take(' '), "no space after the time", line);
  const std::optional<std::string> lv = pair("level");
  const char* wantLevel = level == Level::Info ? "INFO" : level == Level::Warn ? "WARN" : "ERROR";
  check(lv && *lv == wantLevel && r.take(' '), "the level", line);
  const std::optional<std::string> m = pair("msg");
  check(m && *m == msg, "the message did not come back", line);

  for (const Field& f : fields) {
    check(r.take(' '), "no space before a field", line);
    const std::optional<std::string> k = r.token();
    check(k && *k == f.Key && r.take('='), "a key did not come back", line);
    const std::optional<std::string> v = r.token();
    check(v.has_value(), "a value cannot be read", line);
    if (const double* d = std::get_if<double>(&f.Value.Get())) {
      if (std::isnan(*d)) {
        check(*v == "NaN", "NaN", line);
      } else if (std::isinf(*d)) {
        check(*v == (*d > 0 ? "+Inf" : "-Inf"), "an infinity", line);
      } else {
        double back = 0;
        const auto res = std::from_chars(v->data(), v->data() + v->size(), back);
        check(res.ptr == v->data() + v->size() && back == *d &&
                  std::signbit(back) == std::signbit(*d),
              "a double did not read back as itself", line);
      }
    } else {
      check(*v == expectedValue(f.Value), "a value did not come back", line);
    }
  }
  check(r.done(), "bytes after the last field", line);
  return 0;
}
