// Feeds arbitrary bytes to the Exim log-line parser as one line and checks what an accepted
// event may hold; subject removal must never grow the line, and where no quoted string is left
// the parser's tokens must be those of the line with its subject fields removed. The event must
// be the one a plain reading of those tokens gives, with the offset looked up for the second.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mailshield/parse.h"

using ravlin::mailshield::Event;
using ravlin::mailshield::Zone;

namespace {

// The arrival line read the plain way, token by token from tokenize(), with the offset looked
// up for the second itself: what ParseInto, with its shortcuts, must give.
std::optional<Event> reference(std::string_view line, const Zone& zone) {
  const std::vector<std::string_view> tokens = ravlin::mailshield::tokenize(line);
  size_t marker = 0;
  while (marker < tokens.size() && tokens[marker] != "<=") ++marker;
  if (marker < 2 || marker + 1 >= tokens.size() || tokens.size() < 5) return std::nullopt;
  if (tokens[0].size() != 10 || tokens[1].size() != 8) return std::nullopt;
  const std::optional<ravlin::UnixTime> utc = ravlin::mailshield::ParseTimestamp(
      std::string(tokens[0]) + " " + std::string(tokens[1]), Zone::UTC());
  if (!utc) return std::nullopt;
  Event ev;
  const int64_t wall = utc->Sec;
  ev.Time = ravlin::UnixTime{wall - zone.OffsetAt(wall - zone.OffsetAt(wall)), 0};
  ev.Sender = std::string(tokens[marker + 1]);
  bool inPlace = true, afterFor = false, haveIP = false;
  std::string_view account, ip;
  for (size_t i = marker + 2; i < tokens.size(); ++i) {
    const std::string_view t = tokens[i];
    if (t.starts_with("A=")) {
      if (inPlace) {
        account = t.substr(2);
        if (const size_t colon = account.find(':'); colon != account.npos) {
          account = account.substr(colon + 1);
        }
      }
    } else if (t.starts_with("U=")) {
      if (inPlace && account.empty()) account = t.substr(2);
    } else if (t.starts_with("S=")) {
      inPlace = false;
      std::string_view digits = t.substr(2);
      if (digits.starts_with('+') && digits.size() > 1 && digits[1] >= '0' && digits[1] <= '9') {
        digits.remove_prefix(1);
      }
      int64_t v = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
        ev.Size = v;
      }
    } else if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      ip = t.substr(1, t.size() - 2);
      haveIP = true;
    } else if (t == "for") {
      inPlace = false;
      afterFor = true;
      ev.Recipients.clear();
      continue;
    } else if (t.starts_with("id=") || t == "from") {
      inPlace = false;
    }
    if (afterFor && t.find('@') != t.npos) {
      const size_t b = t.find_first_not_of("<>");
      ev.Recipients.emplace_back(t.substr(b, t.find_last_not_of("<>") - b + 1));
    }
  }
  ev.Account = std::string(account);
  if (haveIP) ev.SrcIP = std::string(ip);
  return ev;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (ravlin::mailshield::removeSubjects(line).size() > line.size()) std::abort();
  if (const auto span = ravlin::mailshield::firstSubject(line)) {
    if (span->Begin >= span->End || span->End > line.size()) std::abort();
  }
  // Where no quote is left once the subject fields are gone (every line Exim writes without a
  // quoted address), the tokens are those of the line with its subject fields removed.
  const std::string removed = ravlin::mailshield::removeSubjects(line);
  const std::vector<std::string_view> tokens = ravlin::mailshield::tokenize(line);
  if (removed.find('"') == std::string::npos) {
    std::vector<std::string_view> split;
    for (size_t i = 0; i < removed.size();) {
      auto space = [&](size_t k) { return strchr(" \t\n\v\f\r", removed[k]) && removed[k]; };
      while (i < removed.size() && space(i)) ++i;
      const size_t start = i;
      while (i < removed.size() && !space(i)) ++i;
      if (i > start) split.push_back(std::string_view(removed).substr(start, i - start));
    }
    if (tokens.size() != split.size()) std::abort();
    for (size_t k = 0; k < tokens.size(); ++k) {
      if (tokens[k] != split[k]) std::abort();
    }
  }
  // Tokens are disjoint, in order, and never start or end with white space.
  const char* prev = line.data();
  for (std::string_view t : tokens) {
    if (t.empty() || t.data() < prev || t.data() + t.size() > line.data() + line.size()) {
      std::abort();
    }
    const std::string_view space(" \t\n\v\f\r", 6);
    if (space.find(t.front()) != space.npos || space.find(t.back()) != space.npos) std::abort();
    prev = t.data() + t.size();
  }
  // One event for every input, as the log follower keeps one for every line.
  static Event ev;
  for (const Zone& zone : {Zone::UTC(), Zone::Fixed(-12600), Zone::Local()}) {
    const std::optional<Event> want = reference(line, zone);
    if (!ravlin::mailshield::ParseInto(line, zone, ev)) {
      if (want) std::abort();
      continue;
    }
    if (!want || ev.Time.Sec != want->Time.Sec || ev.Sender != want->Sender ||
        ev.Account != want->Account || ev.Size != want->Size || ev.SrcIP != want->SrcIP ||
        ev.Recipients != want->Recipients) {
      std::abort();
    }
    if (!ev.HasTime() && ev.Time.Sec != ravlin::kZeroTime.Sec) std::abort();
    if (ev.Sender.empty() || ev.Account.size() > size || ev.SrcIP.size() > size) std::abort();
    for (const std::string& r : ev.Recipients) {
      if (r.find('@') == std::string::npos || r.front() == '<' || r.back() == '>') std::abort();
    }
  }
  return 0;
}
