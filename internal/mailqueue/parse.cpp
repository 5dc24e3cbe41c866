/*
 * Turns the text of Exim's queue listing into per-message records. QueueScanner takes the listing
 * in pieces, splits it into lines and hands each line to line(). line() opens a message at each
 * header line, adds frozen marks and pending recipients from the lines under it, and closes it at
 * a blank line, the next header or Finish. Closing calls the callback with views into the
 * scanner's own buffers. ScanQueue runs one scanner over a whole string, and ParseQueue copies
 * each view into an owned Msg, reading the size token with sizeToBytes.
 */
#include "internal/mailqueue/parse.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "internal/base/text.h"

namespace ravlin::mailqueue {
namespace {

constexpr std::string_view kFrozenMarker = "*** frozen ***";
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// \s of the header pattern: no \v, unlike TrimASCIISpace.
inline bool isPatternSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Example: "  25m 2.9K 1abc-000 <a@x> *** frozen ***" gives Age "25", Unit "m", Size "2.9K", ID
// "1abc-000" and Sender "a@x", with End at the space after '>'; the rest is left to the caller.
std::optional<Header> matchHeader(std::string_view s) {
  const size_t n = s.size();
  size_t i = 0;
  // Each run below is maximal: the character class that follows it is disjoint from the run's
  // own, so no shorter run could let the rest match.
  auto skipSpace = [&] {
    const size_t from = i;
    while (i < n && isPatternSpace(s[i])) ++i;
    return i > from;
  };
  auto token = [&](std::string_view& into) {
    const size_t from = i;
    while (i < n && !isPatternSpace(s[i])) ++i;
    into = s.substr(from, i - from);
    return i > from;
  };

  Header h;
  skipSpace();
  const size_t ageFrom = i;
  while (i < n && isDigit(s[i])) ++i;
  // Digits that run to the end leave no unit, and the unit must follow the digits directly.
  if (i == ageFrom || i == n) return std::nullopt;
  const char unit = s[i];
  if (unit != 's' && unit != 'm' && unit != 'h' && unit != 'd') return std::nullopt;
  h.Age = s.substr(ageFrom, i - ageFrom);
  h.Unit = s.substr(i, 1);
  ++i;
  // Each of the three gaps needs at least one blank, including the one before '<'.
  if (!skipSpace() || !token(h.Size) || !skipSpace() || !token(h.ID) || !skipSpace()) {
    return std::nullopt;
  }
  if (i == n || s[i] != '<') return std::nullopt;
  const size_t close = s.find('>', i + 1);
  if (close == std::string_view::npos) return std::nullopt;
  // "<>" gives an empty sender.
  h.Sender = s.substr(i + 1, close - i - 1);
  h.End = close + 1;
  return h;
}

int64_t ageToMin(std::string_view digits, std::string_view unit) {
  // Worked: "3","h" gives 180 and "2","d" gives 2880; "45","s" gives 0, as does any unit other
  // than d, h or m.
  int64_t factor = 0;
  if (unit == "d") {
    factor = 1440;
  } else if (unit == "h") {
    factor = 60;
  } else if (unit == "m") {
    factor = 1;
  }
  if (digits.empty()) return 0;
  int64_t n = 0;
  for (char c : digits) {
    // A non-digit returns 0 even after the number has saturated.
    if (!isDigit(c)) return 0;
    // Checked before multiplying, so n * 10 plus the digit never passes INT64_MAX.
    if (n > (kInt64Max - (c - '0')) / 10) {
      n = kInt64Max;  // far beyond any real age; keep reading only to reject non-digits
      continue;
    }
    n = n * 10 + (c - '0');
  }
  // A zero factor skips this check and yields 0.
  if (factor != 0 && n > kInt64Max / factor) return kInt64Max;
  return n * factor;
}

int64_t sizeToBytes(std::string_view token) {
  // Worked: "2.9K" is 2.9 × 1024 = 2969.6, truncated to 2969; "-2.9K" gives -2969; "12x" gives 0
  // because the whole token must be read.
  std::string_view t = TrimASCIISpace(token);
  if (t.empty()) return 0;
  double factor = 1;
  switch (t.back()) {
    case 'K':
    case 'k':
      factor = 1024;
      break;
    case 'M':
    case 'm':
      factor = 1048576;
      break;
    case 'G':
    case 'g':
      factor = 1073741824;
      break;
    default:
      break;
  }
  if (factor != 1) t.remove_suffix(1);
  // A plain decimal number only: an optional sign, digits with an optional point, an optional
  // exponent. from_chars takes no "+" and would take "inf"/"nan", which are no sizes.
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    // Without this, "+-5" would reach from_chars as "-5" and be read as -5.
    if (!t.empty() && t.front() == '-') return 0;
  }
  const std::string_view digits = (!t.empty() && t.front() == '-') ? t.substr(1) : t;
  // Rejects "inf" and "nan" with or without a sign; ".5" is still read.
  if (digits.empty() || !(isDigit(digits.front()) || digits.front() == '.')) return 0;
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return 0;
  const double bytes = std::trunc(v * factor);
  // 2^63 is exactly representable; anything at or past it does not fit.
  if (bytes >= 9223372036854775808.0) return kInt64Max;
  if (bytes < -9223372036854775808.0) return kInt64Min;
  return static_cast<int64_t>(bytes);
}

QueueScanner::QueueScanner(Fn fn, bool keepRecipients, size_t maxLine)
    : fn_(std::move(fn)), keep_(keepRecipients), maxLine_(maxLine) {}

void QueueScanner::Feed(std::string_view piece) {
  while (!piece.empty()) {
    const size_t nl = piece.find('\n');
    const std::string_view part = piece.substr(0, nl);
    if (nl != std::string_view::npos && partial_.empty()) {
      line(part);  // the common case: a whole line inside the piece, read in place
    } else {
      // Once the carried line reaches maxLine_ bytes, its further bytes are dropped until its line
      // feed. Example: the pieces "ab" and "c\nd" deliver the line "abc" and carry "d".
      if (partial_.size() < maxLine_) {
        partial_.append(part.substr(0, maxLine_ - partial_.size()));
      }
      if (nl != std::string_view::npos) {
        line(partial_);
        partial_.clear();
      }
    }
    // No line feed is left, so the tail stays in partial_ for the next piece or Finish.
    if (nl == std::string_view::npos) return;
    piece.remove_prefix(nl + 1);
  }
}

void QueueScanner::Finish() {
  // An empty partial_ is an empty line, which closes the open message just as a blank line does.
  line(partial_);
  partial_.clear();
  closeCurrent();
}

void QueueScanner::closeCurrent() {
  // A second blank line in a row finds nothing open and emits nothing.
  if (!open_) return;
  // The views are built only now, after the last emplace_back, because growing rcpts_ can move the
  // strings they point at.
  views_.assign(rcpts_.begin(), rcpts_.end());
  fn_(MsgView{.ID = id_,
              .AgeMin = ageMin_,
              .Size = size_,
              .Sender = sender_,
              .Recipients = &views_,
              .RecipientCount = rcptCount_,
              .Frozen = frozen_});
  open_ = false;
  rcpts_.clear();
  rcptCount_ = 0;
}

void QueueScanner::line(std::string_view line) {
  // Order matters: a blank line closes the message, a header opens a new one even while one is
  // open, and other lines count only inside a message, so text before the first header is ignored.
  const std::string_view trimmed = TrimASCIISpace(line);
  if (trimmed.empty()) {
    closeCurrent();
  } else if (std::optional<Header> h = matchHeader(line)) {
    closeCurrent();
    open_ = true;
    id_.assign(h->ID);
    ageMin_ = ageToMin(h->Age, h->Unit);
    size_.assign(h->Size);
    sender_.assign(h->Sender);
    frozen_ = line.find(kFrozenMarker) != std::string_view::npos;
  } else if (open_) {
    if (trimmed.find(kFrozenMarker) != std::string_view::npos) {
      frozen_ = true;
    } else if (trimmed.starts_with("D ") || trimmed.front() == '-') {
      // Delivered recipients and Exim's notes are not pending.
    } else if (trimmed.find('@') != std::string_view::npos) {
      ++rcptCount_;
      if (keep_) rcpts_.emplace_back(trimmed);
    }
  }
}

void ScanQueue(std::string_view out, const std::function<void(const MsgView&)>& fn) {
  // maxLine is one more than the whole text, so no line of it is cut short.
  QueueScanner scan(fn, true, out.size() + 1);
  scan.Feed(out);
  scan.Finish();
}

std::vector<Msg> ParseQueue(std::string_view out) {
  std::vector<Msg> msgs;
  ScanQueue(out, [&msgs](const MsgView& v) {
    // The views last only for this callback, so each field is copied into the Msg here.
    Msg& m = msgs.emplace_back();
    m.ID = v.ID;
    m.AgeMin = v.AgeMin;
    m.SizeBytes = sizeToBytes(v.Size);
    m.Sender = v.Sender;
    m.Recipients.assign(v.Recipients->begin(), v.Recipients->end());
    m.Frozen = v.Frozen;
  });
  return msgs;
}

}  // namespace ravlin::mailqueue
