// Exim main-log arrival lines ("<=") read into message-arrival events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/timefmt.h"

namespace ravlin::mailshield {

// The zone in which log timestamps are read: the process's local zone (TZ honoured, through
// localtime_r) or a fixed offset. A value type; copies are cheap and may be used from any thread.
// A local zone reflects TZ as it was when Local() was called: make a new one after changing TZ.
class Zone {
 public:
  static Zone Local();
  static Zone UTC() { return Fixed(0); }
  static Zone Fixed(int32_t offsetSeconds);

  // Seconds east of UTC in force at Unix time `unix`.
  int32_t OffsetAt(int64_t unix) const;

  // The instant of a wall-clock reading, given as the seconds that reading would be in UTC.
  // A reading that the zone skips (daylight-saving gap) or shows twice (overlap) resolves as
  // follows: take the offset in force at the reading taken as UTC, subtract it, and use instead
  // the offset in force at that result. East of UTC a skipped time moves forward and a repeated
  // one takes the later instant; west of UTC the reverse.
  int64_t FromWall(int64_t wall) const;

 private:
  Zone(bool local, int32_t offset, uint64_t id) : local_(local), offset_(offset), id_(id) {}
  // OffsetAt through a per-thread cache of spans with one offset; `which` picks the cache.
  int32_t spanOffset(int64_t unix, int which) const;
  bool local_ = false;
  int32_t offset_ = 0;
  uint64_t id_ = 0;  // tells local zones apart in the per-thread conversion cache
};

// One accepted arrival line. Strings are copied from the line with their case kept.
struct Event {
  UnixTime Time = kZeroTime;            // the line's timestamp; kZeroTime when the event has none
  std::string Account;                  // A= (after its first colon) or U=, read only between
                                        // the sender and S=; empty when neither
  std::string Sender;                   // the token after the marker, verbatim ("<>" for a bounce)
  int64_t Size = 0;                     // S=, 0 when absent or not a decimal number
  std::string SrcIP;                    // inside the last "[...]" token; empty when none
  std::vector<std::string> Recipients;  // "@" tokens after the last "for", "<>" stripped
  // Strings of earlier lines' recipients, kept by ParseInto so that a line with more recipients
  // than the one before reuses their buffers. Not part of the event.
  std::vector<std::string> spareRecipients;

  bool HasTime() const { return Time != kZeroTime; }
};

// Reads one log line (without its line feed). Empty when the line is not an arrival line or is
// malformed; never fails otherwise. Pure and thread-safe.
std::optional<Event> Parse(std::string_view line, const Zone& zone);

// Parse into `out`, reusing its buffers; false (and `out` unspecified) when rejected. For the
// log follower, which parses millions of lines.
bool ParseInto(std::string_view line, const Zone& zone, Event& out);

// "YYYY-MM-DD HH:MM:SS" exactly (19 bytes, no fraction, no zone) read in `zone`.
std::optional<UnixTime> ParseTimestamp(std::string_view text, const Zone& zone);

// The line with every subject field ( T="...", Exim's escapes \" and \\ honoured) replaced by
// one space. A subject without its closing quote is left as it is.
std::string removeSubjects(std::string_view line);

// The tokens Parse reads: runs of bytes other than ASCII white space, subject fields taken as
// one space, double-quoted strings (Exim's quoted local parts) kept whole inside their token.
// The exact rules are at the tokenizer in parse.cpp.
std::vector<std::string_view> tokenize(std::string_view line);

// The first "<=" in `s` (anywhere, not only as a token), or nullptr.
const char* findMarker(std::string_view s);

// Byte offsets [Begin, End) of the first subject field, for tests against the pattern's spans.
struct Span {
  size_t Begin = 0;
  size_t End = 0;
};
std::optional<Span> firstSubject(std::string_view line);

}  // namespace ravlin::mailshield
