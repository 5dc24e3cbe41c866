// Feeds arbitrary bytes to the Exim log-line parser as one line and checks what an accepted
// event may hold; subject removal must never grow the line, and where no quoted string is left
// the parser's tokens must be those of the line with its subject fields removed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mailshield/parse.h"

using ravlin::mailshield::Event;
using ravlin::mailshield::Zone;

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
  for (const Zone& zone : {Zone::UTC(), Zone::Fixed(-12600), Zone::Local()}) {
    Event ev;
    if (!ravlin::mailshield::ParseInto(line, zone, ev)) continue;
    if (!ev.HasTime() && ev.Time.Sec != ravlin::kZeroTime.Sec) std::abort();
    if (ev.Sender.empty() || ev.Account.size() > size || ev.SrcIP.size() > size) std::abort();
    for (const std::string& r : ev.Recipients) {
      if (r.find('@') == std::string::npos || r.front() == '<' || r.back() == '>') std::abort();
    }
  }
  return 0;
}
