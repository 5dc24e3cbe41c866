#include "internal/backdoor/signatures.h"

#include "internal/backdoor/signatures_internal.h"
#include "internal/base/path.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define RAVLIN_X86_SIMD 1
#endif

namespace ravlin::backdoor {
namespace {

using internal::Kernel;

constexpr Signature kContent[] = {
    {"ravlin-eval-decode", "eval() of an obfuscated/encoded payload", "P1",
     R"((?i)eval\s*\(\s*(base64_decode|gzinflate|gzuncompress|str_rot13|convert_uudecode))"},
    {"ravlin-gzinflate-b64", "gzinflate(base64_decode(...)) packer", "P1",
     R"((?i)gzinflate\s*\(\s*base64_decode)"},
    {"ravlin-assert-input", "assert() driven by request input", "P1",
     R"((?i)assert\s*\(\s*\$_(GET|POST|REQUEST|COOKIE|SERVER))"},
    {"ravlin-shell-input", "shell command built from request input", "P1",
     R"((?i)(system|shell_exec|passthru|popen|proc_open|exec)\s*\(\s*\$_(GET|POST|REQUEST|COOKIE))"},
    {"ravlin-callback-input", "variable function called from request input", "P1",
     R"(\$_(GET|POST|REQUEST|COOKIE)\s*\[[^\]]*\]\s*\()"},
    {"ravlin-create-fn-input", "create_function() built from request input", "P1",
     R"((?i)create_function\s*\([^)]*\$_(GET|POST|REQUEST))"},
    {"ravlin-known-shell", "known webshell fingerprint", "P1",
     R"((?i)(c99shell|r57shell|wso[0-9]{2,4}|b374k|FilesMan|angel_shell|Mini\s?Shell|priv8|Sh3ll))"},
    {"ravlin-long-b64-decode", "decoding a large embedded base64 blob", "P2",
     R"((?i)base64_decode\s*\(\s*['"][A-Za-z0-9+/]{180,})"},
};

constexpr Signature kPath[] = {
    {"ravlin-php-in-uploads", "executable PHP inside an uploads directory", "P1",
     R"((?i)/wp-content/uploads/.*\.(php|phtml|php[0-9])$)"},
    {"ravlin-shell-name", "file named like a webshell", "P1",
     R"((?i)/(shell|c99|r57|wso|backdoor|webshell|cmd|filesman|adminer|bypass)\.(php|phtml)$)"},
    {"ravlin-php-in-cache", "PHP in a cache directory", "P2", R"((?i)/wp-content/cache/.*\.php$)"},
};

constexpr int kNumContent = std::size(kContent);

// InspectContent must answer exactly what running the eight patterns one after another answers,
// but in about one pass over the buffer:
//  1. A vector scan lists, in increasing order, the positions where an anchor (below) starts.
//     Every match of a rule starts at one of its anchors, so no other position matters.
//  2. Rules whose match has a bounded extent apart from white-space runs are tried anchored at
//     each of their candidates; a failed attempt stops within a few bytes past the run, so the
//     attempts add up to linear time. After many failures one unanchored search from the
//     current candidate settles the rule.
//  3. The two rules with an unbounded [^x]* run one unanchored search from their first
//     candidate, once the scan shows that no earlier rule has matched.
//  4. The lowest rule that matched is the answer; candidates of rules that can no longer win
//     are dropped, and the scan stops once nothing can change the answer.

// How the one-pass inspection confirms a content rule once the scan has found where it could
// start. Anchored attempts at every candidate are linear in total only while a failed attempt
// cannot run far past the next candidate; the two rules with an unbounded [^x]* can, so they run
// one ordinary search from their first candidate instead.
enum class Confirm { Anchored, FromFirst };
constexpr Confirm kConfirm[kNumContent] = {
    Confirm::Anchored,  Confirm::Anchored,  Confirm::Anchored, Confirm::Anchored,
    Confirm::FromFirst, Confirm::FromFirst, Confirm::Anchored, Confirm::Anchored,
};

// Every match of a content rule begins with one of its anchors: the literal start of each
// top-level alternative, compared ASCII case-insensitively unless the rule is case-sensitive.
// (In Latin-1 mode (?i) folds ASCII letters only to their ASCII pair.) Tests check this table
// against the patterns themselves on generated and hostile inputs.
//
// `Probe` is the offset of one inner byte that the vector scan tests besides the first and the
// last; each was chosen as the byte that left the fewest false candidates in real PHP
// applications (WordPress, phpMyAdmin, MediaWiki).
struct Anchor {
  std::string_view Text;
  int Rule = 0;
  uint8_t Probe = 1;
  bool CaseSensitive = false;
};
constexpr Anchor kAnchors[] = {
    {"eval", 0, 1},
    {"gzinflate", 1, 1},
    {"assert", 2, 4},
    {"system", 3, 1},
    {"shell_exec", 3, 7},
    {"passthru", 3, 5},
    {"popen", 3, 2},
    {"proc_open", 3, 4},
    {"exec", 3, 1},
    {"$_GET", 4, 2, true},
    {"$_POST", 4, 1, true},
    {"$_REQUEST", 4, 4, true},
    {"$_COOKIE", 4, 1, true},
    {"create_function", 5, 6},
    {"c99shell", 6, 1},
    {"r57shell", 6, 2},
    {"wso", 6, 1},
    {"b374k", 6, 1},
    {"filesman", 6, 4},
    {"angel_shell", 6, 5},
    {"mini", 6, 1},
    {"priv8", 6, 1},
    {"sh3ll", 6, 2},
    {"base64_decode", 7, 4},
};
constexpr int kNumAnchors = std::size(kAnchors);
static_assert(kNumAnchors < 64);

constexpr bool anchorsWellFormed() {
  for (const Anchor& a : kAnchors) {
    if (a.Text.size() < 3 || a.Probe == 0 || a.Probe >= a.Text.size() - 1) return false;
    for (char ch : a.Text) {
      if (!a.CaseSensitive && ch >= 'A' && ch <= 'Z') return false;  // compared lower-cased
    }
  }
  return true;
}
static_assert(anchorsWellFormed());

// After this many failed anchored attempts of one rule in one buffer, the rest of the buffer is
// searched once from the current candidate: a flood of near-misses then costs one pass.
constexpr int kMaxAnchoredAttempts = 32;

// Sets bit 0x20: maps ASCII letters to lower case (and a few other bytes onto each other, which
// only adds candidates that the anchor comparison then rejects).
constexpr uint8_t foldByte(char b) { return static_cast<uint8_t>(b) | 0x20; }
constexpr uint8_t lowerASCII(uint8_t b) { return (b >= 'A' && b <= 'Z') ? b + ('a' - 'A') : b; }

// For a folded byte, the anchors that may start with it (bit i: kAnchors[i]).
constexpr std::array<uint64_t, 256> makeByFirst() {
  std::array<uint64_t, 256> t{};
  for (int i = 0; i < kNumAnchors; ++i) t[foldByte(kAnchors[i].Text.front())] |= uint64_t{1} << i;
  return t;
}
constexpr std::array<uint64_t, 256> kByFirst = makeByFirst();

constexpr uint64_t kAllAnchors = (uint64_t{1} << kNumAnchors) - 1;

// The anchors of each rule (bit i: kAnchors[i]).
constexpr std::array<uint64_t, kNumContent> makeRuleAnchors() {
  std::array<uint64_t, kNumContent> t{};
  for (int i = 0; i < kNumAnchors; ++i) t[kAnchors[i].Rule] |= uint64_t{1} << i;
  return t;
}
constexpr std::array<uint64_t, kNumContent> kRuleAnchors = makeRuleAnchors();

struct Compiled {
  std::vector<std::unique_ptr<RE2>> content;
  // Each content rule alone, anchored at the start of its input. RE2::Match would extend a
  // greedy tail such as [A-Za-z0-9+/]{180,} to its end to report where the match stops; a set
  // only answers whether it matches and stops at the earliest match.
  std::vector<std::unique_ptr<RE2::Set>> anchored;
  std::vector<std::unique_ptr<RE2>> path;

  Compiled() {
    RE2::Options opt;
    opt.set_encoding(RE2::Options::EncodingLatin1);
    opt.set_log_errors(false);
    auto compile = [&](std::string_view pattern) {
      auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opt);
      if (!re->ok()) {
        std::fprintf(stderr, "backdoor: signature pattern %.*s does not compile: %s\n",
                     static_cast<int>(pattern.size()), pattern.data(), re->error().c_str());
        std::abort();
      }
      return re;
    };
    for (const Signature& s : kContent) {
      content.push_back(compile(s.Pattern));
      auto set = std::make_unique<RE2::Set>(opt, RE2::ANCHOR_START);
      std::string err;
      if (set->Add(re2::StringPiece(s.Pattern.data(), s.Pattern.size()), &err) != 0 ||
          !set->Compile()) {
        std::fprintf(stderr, "backdoor: signature %.*s does not compile as a set: %s\n",
                     static_cast<int>(s.ID.size()), s.ID.data(), err.c_str());
        std::abort();
      }
      anchored.push_back(std::move(set));
    }
    for (const Signature& s : kPath) path.push_back(compile(s.Pattern));
  }
};

const Compiled& compiled() {
  static const Compiled c;
  return c;
}

bool anchorAt(const Anchor& a, const uint8_t* s, size_t avail) {
  if (avail < a.Text.size()) return false;
  for (size_t i = 0; i < a.Text.size(); ++i) {
    const uint8_t want = static_cast<uint8_t>(a.Text[i]);
    const uint8_t got = a.CaseSensitive ? s[i] : lowerASCII(s[i]);
    if (got != want) return false;
  }
  return true;
}

// One inspection's progress through the candidates, which arrive in increasing position order.
class ContentScan {
 public:
  ContentScan(const Compiled& c, std::string_view text) : c_(c), text_(text) {
    firstPos_.fill(kNoPos);
  }

  // The anchors still worth reporting (bit i: kAnchors[i]); 0 once the answer is settled.
  uint64_t Active() const { return active_; }

  // Handles one candidate position; false once the answer cannot change any more.
  bool Candidate(size_t p) {
    const auto* s = reinterpret_cast<const uint8_t*>(text_.data());
    uint64_t set = kByFirst[foldByte(s[p])] & active_;
    while (set != 0) {
      const int i = __builtin_ctzll(set);
      set &= set - 1;
      const Anchor& a = kAnchors[i];
      const int r = a.Rule;
      if ((active_ >> i & 1) == 0 || !anchorAt(a, s + p, text_.size() - p)) continue;
      if (kConfirm[r] == Confirm::FromFirst) {
        firstPos_[r] = p;
        resolve(r, false);
      } else if (++attempts_[r] > kMaxAnchoredAttempts) {
        // Every earlier candidate failed anchored, so no match starts before p.
        resolve(r, search(r, p, RE2::UNANCHORED));
      } else if (search(r, p, RE2::ANCHOR_START)) {
        resolve(r, true);
      }
    }
    return active_ != 0;
  }

  // The rule that the table order reports, once every candidate was seen or Active() is 0.
  int Result() const {
    for (int r = 0; r < best_; ++r) {
      if (firstPos_[r] != kNoPos && search(r, firstPos_[r], RE2::UNANCHORED)) return r;
    }
    return best_;
  }

  static constexpr int kNone = kNumContent;

 private:
  static constexpr size_t kNoPos = static_cast<size_t>(-1);

  // Content rules have no ^, $ or \b, so a search that starts at `from` needs no context.
  bool search(int r, size_t from, RE2::Anchor anchor) const {
    const re2::StringPiece text(text_.data(), text_.size());
    if (anchor == RE2::ANCHOR_START) {
      RE2::Set::ErrorInfo err{};
      if (c_.anchored[r]->Match(text.substr(from), nullptr, &err)) return true;
      if (err.kind == RE2::Set::kNoError) return false;
      // The set's automaton ran out of memory: the plain search still gives the answer.
    }
    return c_.content[r]->Match(text, from, text_.size(), anchor, nullptr, 0);
  }

  // Rule r needs no more candidates. A match also retires every later rule.
  void resolve(int r, bool matched) {
    active_ &= ~kRuleAnchors[r];
    if (matched) {
      best_ = r;
      for (int q = r + 1; q < kNumContent; ++q) active_ &= ~kRuleAnchors[q];
    }
  }

  const Compiled& c_;
  const std::string_view text_;
  uint64_t active_ = kAllAnchors;
  int best_ = kNone;  // lowest rule confirmed by an anchored or from-here search
  std::array<int, kNumContent> attempts_{};
  std::array<size_t, kNumContent> firstPos_{};  // FromFirst rules: their first candidate
};

// Feeds `scan` every position from `from` on whose folded byte could start an anchor.
void scanScalar(std::string_view text, size_t from, ContentScan& scan) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t p = from; p < text.size(); ++p) {
    if ((kByFirst[foldByte(s[p])] & scan.Active()) != 0 && !scan.Candidate(p)) return;
  }
}

#ifdef RAVLIN_X86_SIMD
// The vector scan tests 32 positions at a time against three folded bytes of every anchor: its
// first, its probe byte and its last. The anchor list is unrolled at compile time, so the
// compiler shares loads between anchors. Positions whose loads would leave the buffer are left
// to the scalar loop.

// Three bytes that every occurrence of an anchor shows, folded.
struct Needle {
  uint8_t First = 0;
  uint8_t Mid = 0;
  uint8_t MidOffset = 0;
  uint8_t Last = 0;
  uint8_t LastOffset = 0;
};

constexpr Needle needleOf(const Anchor& a) {
  return Needle{foldByte(a.Text.front()), foldByte(a.Text[a.Probe]), a.Probe,
                foldByte(a.Text.back()), static_cast<uint8_t>(a.Text.size() - 1)};
}

constexpr size_t maxLastOffset() {
  size_t m = 0;
  for (const Anchor& a : kAnchors) m = std::max(m, a.Text.size() - 1);
  return m;
}
constexpr size_t kMaxOffset = maxLastOffset();

// Each needle byte repeated across a vector of `W` bytes: the loops compare against memory
// operands instead of rebuilding broadcasts in every iteration.
template <size_t W>
struct alignas(W) Splat {
  uint8_t B[W];
};
template <size_t W>
constexpr auto makeSplats() {
  std::array<std::array<Splat<W>, 3>, kNumAnchors> t{};
  for (int i = 0; i < kNumAnchors; ++i) {
    const Needle nd = needleOf(kAnchors[i]);
    for (size_t k = 0; k < W; ++k) {
      t[i][0].B[k] = nd.First;
      t[i][1].B[k] = nd.Mid;
      t[i][2].B[k] = nd.Last;
    }
  }
  return t;
}
alignas(32) constexpr auto kSplats = makeSplats<32>();

template <size_t I>
__attribute__((target("avx2"), always_inline)) inline __m256i needleHit(const uint8_t* p,
                                                                         __m256i b0) {
  constexpr Needle nd = needleOf(kAnchors[I]);
  const __m256i fold = _mm256_set1_epi8(0x20);
  const __m256i bm = _mm256_or_si256(
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + nd.MidOffset)), fold);
  const __m256i bl = _mm256_or_si256(
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + nd.LastOffset)), fold);
  const auto* c = reinterpret_cast<const __m256i*>(kSplats[I].data());
  const __m256i eqFirst = _mm256_cmpeq_epi8(b0, _mm256_load_si256(c));
  const __m256i eqMid = _mm256_cmpeq_epi8(bm, _mm256_load_si256(c + 1));
  const __m256i eqLast = _mm256_cmpeq_epi8(bl, _mm256_load_si256(c + 2));
  return _mm256_and_si256(eqFirst, _mm256_and_si256(eqMid, eqLast));
}

// Every needle of the anchors [First, First + sizeof...(I)), combined before one mask extraction.
template <size_t First, size_t... I>
__attribute__((target("avx2"), always_inline)) inline __m256i needleRange(
    const uint8_t* p, __m256i b0, std::index_sequence<I...>) {
  __m256i hits = _mm256_setzero_si256();
  ((hits = _mm256_or_si256(hits, needleHit<First + I>(p, b0))), ...);
  return hits;
}

// The anchors of one rule are contiguous in the table.
constexpr std::pair<size_t, size_t> ruleRange(int r) {
  size_t begin = kNumAnchors, end = 0;
  for (int i = 0; i < kNumAnchors; ++i) {
    if (kAnchors[i].Rule == r) {
      begin = std::min<size_t>(begin, i);
      end = i + 1;
    }
  }
  return {begin, end};
}
constexpr bool rulesContiguous() {
  for (int r = 0; r < kNumContent; ++r) {
    const auto [begin, end] = ruleRange(r);
    for (size_t i = begin; i < end; ++i) {
      if (kAnchors[i].Rule != r) return false;
    }
  }
  return true;
}
static_assert(rulesContiguous());

template <int R>
__attribute__((target("avx2"), always_inline)) inline __m256i ruleNeedles(const uint8_t* p,
                                                                           __m256i b0) {
  constexpr auto range = ruleRange(R);
  return needleRange<range.first>(p, b0, std::make_index_sequence<range.second - range.first>{});
}

// Only the rules still active (whole rules are settled at once): settled rules cost no
// comparisons, and a flood of one anchor stops costing candidate calls once its rule is settled.
template <int... R>
__attribute__((target("avx2"), always_inline)) inline uint32_t activeNeedles(
    const uint8_t* p, __m256i b0, uint64_t active, std::integer_sequence<int, R...>) {
  __m256i hits = _mm256_setzero_si256();
  ((hits = (active & kRuleAnchors[R]) != 0 ? _mm256_or_si256(hits, ruleNeedles<R>(p, b0)) : hits),
   ...);
  return static_cast<uint32_t>(_mm256_movemask_epi8(hits));
}

// Returns the first position not examined, or kStopped when the answer was settled.
constexpr size_t kStopped = static_cast<size_t>(-1);

__attribute__((target("avx2"))) size_t scanAVX2(std::string_view text, ContentScan& scan) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  const __m256i fold = _mm256_set1_epi8(0x20);
  constexpr auto all = std::make_index_sequence<kNumAnchors>{};
  constexpr auto rules = std::make_integer_sequence<int, kNumContent>{};
  size_t i = 0;
  for (; i + 32 + kMaxOffset <= n; i += 32) {
    const __m256i b0 =
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)), fold);
    const uint64_t active = scan.Active();
    uint32_t bits =
        active == kAllAnchors
            ? static_cast<uint32_t>(_mm256_movemask_epi8(needleRange<0>(s + i, b0, all)))
            : activeNeedles(s + i, b0, active, rules);
    while (bits != 0) {
      if (!scan.Candidate(i + __builtin_ctz(bits))) return kStopped;
      bits &= bits - 1;
    }
  }
  return i;
}

// The same scan 64 positions at a time, comparing into mask registers: a masked comparison
// does the AND of the three bytes for free.
alignas(64) constexpr auto kSplats64 = makeSplats<64>();

template <size_t I>
__attribute__((target("avx512bw"), always_inline)) inline __mmask64 needleHit512(const uint8_t* p,
                                                                                  __m512i b0) {
  constexpr Needle nd = needleOf(kAnchors[I]);
  const __m512i fold = _mm512_set1_epi8(0x20);
  const __m512i bm = _mm512_or_si512(_mm512_loadu_si512(p + nd.MidOffset), fold);
  const __m512i bl = _mm512_or_si512(_mm512_loadu_si512(p + nd.LastOffset), fold);
  const auto* c = reinterpret_cast<const __m512i*>(kSplats64[I].data());
  const __mmask64 first = _mm512_cmpeq_epi8_mask(b0, _mm512_load_si512(c));
  const __mmask64 mid = _mm512_mask_cmpeq_epi8_mask(first, bm, _mm512_load_si512(c + 1));
  return _mm512_mask_cmpeq_epi8_mask(mid, bl, _mm512_load_si512(c + 2));
}

template <size_t First, size_t... I>
__attribute__((target("avx512bw"), always_inline)) inline __mmask64 needleRange512(
    const uint8_t* p, __m512i b0, std::index_sequence<I...>) {
  __mmask64 hits = 0;
  ((hits |= needleHit512<First + I>(p, b0)), ...);
  return hits;
}

template <int R>
__attribute__((target("avx512bw"), always_inline)) inline __mmask64 ruleNeedles512(
    const uint8_t* p, __m512i b0) {
  constexpr auto range = ruleRange(R);
  return needleRange512<range.first>(p, b0,
                                     std::make_index_sequence<range.second - range.first>{});
}

template <int... R>
__attribute__((target("avx512bw"), always_inline)) inline __mmask64 activeNeedles512(
    const uint8_t* p, __m512i b0, uint64_t active, std::integer_sequence<int, R...>) {
  __mmask64 hits = 0;
  ((hits |= (active & kRuleAnchors[R]) != 0 ? ruleNeedles512<R>(p, b0) : 0), ...);
  return hits;
}

__attribute__((target("avx512bw"))) size_t scanAVX512(std::string_view text, ContentScan& scan) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  const __m512i fold = _mm512_set1_epi8(0x20);
  constexpr auto all = std::make_index_sequence<kNumAnchors>{};
  constexpr auto rules = std::make_integer_sequence<int, kNumContent>{};
  size_t i = 0;
  for (; i + 64 + kMaxOffset <= n; i += 64) {
    const __m512i b0 = _mm512_or_si512(_mm512_loadu_si512(s + i), fold);
    const uint64_t active = scan.Active();
    uint64_t bits = active == kAllAnchors ? needleRange512<0>(s + i, b0, all)
                                          : activeNeedles512(s + i, b0, active, rules);
    while (bits != 0) {
      if (!scan.Candidate(i + __builtin_ctzll(bits))) return kStopped;
      bits &= bits - 1;
    }
  }
  return i;
}
#endif

Kernel bestKernel() {
  static const Kernel best = internal::KernelAvailable(Kernel::AVX512) ? Kernel::AVX512
                             : internal::KernelAvailable(Kernel::AVX2) ? Kernel::AVX2
                                                                       : Kernel::Scalar;
  return best;
}

int inspectContentRule(std::string_view content, Kernel kernel) {
  const Compiled& c = compiled();
  ContentScan scan(c, content);
  size_t from = 0;
#ifdef RAVLIN_X86_SIMD
  if (kernel == Kernel::AVX512) from = scanAVX512(content, scan);
  if (kernel == Kernel::AVX2) from = scanAVX2(content, scan);
  if (from == kStopped) return scan.Result();
#endif
  scanScalar(content, from, scan);
  return scan.Result();
}

Hit makeHit(const Signature& s, std::string_view kind) {
  return Hit{std::string(s.ID), std::string(s.Description), std::string(s.Severity),
             std::string(kind)};
}

}  // namespace

void InitSignatures() { compiled(); }

std::optional<Hit> InspectPath(std::string_view path) {
  const Compiled& c = compiled();
  const re2::StringPiece text(path.data(), path.size());
  for (size_t i = 0; i < c.path.size(); ++i) {
    if (c.path[i]->Match(text, 0, text.size(), RE2::UNANCHORED, nullptr, 0)) {
      return makeHit(kPath[i], "path");
    }
  }
  return std::nullopt;
}

std::optional<Hit> InspectContent(std::string_view content) {
  return internal::InspectContentWith(bestKernel(), content);
}

namespace internal {

bool KernelAvailable(Kernel k) {
#ifdef RAVLIN_X86_SIMD
  if (k == Kernel::AVX2) return __builtin_cpu_supports("avx2");
  if (k == Kernel::AVX512) return __builtin_cpu_supports("avx512bw");
#endif
  return k == Kernel::Scalar;
}

std::optional<Hit> InspectContentWith(Kernel k, std::string_view content) {
  const int r = inspectContentRule(content, k);
  if (r == ContentScan::kNone) return std::nullopt;
  return makeHit(kContent[r], "content");
}

}  // namespace internal

std::string AccountOfPath(std::string_view path) { return HomeAccount(path); }

std::span<const Signature> ContentSignatures() { return kContent; }
std::span<const Signature> PathSignatures() { return kPath; }

std::optional<Span> MatchSignature(std::string_view id, std::string_view text) {
  const Compiled& c = compiled();
  const RE2* re = nullptr;
  for (size_t i = 0; i < std::size(kContent); ++i) {
    if (kContent[i].ID == id) re = c.content[i].get();
  }
  for (size_t i = 0; i < std::size(kPath); ++i) {
    if (kPath[i].ID == id) re = c.path[i].get();
  }
  if (re == nullptr) return std::nullopt;
  const re2::StringPiece in(text.data(), text.size());
  re2::StringPiece m;
  if (!re->Match(in, 0, in.size(), RE2::UNANCHORED, &m, 1)) return std::nullopt;
  const size_t begin = static_cast<size_t>(m.data() - in.data());
  return Span{begin, begin + m.size()};
}

}  // namespace ravlin::backdoor
