#include "internal/mailshield/parse.h"

#include <time.h>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>

#include "internal/base/calendar.h"

namespace ravlin::mailshield {

namespace {

// The white space that may precede a subject field: space, tab, line feed, form feed and
// carriage return (not vertical tab).
bool isSubjectSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// How a double-quoted string that opens at `open` ends. Its body is bytes other than '"' and
// '\\', or pairs of a backslash and any byte but a line feed: Exim's escapes in subjects (\" and
// \\) and in quoted local parts of addresses. `end` is one past the closing quote, or npos;
// `unterminated` tells that the scan reached the end of the line (so no later quote can close
// either), `stop` where a failed scan gave up.
struct BodyScan {
  size_t end = std::string_view::npos;
  bool unterminated = false;
  size_t stop = 0;
};
// The first '"' or '\\' at or after `i`, or the line's end.
size_t quoteStop(std::string_view s, size_t i) {
  const size_t n = s.size();
#if defined(__SSE2__)
  // Subjects are most of an arrival line's quoted bytes: sixteen at a time.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (n - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const int mask =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n && s[i] != '"' && s[i] != '\\') ++i;
  return i;
}

BodyScan scanQuoted(std::string_view s, size_t open) {
  size_t i = open + 1;
  for (;;) {
    i = quoteStop(s, i);
    if (i >= s.size()) break;
    if (s[i] == '"') return {i + 1, false, i};
    if (i + 1 >= s.size()) break;
    if (s[i + 1] == '\n') return {std::string_view::npos, false, i};
    i += 2;
  }
  return {std::string_view::npos, true, s.size()};
}

// The body of a subject field whose T=" is at `q`.
BodyScan scanBody(std::string_view s, size_t q) { return scanQuoted(s, q + 2); }

bool isSubjectStart(std::string_view s, size_t q) {
  return q > 0 && s.size() - q >= 3 && s[q] == 'T' && s[q + 1] == '=' && s[q + 2] == '"' &&
         isSubjectSpace(static_cast<unsigned char>(s[q - 1]));
}

// The next subject field whose leading white-space byte is at or after `from`.
//
// A field's body contains no closing quote before its own, so each candidate has exactly one
// possible end, and the first field found scanning left to right is the one a leftmost-first
// search finds. Nor can a failed candidate contain the start of a later one: that one's opening
// quote follows '=', so the failed scan would have taken it as a closing quote. Scanning thus
// resumes after the failure point, and the whole search stays linear in the line's length.
std::optional<Span> nextSubject(std::string_view s, size_t from) {
  size_t q = from + 1;  // position of the 'T'
  while (q < s.size()) {
    const void* hit = memmem(s.data() + q, s.size() - q, "T=\"", 3);
    if (hit == nullptr) return std::nullopt;
    q = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    if (!isSubjectStart(s, q)) {
      ++q;
      continue;
    }
    const BodyScan b = scanBody(s, q);
    if (b.end != std::string_view::npos) return Span{q - 1, b.end};
    if (b.unterminated) return std::nullopt;  // no later field can close either
    ++q;
  }
  return std::nullopt;
}

// Token separators: the ASCII white-space bytes. Every other byte (invalid UTF-8, NUL, U+00A0's
// bytes) is part of a token, so no byte sequence can hide a separator from the scanner.
constexpr std::array<bool, 256> kTokenSpace = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) t[c] = true;
  return t;
}();

bool isTokenSpace(char c) { return kTokenSpace[static_cast<unsigned char>(c)]; }

// The first token-space byte or double quote at or after `i`, or the line's end.
size_t tokenStop(std::string_view s, size_t i) {
  const size_t n = s.size();
#if defined(__SSE2__)
  // Sixteen bytes at a time: a space, a byte from tab to carriage return (9 to 13), or '"'.
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i four = _mm_set1_epi8(4);
  while (n - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i ctl = _mm_sub_epi8(v, nine);
    const __m128i isCtl = _mm_cmpeq_epi8(_mm_min_epu8(ctl, four), ctl);
    const __m128i stop =
        _mm_or_si128(isCtl, _mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, quote)));
    const int mask = _mm_movemask_epi8(stop);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n && !kTokenSpace[static_cast<unsigned char>(s[i])] && s[i] != '"') ++i;
  return i;
}

// Splits a line into tokens the way Exim writes them:
//
//   - Tokens are separated by runs of ASCII white space (space, tab, line feed, vertical tab,
//     form feed, carriage return); every other byte belongs to a token.
//   - A subject field is white space (not vertical tab), T=", a body and a closing '"', where
//     the body is bytes other than '"' and '\', or a backslash and any byte but a line feed.
//     Where a token would start with one, the field counts as white space instead. On a line
//     without other double quotes this is exactly: replace every match of the pattern
//     \sT="(?:[^"\\]|\\.)*" by one space, then split at white space.
//   - Inside a token, a '"' opens a quoted string with the same body rules (Exim writes quoted
//     local parts of addresses that way: "x A=local:victim y"@example.org, and Message-IDs
//     after id=). The string, white space and all, is part of the token, which goes on after
//     the closing quote. A '"' whose string never closes on the line is an ordinary byte.
//
// So no sender, Message-ID or recipient can hand the field scan a token of its own choosing.
// Each byte is looked at a bounded number of times: a quote that cannot close ends every later
// attempt (unterminated), or every attempt before the point where it failed.
class Tokens {
 public:
  explicit Tokens(std::string_view s) : s_(s) {}
  // Resumes after tokens already taken from `s`, whose bytes held no double quote.
  Tokens(std::string_view s, size_t from) : s_(s), i_(from) {}

  bool Next(std::string_view& tok) {
    const size_t n = s_.size();
    for (;;) {
      while (i_ < n && kTokenSpace[static_cast<unsigned char>(s_[i_])]) ++i_;
      if (i_ >= n) return false;
      if (quotes_ && isSubjectStart(s_, i_)) {
        const BodyScan b = scanBody(s_, i_);
        if (b.end != std::string_view::npos) {
          i_ = b.end;
          continue;
        }
        failed(b);
      }
      const size_t start = i_;
      for (;;) {
        i_ = tokenStop(s_, i_);
        if (i_ >= n || s_[i_] != '"') break;
        if (quotes_ && i_ >= quotesFrom_) {
          const BodyScan b = scanQuoted(s_, i_);
          if (b.end != std::string_view::npos) {
            i_ = b.end;
            continue;
          }
          failed(b);
        }
        ++i_;  // an ordinary byte
      }
      tok = s_.substr(start, i_ - start);
      return true;
    }
  }

 private:
  // After a quoted string (or subject) that could not close: unterminated, no later one can
  // either; one that failed at a backslash before a line feed leaves later ones possible, but
  // none that opens before that point (it would fail there too, with the same pairing of
  // escapes).
  void failed(const BodyScan& b) {
    if (b.unterminated) {
      quotes_ = false;
    } else {
      quotesFrom_ = std::max(quotesFrom_, b.stop);
    }
  }

  const std::string_view s_;
  size_t i_ = 0;
  bool quotes_ = true;     // false once a quote ran to the end of the line unclosed
  size_t quotesFrom_ = 0;  // quotes before this offset cannot close
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
int digits2(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// The days since 1970 of "YYYY-MM-DD" (10 bytes), or nothing when it is no calendar date. The
// last valid date is remembered per thread: a log's lines share their date for a whole day.
std::optional<int64_t> readDate(const char* d) {
  thread_local struct {
    char text[10] = {};
    int64_t days = 0;
    bool set = false;
  } last;
  if (last.set && memcmp(d, last.text, 10) == 0) return last.days;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!isDigit(d[i])) return std::nullopt;
  }
  if (d[4] != '-' || d[7] != '-') return std::nullopt;
  const int64_t year = digits2(d) * 100 + digits2(d + 2);
  const int month = digits2(d + 5);
  const int day = digits2(d + 8);
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
  memcpy(last.text, d, 10);
  last.days = DaysFromCivil(year, month, day);
  last.set = true;
  return last.days;
}

// The wall-clock reading of "YYYY-MM-DD" and "HH:MM:SS" as seconds since 1970 taken as UTC.
std::optional<int64_t> readWall(std::string_view date, std::string_view clock) {
  if (date.size() != 10 || clock.size() != 8) return std::nullopt;
  const char* c = clock.data();
  for (int i : {0, 1, 3, 4, 6, 7}) {
    if (!isDigit(c[i])) return std::nullopt;
  }
  if (c[2] != ':' || c[5] != ':') return std::nullopt;
  const int hour = digits2(c);
  const int minute = digits2(c + 3);
  const int second = digits2(c + 6);
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::optional<int64_t> days = readDate(date.data());
  if (!days) return std::nullopt;
  return *days * 86400 + hour * 3600 + minute * 60 + second;
}

// strconv.ParseInt(s, 10, 64): optional sign, decimal digits, in range, nothing else.
std::optional<int64_t> parseInt64(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || !isDigit(s[0])) return std::nullopt;
  }
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool startsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && memcmp(s.data(), p.data(), p.size()) == 0;
}

void assign(std::string& dst, std::string_view src) { dst.assign(src.data(), src.size()); }

}  // namespace

Zone Zone::Local() {
  static std::atomic<uint64_t> next{1};
  return Zone(true, 0, next.fetch_add(1, std::memory_order_relaxed));
}
Zone Zone::Fixed(int32_t offsetSeconds) { return Zone(false, offsetSeconds, 0); }

int32_t Zone::OffsetAt(int64_t unix) const {
  if (!local_) return offset_;
  const time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

namespace {

// Offsets are looked up for one hour at a time: localtime_r costs more than the rest of a line's
// parse, and a log's seconds change on almost every line. When the hour's first and last second
// have one offset, no single change lies between them, and two changes within one hour that
// cancel out occur in no zone of the time-zone database: from 1900 to 2100 the shortest time
// between two changes of offset there is four days (Africa/Freetown, 1939). An hour whose ends
// differ holds a change, and each of its seconds is looked up on its own.
constexpr int64_t kSpan = 3600;

// The last span that was found to have one offset, per thread: the readings taken as UTC and
// the corrected instants lie hours apart, so each has its own.
struct OffsetSpan {
  uint64_t zone = 0;  // 0: none
  int64_t first = 0;
  int64_t last = 0;
  int32_t offset = 0;
};

}  // namespace

int32_t Zone::spanOffset(int64_t unix, int which) const {
  thread_local OffsetSpan spans[2];
  OffsetSpan& s = spans[which];
  if (s.zone == id_ && unix >= s.first && unix <= s.last) return s.offset;
  // Far beyond any year a log line can show: no span, the second itself.
  constexpr int64_t kFar = int64_t{1} << 60;
  if (unix < -kFar || unix > kFar) return OffsetAt(unix);
  const int64_t first = unix - (unix % kSpan + kSpan) % kSpan;
  const int32_t a = OffsetAt(first);
  const int32_t b = OffsetAt(first + kSpan - 1);
  if (a != b) return OffsetAt(unix);
  s = {id_, first, first + kSpan - 1, a};
  return a;
}

int64_t Zone::FromWall(int64_t wall) const {
  if (!local_) return wall - offset_;
  // The offset at the reading taken as UTC is right unless a transition lies between the two
  // instants; the offset at the corrected instant settles that case.
  const int32_t guess = spanOffset(wall, 0);
  return wall - spanOffset(wall - guess, 1);
}

std::optional<UnixTime> ParseTimestamp(std::string_view text, const Zone& zone) {
  if (text.size() != 19 || text[10] != ' ') return std::nullopt;
  const std::optional<int64_t> wall = readWall(text.substr(0, 10), text.substr(11));
  if (!wall) return std::nullopt;
  return UnixTime{zone.FromWall(*wall), 0};
}

std::optional<Span> firstSubject(std::string_view line) { return nextSubject(line, 0); }

std::string removeSubjects(std::string_view line) {
  std::string out;
  size_t pos = 0;
  for (std::optional<Span> m = nextSubject(line, 0); m; m = nextSubject(line, m->End)) {
    out.append(line.substr(pos, m->Begin - pos));
    out.push_back(' ');
    pos = m->End;
  }
  out.append(line.substr(pos));
  return out;
}

bool ParseInto(std::string_view line, const Zone& zone, Event& out) {
  // The marker needs the two bytes "<=" in the line: taking a subject field as one space can
  // separate bytes but never join two, so a line without them is no arrival.
  if (findMarker(line) == nullptr) return false;

  // Exim starts each line with "YYYY-MM-DD HH:MM:SS ": when the two readings are that and
  // valid, their 19 bytes hold no white space or quote but the one separating them, so they
  // are the first two tokens, and the rest is tokenized from there.
  int64_t count = 0;
  int64_t wall = 0;
  size_t from = 0;
  if (line.size() >= 20 && line[10] == ' ' && isTokenSpace(line[19])) {
    if (const std::optional<int64_t> w = readWall(line.substr(0, 10), line.substr(11, 8))) {
      wall = *w;
      count = 2;
      from = 19;
    }
  }
  Tokens tokens(line, from);
  std::string_view date, tok, account, srcIP;
  bool haveSrcIP = false;
  bool afterFor = false;
  // Exim writes U= and A= between the sender and S=, before the Message-ID (id=), the subject,
  // the sender again (from) and the recipients (for), whose text its users choose. The first
  // of those fields ends the place where U= and A= count.
  bool inPlace = true;
  size_t recipients = 0;
  int64_t marker = -1;
  out.Size = 0;
  for (; tokens.Next(tok); ++count) {
    if (marker < 0) {
      if (tok.size() == 2 && tok[0] == '<' && tok[1] == '=') {
        if (count < 2) return false;  // the date and time must come first
        marker = count;
      } else if (count == 0) {
        date = tok;
      } else if (count == 1) {
        const std::optional<int64_t> w = readWall(date, tok);
        if (!w) return false;  // whatever follows, the line is rejected
        wall = *w;
      }
      continue;
    }
    if (count == marker + 1) {
      assign(out.Sender, tok);
      continue;
    }
    // One look at the first byte sorts out most tokens: few start like a field.
    switch (tok[0]) {
      case 'A':
        if (inPlace && startsWith(tok, "A=")) {
          std::string_view v = tok.substr(2);
          if (const void* colon = memchr(v.data(), ':', v.size())) {
            v.remove_prefix(static_cast<size_t>(static_cast<const char*>(colon) - v.data()) + 1);
          }
          account = v;
        }
        break;
      case 'U':
        if (inPlace && account.empty() && startsWith(tok, "U=")) account = tok.substr(2);
        break;
      case 'S':
        if (startsWith(tok, "S=")) {
          inPlace = false;
          if (const std::optional<int64_t> v = parseInt64(tok.substr(2))) out.Size = *v;
        }
        break;
      case '[':
        if (tok.size() >= 2 && tok.back() == ']') {
          srcIP = tok.substr(1, tok.size() - 2);
          haveSrcIP = true;
        }
        break;
      case 'f':
        if (tok == "for") {
          inPlace = false;
          afterFor = true;
          recipients = 0;
          continue;
        }
        if (tok == "from") inPlace = false;
        break;
      case 'i':
        if (startsWith(tok, "id=")) inPlace = false;
        break;
      default:
        break;
    }
    if (afterFor && memchr(tok.data(), '@', tok.size()) != nullptr) {
      // Holds '@', so what is left after the angle brackets is never empty.
      const char* b = tok.data();
      const char* e = b + tok.size();
      while (*b == '<' || *b == '>') ++b;
      while (e[-1] == '<' || e[-1] == '>') --e;
      const std::string_view r(b, static_cast<size_t>(e - b));
      if (recipients == out.Recipients.size()) {
        if (out.spareRecipients.empty()) {
          out.Recipients.emplace_back();
        } else {
          out.Recipients.push_back(std::move(out.spareRecipients.back()));
          out.spareRecipients.pop_back();
        }
      }
      assign(out.Recipients[recipients], r);
      ++recipients;
    }
  }
  if (count < 5 || marker < 0 || marker == count - 1) return false;

  while (out.Recipients.size() > recipients) {
    out.spareRecipients.push_back(std::move(out.Recipients.back()));
    out.Recipients.pop_back();
  }
  assign(out.Account, account);
  if (haveSrcIP) {
    assign(out.SrcIP, srcIP);
  } else {
    out.SrcIP.clear();
  }
  out.Time = UnixTime{zone.FromWall(wall), 0};
  return true;
}

std::vector<std::string_view> tokenize(std::string_view line) {
  std::vector<std::string_view> out;
  Tokens tokens(line);
  for (std::string_view tok; tokens.Next(tok);) out.push_back(tok);
  return out;
}

namespace {

// The first "<=" in [p, end), or nullptr.
const char* findMarkerFrom(const char* p, const char* const end) {
#if defined(__SSE2__)
  // Sixteen positions at a time: a '<' whose next byte is '='. Most log lines have neither.
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i eq = _mm_set1_epi8('=');
  while (end - p >= 17) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const int mask = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, lt), _mm_cmpeq_epi8(b, eq)));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; end - p >= 2; ++p) {
    if (p[0] == '<' && p[1] == '=') return p;
  }
  return nullptr;
}

#if defined(__x86_64__)
// Thirty-two positions at a time where the processor has AVX2: the shield passes every byte of
// the log through this search.
__attribute__((target("avx2"))) const char* findMarkerAVX2(const char* p, const char* const end) {
  const __m256i lt = _mm256_set1_epi8('<');
  const __m256i eq = _mm256_set1_epi8('=');
  while (end - p >= 33) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const uint32_t mask = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, lt), _mm256_cmpeq_epi8(b, eq))));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
  return findMarkerFrom(p, end);
}
#endif

}  // namespace

const char* findMarker(std::string_view s) {
  const char* const end = s.data() + s.size();
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return findMarkerAVX2(s.data(), end);
#endif
  return findMarkerFrom(s.data(), end);
}

std::optional<Event> Parse(std::string_view line, const Zone& zone) {
  Event ev;
  if (!ParseInto(line, zone, ev)) return std::nullopt;
  return ev;
}

}  // namespace ravlin::mailshield
