// The fixed web-shell rules and their pure, thread-safe inspection of paths and contents.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ravlin::backdoor {

struct Hit {
  std::string ID;
  std::string Description;
  std::string Severity;  // "P1" or "P2"
  std::string Kind;      // "path" or "content"
};

// One rule as compiled into the program. `Pattern` is the RE2 source text; every byte of the
// input is one character (Latin-1), so bytes that are not valid UTF-8 never make a rule fail.
struct Signature {
  std::string_view ID;
  std::string_view Description;
  std::string_view Severity;
  std::string_view Pattern;
  // More patterns, each of which must also match somewhere in the same content (before or
  // after Pattern's match, overlapping it or not) for the rule to match; empty for most rules.
  // A rule that pairs two behaviours of one script says so here instead of in a pattern of the
  // form A.*B|B.*A, which costs the combined automaton a state for every pair.
  std::span<const std::string_view> Also = {};
};

// Compiles the core and path rules; call once at start-up (later calls are free). A pattern
// that fails to compile aborts the program. The operations below compile on first use when it
// was not called, so forgetting it costs only latency; the extended rules are always compiled
// on first use, a set of them at a time.
void InitSignatures();

// The first path rule, in table order, that matches the whole path text. The path is used as
// given: not cleaned, resolved or case-folded.
std::optional<Hit> InspectPath(std::string_view path);
// Which content rules an inspection applies: the eight core rules alone, or the core rules
// followed by the extended rules (the default of both programs).
enum class RuleSet { Core, Extended };

// The first content rule, in table order, that matches anywhere in `content` (bytes, any value,
// any length: callers bound the size). Equal by construction to running the patterns one after
// another, but reads the buffer in one pass.
std::optional<Hit> InspectContent(std::string_view content, RuleSet rules = RuleSet::Extended);
// The hosting account of a path under /home ("^/home/([^/]+)/"), or "".
std::string AccountOfPath(std::string_view path);

// The tables, in the order that decides which rule a file is reported under: the eight core
// content rules; the extended content rules, which come after them; the path rules.
std::span<const Signature> ContentSignatures();
std::span<const Signature> ExtendedSignatures();
// The content rules that `rules` applies, in reporting order.
std::span<const Signature> ContentSignatures(RuleSet rules);
std::span<const Signature> PathSignatures();

// Byte offsets [Begin, End) of a match.
struct Span {
  size_t Begin = 0;
  size_t End = 0;
  bool operator==(const Span&) const = default;
};
// Runs the one rule `id` (either table) as a plain unanchored search over `text` and returns the
// leftmost-first match of its Pattern, when each of its Also patterns matches `text` as well;
// nullopt when it does not match or no rule has that ID. This is the rules' reference meaning,
// used to check the one-pass inspection against it.
std::optional<Span> MatchSignature(std::string_view id, std::string_view text);

}  // namespace ravlin::backdoor
