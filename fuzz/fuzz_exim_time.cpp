// Reads an Exim timestamp in a zone with daylight saving: the first byte picks the zone, the rest
// is the text. The text must be accepted exactly when it is the 19-byte form of a real date and
// time (the C library's timegm as the calendar), and the instant must be the one localtime_r
// shows the reading at when there is one, agreeing with the RFC 3339 round trip. In a gap the
// reading moves by the change of offset, forward east of UTC and back west of it; in an overlap
// east of UTC takes the later instant, west the earlier. A whole log line starting with the
// text gets the same instant.
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/timefmt.h"
#include "internal/mailshield/parse.h"

using ravlin::UnixTime;
using ravlin::mailshield::Zone;

namespace {

// East and west of UTC, half-hour offsets, a half-hour change (Lord Howe), zones that changed
// offset in their history, and one whose offsets touch zero (London).
constexpr const char* kZones[] = {"Europe/Berlin",
                                  "America/New_York",
                                  "Pacific/Chatham",
                                  "America/St_Johns",
                                  "Australia/Lord_Howe",
                                  "Europe/London",
                                  "UTC"};

void check(bool ok, const char* what, std::string_view text) {
  if (ok) return;
  std::fprintf(stderr, "exim time: %s (TZ=%s) \"%.*s\"\n", what, std::getenv("TZ"),
               static_cast<int>(text.size()), text.data());
  std::abort();
}

bool digit(char c) { return c >= '0' && c <= '9'; }
int num(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// The reading as seconds since 1970 at UTC, when the text is a real date and time.
std::optional<int64_t> reading(std::string_view s) {
  if (s.size() != 19) return std::nullopt;
  for (size_t i = 0; i < 19; ++i) {
    const char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
    if (want == '0' ? !digit(s[i]) : s[i] != want) return std::nullopt;
  }
  struct tm tm {};
  tm.tm_year = num(s, 0, 4) - 1900;
  tm.tm_mon = num(s, 5, 2) - 1;
  tm.tm_mday = num(s, 8, 2);
  tm.tm_hour = num(s, 11, 2);
  tm.tm_min = num(s, 14, 2);
  tm.tm_sec = num(s, 17, 2);
  const struct tm asked = tm;
  const time_t t = timegm(&tm);
  // timegm carries out-of-range fields into the next ones: a real reading comes back as itself.
  if (tm.tm_year != asked.tm_year || tm.tm_mon != asked.tm_mon || tm.tm_mday != asked.tm_mday ||
      tm.tm_hour != asked.tm_hour || tm.tm_min != asked.tm_min || tm.tm_sec != asked.tm_sec) {
    return std::nullopt;
  }
  return static_cast<int64_t>(t);
}

int64_t offsetAt(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  return tm.tm_gmtoff;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static size_t current = std::size(kZones);
  static Zone zone = Zone::UTC();
  const size_t pick = data[0] % std::size(kZones);
  if (pick != current) {
    ::setenv("TZ", kZones[pick], 1);
    ::tzset();
    zone = Zone::Local();  // a fresh zone: the per-thread cache must not answer for the last one
    current = pick;
  }
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::optional<UnixTime> got = ravlin::mailshield::ParseTimestamp(text, zone);
  const std::optional<int64_t> wall = reading(text);
  check(got.has_value() == wall.has_value(), got ? "accepted a false reading" : "refused a reading",
        text);
  if (!got) return 0;
  check(got->Nsec == 0, "a fraction from nowhere", text);
  const int64_t r = got->Sec;

  // Every instant that shows this reading: each offset in force within two days of it, tried.
  std::set<int64_t> offsets;
  for (int k = -16; k <= 16; ++k) offsets.insert(offsetAt(*wall + k * 3 * 3600));
  std::set<int64_t> shows;
  for (int64_t o : offsets) {
    if (*wall - o + offsetAt(*wall - o) == *wall) shows.insert(*wall - o);
  }
  const bool east = *offsets.begin() >= 0;
  const bool west = *offsets.rbegin() <= 0;

  if (shows.size() == 1) {
    check(r == *shows.begin(), "not the one instant of the reading", text);
    // The RFC 3339 text of the instant is the reading with the zone's offset, and reads back.
    std::string want(text);
    want[10] = 'T';
    const std::string rfc = ravlin::FormatRFC3339(*got);
    check(rfc.compare(0, 19, want) == 0, "the RFC 3339 text shows another reading", text);
    if (offsetAt(r) % 60 == 0) {  // local mean time loses its seconds in the text
      const ravlin::Result<UnixTime> back = ravlin::ParseRFC3339(rfc);
      check(back && back->Sec == r, "the RFC 3339 text reads back as another instant", text);
    }
  } else if (shows.empty()) {
    // A gap: the reading taken at the offset before or after the change, so it shows moved by
    // the change.
    check(offsets.contains(*wall - r), "a gap reading moved by no offset of the zone", text);
    const int64_t shown = r + offsetAt(r);
    if (east && !west) check(shown > *wall, "a gap reading east of UTC did not move forward", text);
    if (west && !east) check(shown < *wall, "a gap reading west of UTC did not move back", text);
  } else {
    check(shows.contains(r), "an overlap reading is neither of its instants", text);
    if (east && !west) check(r == *shows.rbegin(), "east of UTC takes the later instant", text);
    if (west && !east) check(r == *shows.begin(), "west of UTC takes the earlier instant", text);
  }

  const std::string line =
      std::string(text) + " 1rAbCd-000AbC-Zz <= alice@example.com U=alice S=1 for b@example.com";
  const std::optional<ravlin::mailshield::Event> ev = ravlin::mailshield::Parse(line, zone);
  check(ev && ev->Time.Sec == r && ev->Time.Nsec == 0, "the log line reads another instant", text);
  return 0;
}
