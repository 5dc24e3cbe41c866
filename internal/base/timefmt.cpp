#include "internal/base/timefmt.h"

#include <ctime>
#include <limits>
#include <optional>

#include "internal/base/calendar.h"
#include "internal/base/quote.h"

namespace ravlin {
namespace {

constexpr int64_t kNanosPerSec = 1'000'000'000;

struct Civil {
  CivilTime Wall{};
  int32_t Offset = 0;  // seconds east of UTC
};

// The wall clock of `sec` in the local zone; UTC when the C library cannot convert it.
Civil localCivil(int64_t sec) {
  const time_t tt = static_cast<time_t>(sec);
  struct tm tm {};
  if (localtime_r(&tt, &tm) != nullptr) {
    return Civil{.Wall = {.Date = {.Year = static_cast<int64_t>(tm.tm_year) + 1900,
                                   .Month = tm.tm_mon + 1,
                                   .Day = tm.tm_mday},
                          .Hour = tm.tm_hour,
                          .Min = tm.tm_min,
                          .Sec = tm.tm_sec},
                 .Offset = static_cast<int32_t>(tm.tm_gmtoff)};
  }
  return Civil{.Wall = UTCCivilTime(sec)};
}

void appendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// fracDigits: 0 for none, 3 for exactly three, -1 for up to nine with trailing zeros dropped.
// `fixed`: the offset to write at instead of the local zone's.
std::string format(UnixTime t, int fracDigits, std::optional<int32_t> fixed = std::nullopt) {
  // Normalise a nanosecond count outside 0..999999999 into the seconds.
  t.Sec += FloorDiv(t.Nsec, kNanosPerSec);
  t.Nsec = static_cast<int32_t>(t.Nsec - FloorDiv(t.Nsec, kNanosPerSec) * kNanosPerSec);

  // The zero time means "not set" and carries no zone: it is always written in UTC.
  const bool zero = t == kZeroTime;
  const Civil c = zero    ? Civil{.Wall = UTCCivilTime(t.Sec)}
                  : fixed ? Civil{.Wall = UTCCivilTime(t.Sec + *fixed), .Offset = *fixed}
                          : localCivil(t.Sec);
  const int32_t offset = c.Offset;

  std::string out;
  out.reserve(40);
  // Four digits at least, also for the years strftime's %Y writes short (year 1 as "1").
  const CivilDate& d = c.Wall.Date;
  if (d.Year < 0) out.push_back('-');
  appendDigits(out, d.Year < 0 ? -d.Year : d.Year, 4);
  out.push_back('-');
  appendDigits(out, d.Month, 2);
  out.push_back('-');
  appendDigits(out, d.Day, 2);
  out.push_back('T');
  appendDigits(out, c.Wall.Hour, 2);
  out.push_back(':');
  appendDigits(out, c.Wall.Min, 2);
  out.push_back(':');
  appendDigits(out, c.Wall.Sec, 2);

  if (fracDigits == 3) {
    out.push_back('.');
    appendDigits(out, t.Nsec / 1'000'000, 3);
  } else if (fracDigits < 0 && t.Nsec != 0) {
    std::string frac;
    appendDigits(frac, t.Nsec, 9);
    while (frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }

  if (offset == 0) {
    out.push_back('Z');
    return out;
  }
  // Offsets with seconds (local mean time) lose the seconds, cut toward zero.
  int32_t minutes = offset / 60;
  if (minutes < 0) {
    out.push_back('-');
    minutes = -minutes;
  } else {
    out.push_back('+');
  }
  appendDigits(out, minutes / 60, 2);
  out.push_back(':');
  appendDigits(out, minutes % 60, 2);
  return out;
}

// Reads exactly `n` decimal digits at `pos`.
bool readDigits(std::string_view s, size_t& pos, size_t n, int& v) {
  if (pos + n > s.size()) return false;
  v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char ch = s[pos + i];
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  pos += n;
  return true;
}

bool expect(std::string_view s, size_t& pos, char ch) {
  if (pos >= s.size() || s[pos] != ch) return false;
  ++pos;
  return true;
}

std::optional<UnixTime> parse(std::string_view s) {
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, sec = 0;
  if (!readDigits(s, pos, 4, year) || !expect(s, pos, '-') || !readDigits(s, pos, 2, month) ||
      !expect(s, pos, '-') || !readDigits(s, pos, 2, day) || !expect(s, pos, 'T') ||
      !readDigits(s, pos, 2, hour) || !expect(s, pos, ':') || !readDigits(s, pos, 2, minute) ||
      !expect(s, pos, ':') || !readDigits(s, pos, 2, sec)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || sec > 59) {
    return std::nullopt;
  }
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    int32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits beyond the ninth are cut off.
      nsec += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool west = s[pos] == '-';
    ++pos;
    int oh = 0, om = 0;
    if (!readDigits(s, pos, 2, oh) || !expect(s, pos, ':') || !readDigits(s, pos, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60 * (west ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const int64_t days = DaysFromCivil(year, month, day);
  return UnixTime{days * 86400 + hour * 3600 + minute * 60 + sec - offset, nsec};
}

}  // namespace

UnixTime ToUnix(SysTime t) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Floored without multiplying back: near SysTime::min() the whole seconds times 10^9 would
  // not fit in 64 bits.
  int64_t sec = ns / kNanosPerSec;
  int64_t rem = ns % kNanosPerSec;
  if (rem < 0) {
    --sec;
    rem += kNanosPerSec;
  }
  return {sec, static_cast<int32_t>(rem)};
}

SysTime FromUnix(UnixTime t) {
  // A SysTime counts nanoseconds in 64 bits (years 1677 to 2262); outside that it saturates.
  using std::chrono::nanoseconds;
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / kNanosPerSec - 1;
  if (t.Sec > kMaxSec) return SysTime(nanoseconds(std::numeric_limits<int64_t>::max()));
  if (t.Sec < -kMaxSec) return SysTime(nanoseconds(std::numeric_limits<int64_t>::min()));
  return SysTime(
      std::chrono::duration_cast<SysTime::duration>(nanoseconds(t.Sec * kNanosPerSec + t.Nsec)));
}

std::string FormatRFC3339(UnixTime t) { return format(t, 0); }
std::string FormatRFC3339(SysTime t) { return format(ToUnix(t), 0); }
std::string FormatRFC3339Nano(UnixTime t) { return format(t, -1); }
std::string FormatRFC3339Nano(SysTime t) { return format(ToUnix(t), -1); }
std::string FormatRFC3339Milli(UnixTime t) { return format(t, 3); }
std::string FormatRFC3339NanoAt(UnixTime t, int32_t offset) { return format(t, -1, offset); }

Result<UnixTime> ParseRFC3339(std::string_view text) {
  if (std::optional<UnixTime> t = parse(text)) return *t;
  return Fail(Error("time: cannot parse " + Quote(text) + " as RFC 3339"));
}

int32_t LocalOffset(int64_t sec) {
  const time_t tt = static_cast<time_t>(sec);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

}  // namespace ravlin
