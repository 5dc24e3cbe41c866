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
#include <cstring>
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

    // The extended rules, after the core eight in reporting priority: request input reaching
    // execution through PHP's indirections, decoded payloads run, upload-and-run, command
    // execution with request input, and structures of well-known shells. They are evaluated
    // together in one pass (see ContentScan), so every pattern must stay cheap for a DFA: no
    // counted repetition of a broad class.
    {"ravlin-exec-input", "code or command execution of request input", "P1",
     R"((?i)(?:eval|assert|system|exec|passthru|popen|proc_open)\s*\(\s*(?:@?\s*[A-Za-z_]\w*\s*\(\s*)*@?\s*(?-i:(?:\$_(?:GET|POST|REQUEST|COOKIE|FILES)|\$_SERVER\s*\[\s*['"]HTTP_|\$HTTP_(?:GET|POST|COOKIE)_VARS|\$HTTP_POST_FILES|getallheaders\s*\(|php://input)))"},
    {"ravlin-dynamic-call-input", "variable function called with request input", "P1",
     R"(\$[A-Za-z\x80-\xff][\w\x80-\xff]*(?:\s*\[[^\]]*\])*\s*\(\s*(?:@?\s*[A-Za-z_]\w*\s*\(\s*)*@?\s*(?:\$_(?:GET|POST|REQUEST|COOKIE|FILES)|\$_SERVER\s*\[\s*['"]HTTP_))"},
    {"ravlin-callback-exec", "callback that names an executing or decoding function", "P1",
     R"((?i)(?:(?:call_user_func(?:_array)?|array_map|forward_static_call(?:_array)?|register_shutdown_function|register_tick_function|ob_start|set_error_handler|set_exception_handler)\s*\(\s*(?:['\"](?:assert|eval|system|shell_exec|passthru|exec|popen|proc_open|pcntl_exec|create_function)['\"]|(?:assert|eval|system|shell_exec|passthru|exec|popen|proc_open|pcntl_exec|create_function)\s*,|(?:base64_decode|gzinflate|gzuncompress|gzdecode|str_rot13|convert_uudecode)\s*\()|(?:(?:array_filter|array_walk(?:_recursive)?|array_reduce|u[ak]?sort|iterator_apply|preg_replace_callback)|(?:array_(?:intersect|diff)_u(?:assoc|key)|array_u(?:diff|intersect)(?:_u?assoc)?))\s*\([^;]*,\s*(?:['\"](?:assert|eval|system|shell_exec|passthru|exec|popen|proc_open|pcntl_exec|create_function)['\"]\s*\)|(?:base64_decode|gzinflate|gzuncompress|gzdecode|str_rot13|convert_uudecode)\s*\()))"},
    {"ravlin-rare-callback-input",
     "request input handed to a rarely used callback function", "P1",
     R"((?i)(?:array_(?:intersect|diff)_u(?:assoc|key)|array_u(?:diff|intersect)(?:_u?assoc)?|forward_static_call(?:_array)?|register_tick_function)\s*\([^;]*(?-i:\$_(?:GET|POST|REQUEST|COOKIE)))"},
    {"ravlin-preg-eval", "regular-expression replacement with the evaluating /e modifier", "P1",
     R"((?i)preg_(?:replace|filter)\s*\(\s*['\"][^'\"]*[/|~#!@%]\w*e\w*['\"]\s*,)"},
    {"ravlin-eval-decoder", "eval() or assert() of a decoded or decrypted payload", "P1",
     R"((?i)(?:eval|assert)\s*\(\s*(?:['\"]\?>['\"]\s*\.\s*)?@?\s*(?:(?:base64_decode|gzinflate|gzuncompress|gzdecode|str_rot13|strrev|hex2bin|convert_uudecode)|pack|openssl_decrypt|mcrypt_decrypt)\s*\()"},
    {"ravlin-upload-run", "uploaded file stored under a name the request chooses", "P1",
     R"((?i)(?:move_uploaded_file|copy)\s*\(\s*\$(?:_FILES|HTTP_POST_FILES)\s*\[[^\]]*\]\s*\[\s*['\"]tmp_name['\"]\s*\]\s*,\s*(?:[^;]*\$_(?:GET|POST|REQUEST)|[^;]*\$(?:_FILES|HTTP_POST_FILES)\s*\[[^\]]*\]\s*\[\s*['\"]name['\"]\s*\]\s*\)))"},
    {"ravlin-include-input", "include or require of request input", "P1",
     R"((?i)(?:include|require)(?:_once)?(?:\s*\(\s*|\s+)(?:@?\s*[A-Za-z_]\w*\s*\(\s*)*@?\s*(?-i:(?:\$_(?:GET|POST|REQUEST|COOKIE|FILES)|\$_SERVER\s*\[\s*['"]HTTP_|\$HTTP_(?:GET|POST|COOKIE)_VARS|\$HTTP_POST_FILES|getallheaders\s*\(|php://input)))"},
    {"ravlin-eval-var-input", "eval() of a variable in a file that reads request input", "P1",
     R"((?s)(?:eval|assert)\s*\(\s*(?:(?:''|"")\s*\.\s*)?@?\$[\w\x80-\xff]+\s*(?:\.\s*(?:''|"")\s*)?\).*(?:\$_(?:GET|POST|REQUEST|COOKIE|FILES)|\$_SERVER\s*\[\s*['"]HTTP_|\$HTTP_(?:GET|POST|COOKIE)_VARS|\$HTTP_POST_FILES|getallheaders\s*\(|php://input)|(?:\$_(?:GET|POST|REQUEST|COOKIE|FILES)|\$_SERVER\s*\[\s*['"]HTTP_|\$HTTP_(?:GET|POST|COOKIE)_VARS|\$HTTP_POST_FILES|getallheaders\s*\(|php://input).*(?:eval|assert)\s*\(\s*(?:(?:''|"")\s*\.\s*)?@?\$[\w\x80-\xff]+\s*(?:\.\s*(?:''|"")\s*)?\))"},
    {"ravlin-cmd-var-input",
     "system() or passthru() of a variable in a file that reads request input", "P1",
     R"((?s)\b(?:system|passthru)\s*\(\s*(?:\$|"[^"]*\$).*(?:\$_(?:GET|POST|REQUEST|COOKIE|FILES)|\$_SERVER\s*\[\s*['"]HTTP_|\$HTTP_(?:GET|POST|COOKIE)_VARS|\$HTTP_POST_FILES|getallheaders\s*\(|php://input)|(?:\$_(?:GET|POST|REQUEST|COOKIE|FILES)|\$_SERVER\s*\[\s*['"]HTTP_|\$HTTP_(?:GET|POST|COOKIE)_VARS|\$HTTP_POST_FILES|getallheaders\s*\(|php://input).*\b(?:system|passthru)\s*\(\s*(?:\$|"[^"]*\$))"},
    {"ravlin-eval-packed", "eval() of a variable in a file that decodes payloads", "P1",
     R"((?is)(?:base64_decode|gzinflate|gzuncompress|gzdecode|str_rot13|convert_uudecode)\s*\(.*(?:eval|assert)\s*\(\s*(?:(?:''|"")\s*\.\s*)?@?\$[\w\x80-\xff]+\s*(?:\.\s*(?:''|"")\s*)?\)|(?:eval|assert)\s*\(\s*(?:(?:''|"")\s*\.\s*)?@?\$[\w\x80-\xff]+\s*(?:\.\s*(?:''|"")\s*)?\).*(?:base64_decode|gzinflate|gzuncompress|gzdecode|str_rot13|convert_uudecode)\s*\()"},
    {"ravlin-backtick-input", "shell backticks around request input", "P1",
     R"((?:[=(.,;?:]|echo|print)\s*`\s*\$_(?:GET|POST|REQUEST|COOKIE)\s*\[[^\]`]*\]\s*`)"},
    {"ravlin-create-fn-var",
     "create_function() with an empty argument list and a variable body", "P1",
     R"((?i)create_function\s*\(\s*(?:''|"")\s*,\s*@?\$)"},
    {"ravlin-eval-odd-var", "eval() or assert() of a variable whose name is not ASCII", "P1",
     R"((?i)(?:eval|assert)\s*\(\s*@?\$[\x80-\xff])"},
    {"ravlin-decode-chain", "nested decoding of an embedded payload", "P2",
     R"((?i)(?:base64_decode|gzinflate|gzuncompress|gzdecode|str_rot13|convert_uudecode)\s*\(\s*(?:base64_decode|gzinflate|gzuncompress|gzdecode|str_rot13|convert_uudecode)\s*\()"},
    {"ravlin-cmd-param", "request parameter named as a shell command", "P2",
     R"(\$_(?:GET|POST|REQUEST|COOKIE)\s*\[\s*['\"](?i:cmd|command|exec|shell|execute)['\"])"},
    {"ravlin-superglobal-alias", "request variables reached by a built name", "P2",
     R"((?i)(?:\$\{\s*['"]_(?:GET|POST|REQUEST|COOKIE)['"]\s*\}|\$\$\w+\s*\[|array\s*\(\s*['"]_(?:POST|GET|REQUEST|COOKIE)['"]))"},
    {"ravlin-chr-chain", "string assembled from four or more chr() codes", "P2",
     R"((?i)(?:chr\s*\(\s*\d+\s*\)\s*\.\s*){3}chr\s*\()"},
    {"ravlin-fileop-input", "file read, written or deleted at a path from request input", "P2",
     R"((?i)(?:unlink|rmdir|chmod|fopen|readfile|file_put_contents|file_get_contents|highlight_file|show_source|opendir|scandir)\s*\(\s*(?:@?\s*[A-Za-z_]\w*\s*\(\s*)*@?\s*(?-i:\$_(?:GET|POST|REQUEST|COOKIE)))"},
    {"ravlin-globals-table", "functions called from a table in $GLOBALS by number", "P2",
     R"(\$GLOBALS\s*\[\s*['"][^'"]*['"]\s*\]\s*\[\s*\d+\s*\])"},
};

constexpr Signature kPath[] = {
    {"ravlin-php-in-uploads", "executable PHP inside an uploads directory", "P1",
     R"((?i)/wp-content/uploads/.*\.(php|phtml|php[0-9])$)"},
    {"ravlin-shell-name", "file named like a webshell", "P1",
     R"((?i)/(shell|c99|r57|wso|backdoor|webshell|cmd|filesman|adminer|bypass)\.(php|phtml)$)"},
    {"ravlin-php-in-cache", "PHP in a cache directory", "P2", R"((?i)/wp-content/cache/.*\.php$)"},
};

constexpr int kNumContent = std::size(kContent);
constexpr int kNumCore = 8;

// InspectContent must answer exactly what running the patterns one after another answers, but in
// about one pass over the buffer:
//  1. A vector scan lists, in increasing order, the positions where an anchor (below) starts.
//     Every match of a core rule starts at one of its anchors, and every match of an extended
//     rule contains one of the extended triggers, so no other position matters.
//  2. A short check at the candidate, written from the rule's pattern, drops most positions
//     that cannot start a match (a necessary condition, never a verdict), so floods of a rule's
//     leading literal cost no automaton work.
//  3. Core rules whose match has a bounded extent apart from white-space runs are tried anchored
//     at each candidate that passes; a failed attempt stops within a few bytes past the run, so
//     the attempts add up to linear time. After many failures one unanchored search from the
//     current candidate settles the rule.
//  4. The two core rules with an unbounded [^x]* run one unanchored search from their first
//     candidate, once the scan shows that no earlier rule has matched.
//  5. The extended rules run as one set, one unanchored pass over the whole buffer, only when no
//     core rule matched and one of their triggers passed its check.
//  6. The lowest rule that matched is the answer; candidates of rules that can no longer win
//     are dropped, and the scan stops once nothing can change the answer.

// How the one-pass inspection confirms a core rule once the scan has found where it could
// start. Anchored attempts at every candidate are linear in total only while a failed attempt
// cannot run far past the next candidate; the two rules with an unbounded [^x]* can, so they run
// one ordinary search from their first candidate instead.
enum class Confirm { Anchored, FromFirst };
constexpr Confirm kConfirm[kNumCore] = {
    Confirm::Anchored,  Confirm::Anchored,  Confirm::Anchored, Confirm::Anchored,
    Confirm::FromFirst, Confirm::FromFirst, Confirm::Anchored, Confirm::Anchored,
};

// What must follow (or precede) an occurrence of an extended trigger for some extended rule to
// match with that occurrence inside the match. Each is a necessary condition derived from the
// patterns; the set pass decides.
enum class Trigger : uint8_t {
  None,          // not a trigger
  Call,          // eval, assert, system, exec, passthru, popen, proc_open, create_function
  Decoder,       // base64_decode, gzinflate, gzuncompress, gzdecode, str_rot13, convert_uudecode
  Request,       // $_
  Preg,          // preg_replace / preg_filter with an /e pattern
  Include,       // include / require of request input
  Upload,        // tmp_name as the index of an uploaded file
  VarVar,        // $$name[
  Chr,           // chr( followed by a number
  GlobalsTable,  // $GLOBALS['name'][number]
  RareCallback,  // array_intersect_ukey and kin, forward_static_call, register_tick_function
  Quoted,        // '_ or "_ naming a request array
};

// A text that a core rule matches has a match that begins with one of the rule's anchors: the
// literal start of each top-level alternative, compared ASCII case-insensitively unless the rule
// is case-sensitive. (In Latin-1 mode (?i) folds ASCII letters only to their ASCII pair.)
// shell_exec needs no anchor of its own: its every match holds a match that starts at its exec.
// An anchor may also be an extended trigger; anchors that only trigger have the rule
// kTriggerOnly. Tests check this table against the patterns themselves on generated and hostile
// inputs.
//
// `Probe` is the offset of one inner byte that the vector scan tests besides the first and the
// last; for the core anchors each was chosen as the byte that left the fewest false candidates
// in real PHP applications (WordPress, phpMyAdmin, MediaWiki).
constexpr int kTriggerOnly = kNumCore;  // a pseudo rule: the extended set
struct Anchor {
  std::string_view Text;
  int Rule = 0;
  uint8_t Probe = 1;
  bool CaseSensitive = false;
  Trigger Trig = Trigger::None;
};
constexpr Anchor kAnchors[] = {
    {"eval", 0, 1, false, Trigger::Call},
    {"gzinflate", 1, 1, false, Trigger::Decoder},
    {"assert", 2, 4, false, Trigger::Call},
    {"system", 3, 1, false, Trigger::Call},
    {"passthru", 3, 5, false, Trigger::Call},
    {"popen", 3, 2, false, Trigger::Call},
    {"proc_open", 3, 4, false, Trigger::Call},
    {"exec", 3, 1, false, Trigger::Call},
    {"$_GET", 4, 2, true},
    {"$_POST", 4, 1, true},
    {"$_REQUEST", 4, 4, true},
    {"$_COOKIE", 4, 1, true},
    {"create_function", 5, 6, false, Trigger::Call},
    {"c99shell", 6, 1},
    {"r57shell", 6, 2},
    {"wso", 6, 1},
    {"b374k", 6, 1},
    {"filesman", 6, 4},
    {"angel_shell", 6, 5},
    {"mini", 6, 1},
    {"priv8", 6, 1},
    {"sh3ll", 6, 2},
    {"base64_decode", 7, 4, false, Trigger::Decoder},
    // Triggers of the extended rules only.
    {"$_", kTriggerOnly, 1, true, Trigger::Request},
    {"decode", kTriggerOnly, 2, false, Trigger::Decoder},
    {"uncompress", kTriggerOnly, 2, false, Trigger::Decoder},
    {"rot13", kTriggerOnly, 2, false, Trigger::Decoder},
    {"preg_", kTriggerOnly, 2, false, Trigger::Preg},
    {"tmp_name", kTriggerOnly, 3, false, Trigger::Upload},
    {"include", kTriggerOnly, 2, false, Trigger::Include},
    {"require", kTriggerOnly, 2, false, Trigger::Include},
    {"$$", kTriggerOnly, 1, true, Trigger::VarVar},
    {"'_", kTriggerOnly, 1, true, Trigger::Quoted},
    {"\"_", kTriggerOnly, 1, true, Trigger::Quoted},
    {"chr", kTriggerOnly, 1, false, Trigger::Chr},
    {"$GLOBALS", kTriggerOnly, 3, true, Trigger::GlobalsTable},
    {"_uassoc", kTriggerOnly, 3, false, Trigger::RareCallback},
    {"_ukey", kTriggerOnly, 2, false, Trigger::RareCallback},
    {"array_udiff", kTriggerOnly, 7, false, Trigger::RareCallback},
    {"array_uintersect", kTriggerOnly, 7, false, Trigger::RareCallback},
    {"forward_static_call", kTriggerOnly, 8, false, Trigger::RareCallback},
    {"register_tick_function", kTriggerOnly, 9, false, Trigger::RareCallback},
};
constexpr int kNumAnchors = std::size(kAnchors);
static_assert(kNumAnchors < 64);

constexpr bool anchorsWellFormed() {
  for (const Anchor& a : kAnchors) {
    if (a.Text.size() < 2 || a.Probe == 0 || a.Probe > a.Text.size() - 1) return false;
    if (a.Text.size() > 2 && a.Probe == a.Text.size() - 1) return false;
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

// The anchors of each core rule and, last, the trigger-only anchors (bit i: kAnchors[i]).
constexpr int kNumGroups = kNumCore + 1;
constexpr std::array<uint64_t, kNumGroups> makeRuleAnchors() {
  std::array<uint64_t, kNumGroups> t{};
  for (int i = 0; i < kNumAnchors; ++i) t[kAnchors[i].Rule] |= uint64_t{1} << i;
  return t;
}
constexpr std::array<uint64_t, kNumGroups> kRuleAnchors = makeRuleAnchors();

constexpr uint64_t makeMask(bool triggers) {
  uint64_t m = 0;
  for (int i = 0; i < kNumAnchors; ++i) {
    if (triggers ? kAnchors[i].Trig != Trigger::None : kAnchors[i].Rule < kNumCore) {
      m |= uint64_t{1} << i;
    }
  }
  return m;
}
constexpr uint64_t kCoreAnchors = makeMask(false);
constexpr uint64_t kTriggerAnchors = makeMask(true);
constexpr uint64_t kAllAnchors = (uint64_t{1} << kNumAnchors) - 1;
static_assert((kCoreAnchors | kTriggerAnchors) == kAllAnchors);

// Memory budget of the extended rules' combined automaton (RE2 gives two thirds to its cache).
// Measured on the stock applications and the shell collection: at 4 MiB the cache stays about
// 5 MiB resident with no loss of speed; at 2 MiB it holds 3.4 MiB but large files fall back to
// the rules one by one, 1.4x slower in total; the default 8 MiB gains nothing.
constexpr int64_t kExtendedSetMemory = 4 << 20;

struct Compiled {
  std::vector<std::unique_ptr<RE2>> content;
  // Each core rule alone, anchored at the start of its input. RE2::Match would extend a greedy
  // tail such as [A-Za-z0-9+/]{180,} to its end to report where the match stops; a set only
  // answers whether it matches and stops at the earliest match.
  std::vector<std::unique_ptr<RE2::Set>> anchored;
  // The extended rules together, unanchored: one pass reports every one that matches.
  std::unique_ptr<RE2::Set> extended;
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
    auto add = [](RE2::Set& set, const Signature& s) {
      std::string err;
      if (set.Add(re2::StringPiece(s.Pattern.data(), s.Pattern.size()), &err) < 0) {
        std::fprintf(stderr, "backdoor: signature %.*s does not compile as a set: %s\n",
                     static_cast<int>(s.ID.size()), s.ID.data(), err.c_str());
        std::abort();
      }
    };
    auto finish = [](RE2::Set& set) {
      if (!set.Compile()) {
        std::fprintf(stderr, "backdoor: signature set does not compile\n");
        std::abort();
      }
    };
    for (const Signature& s : kContent) content.push_back(compile(s.Pattern));
    for (int r = 0; r < kNumCore; ++r) {
      auto set = std::make_unique<RE2::Set>(opt, RE2::ANCHOR_START);
      add(*set, kContent[r]);
      finish(*set);
      anchored.push_back(std::move(set));
    }
    // The combined automaton's cache grows with what it has seen; a small budget keeps the
    // programs' memory flat at a small cost in speed on large hostile files (the cache starts
    // over when full, and a search that keeps filling it falls back to the rules one by one).
    RE2::Options setOpt = opt;
    setOpt.set_max_mem(kExtendedSetMemory);
    extended = std::make_unique<RE2::Set>(setOpt, RE2::UNANCHORED);
    for (int r = kNumCore; r < kNumContent; ++r) add(*extended, kContent[r]);
    finish(*extended);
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

// Byte classes of the patterns: \s (space, tab, line feed, carriage return, form feed), \w, and
// the first byte of [A-Za-z_]\w*.
constexpr bool isSpace(uint8_t b) {
  return b == ' ' || b == '\t' || b == '\n' || b == '\r' || b == '\f';
}
constexpr bool isWord(uint8_t b) {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_';
}
constexpr bool isIdentStart(uint8_t b) { return isWord(b) && !(b >= '0' && b <= '9'); }
constexpr bool isQuote(uint8_t b) { return b == '\'' || b == '"'; }

// A cursor over the text for the candidate checks; reading past either end gives 0, which no
// check accepts.
class Cursor {
 public:
  explicit Cursor(std::string_view text)
      : s_(reinterpret_cast<const uint8_t*>(text.data())), n_(text.size()) {}
  uint8_t At(size_t i) const { return i < n_ ? s_[i] : 0; }
  size_t SkipSpace(size_t i) const {
    while (i < n_ && isSpace(s_[i])) ++i;
    return i;
  }
  size_t SkipWord(size_t i) const {
    while (i < n_ && isWord(s_[i])) ++i;
    return i;
  }
  // The position of the last byte before i that is not white space, or npos.
  size_t BackSpace(size_t i) const {
    while (i > 0) {
      if (!isSpace(s_[i - 1])) return i - 1;
      --i;
    }
    return kNpos;
  }
  // Whether the word [i, j) equals `w`, ASCII case-insensitively.
  bool WordIs(size_t i, size_t j, std::string_view w) const {
    if (j - i != w.size()) return false;
    for (size_t k = 0; k < w.size(); ++k) {
      if (lowerASCII(s_[i + k]) != static_cast<uint8_t>(w[k])) return false;
    }
    return true;
  }
  size_t Size() const { return n_; }
  const uint8_t* Data() const { return s_; }

  static constexpr size_t kNpos = static_cast<size_t>(-1);

 private:
  const uint8_t* s_;
  size_t n_;
};

// Functions that decode or decrypt a payload, as the extended patterns name them.
bool isDecoder(const Cursor& c, size_t i, size_t j) {
  static constexpr std::string_view kNames[] = {
      "base64_decode", "gzinflate",  "gzuncompress", "gzdecode",        "str_rot13",
      "strrev",        "hex2bin",    "convert_uudecode", "pack",        "openssl_decrypt",
      "mcrypt_decrypt",
  };
  for (std::string_view n : kNames) {
    if (c.WordIs(i, j, n)) return true;
  }
  return false;
}

// Which candidates' checks give up on a flood. A check is retired for the rest of the buffer
// once no byte that its matches need (below) occurs from the candidate on: a buffer of nothing
// but "eval(" or "$_GET[" then costs the vector scan alone.
enum Role : int {
  kRoleCallEval = kNumCore,  // eval and assert as extended triggers
  kRoleCallOther,            // system, exec, passthru, popen, proc_open, create_function
  kRoleRequest,              // $_
  kNumRoles,
};
constexpr int kRoleNone = -1;

// For each role, bytes of which at least one follows the candidate in every match that the
// role's check could let through. Derived from the patterns: e.g. ravlin-eval-decode needs a
// decoder name after "eval(", so one of b, g, s, c in either case; an extended rule reached
// through a call needs a variable, an @, a quote, a comma, or the name of getallheaders, of
// php://input or (after eval) of a decoder.
constexpr std::string_view kNeeded[kNumRoles] = {
    "bBgGsScC",                          // 0 ravlin-eval-decode
    "bB",                                // 1 ravlin-gzinflate-b64
    "$",                                 // 2 ravlin-assert-input
    "$",                                 // 3 ravlin-shell-input
    "",                                  // 4 settles on its own
    "",                                  // 5 settles on its own
    "",                                  // 6 not retired
    "'\"",                              // 7 ravlin-long-b64-decode
    "$@'\",gGpPbBsScChHoOmM",          // extended, after eval or assert
    "$@'\",gGpP",                      // extended, after the other calls
    "('\"`",                            // extended, at $_
};

using ByteSet = std::array<bool, 256>;
constexpr std::array<ByteSet, kNumRoles> makeNeededSets() {
  std::array<ByteSet, kNumRoles> t{};
  for (int r = 0; r < kNumRoles; ++r) {
    for (char ch : kNeeded[r]) t[r][static_cast<uint8_t>(ch)] = true;
  }
  return t;
}
constexpr std::array<ByteSet, kNumRoles> kNeededSets = makeNeededSets();

// The role of an anchor's extended trigger check.
constexpr int triggerRole(const Anchor& a) {
  if (a.Trig == Trigger::Call) {
    return (a.Text == "eval" || a.Text == "assert") ? kRoleCallEval : kRoleCallOther;
  }
  return a.Trig == Trigger::Request ? kRoleRequest : kRoleNone;
}

constexpr std::array<uint64_t, kNumRoles> makeRoleAnchors() {
  std::array<uint64_t, kNumRoles> t{};
  for (int i = 0; i < kNumAnchors; ++i) {
    const int role = triggerRole(kAnchors[i]);
    if (role != kRoleNone) t[role] |= uint64_t{1} << i;
  }
  return t;
}
constexpr std::array<uint64_t, kNumRoles> kRoleAnchors = makeRoleAnchors();

// The first position at or after `from` whose byte is in the set, or npos.
size_t findAnyScalar(const uint8_t* s, size_t n, size_t from, const ByteSet& set) {
  for (size_t i = from; i < n; ++i) {
    if (set[s[i]]) return i;
  }
  return static_cast<size_t>(-1);
}

#ifdef RAVLIN_X86_SIMD
// Set membership of 32 bytes at a time with two table lookups: the low nibble selects which high
// nibbles (0 to 7: the needed bytes are ASCII) belong to the set.
struct NibbleTables {
  alignas(32) uint8_t Lo[32] = {};
  alignas(32) uint8_t Hi[32] = {};
};
constexpr NibbleTables nibbleTables(const ByteSet& set) {
  NibbleTables t;
  for (int b = 0; b < 128; ++b) {
    if (!set[b]) continue;
    t.Lo[b & 15] |= static_cast<uint8_t>(1 << (b >> 4));
    t.Lo[16 + (b & 15)] |= static_cast<uint8_t>(1 << (b >> 4));
  }
  for (int h = 0; h < 8; ++h) t.Hi[h] = t.Hi[16 + h] = static_cast<uint8_t>(1 << h);
  return t;
}
constexpr auto makeNibbleTables() {
  std::array<NibbleTables, kNumRoles> t{};
  for (int r = 0; r < kNumRoles; ++r) t[r] = nibbleTables(kNeededSets[r]);
  return t;
}
constexpr std::array<NibbleTables, kNumRoles> kNibbleTables = makeNibbleTables();

__attribute__((target("avx2"))) size_t findAnyAVX2(const uint8_t* s, size_t n, size_t from,
                                                  int role) {
  const NibbleTables& t = kNibbleTables[role];
  const __m256i lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.Lo));
  const __m256i hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.Hi));
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  size_t i = from;
  for (; i + 32 <= n; i += 32) {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    // Bytes of 0x80 and above have a high nibble of 8 to 15, which pshufb maps to 0.
    const __m256i h = _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(b, 4), nibble));
    const __m256i l = _mm256_shuffle_epi8(lo, b);
    const __m256i in = _mm256_and_si256(h, l);
    const uint32_t miss =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(in, _mm256_setzero_si256())));
    if (miss != 0xffffffffu) return i + __builtin_ctz(~miss);
  }
  return findAnyScalar(s, n, i, kNeededSets[role]);
}
#endif

size_t findAny(const uint8_t* s, size_t n, size_t from, int role) {
#ifdef RAVLIN_X86_SIMD
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return findAnyAVX2(s, n, from, role);
#endif
  return findAnyScalar(s, n, from, kNeededSets[role]);
}

// One inspection's progress through the candidates, which arrive in increasing position order.
class ContentScan {
 public:
  ContentScan(const Compiled& c, std::string_view text, RuleSet rules)
      : c_(c), text_(text), cur_(text) {
    firstPos_.fill(kNoPos);
    trigActive_ = rules == RuleSet::Extended ? kTriggerAnchors : 0;
  }

  // The anchors still worth reporting (bit i: kAnchors[i]); 0 once the answer is settled.
  uint64_t Active() const { return (coreActive_ & ~retiredCore_) | trigActive_; }

  // Handles one candidate position; false once the answer cannot change any more.
  bool Candidate(size_t p) {
    const uint8_t* s = cur_.Data();
    uint64_t set = kByFirst[foldByte(s[p])] & Active();
    while (set != 0) {
      const int i = __builtin_ctzll(set);
      set &= set - 1;
      const Anchor& a = kAnchors[i];
      if (!anchorAt(a, s + p, text_.size() - p)) continue;
      const size_t end = p + a.Text.size();
      // Only the $_ check looks before its candidate; the others need their bytes after it, so
      // a role retired here fails at p too.
      if ((trigActive_ >> i & 1) != 0) {
        const int role = triggerRole(a);
        if ((!retireAfter(role, p) || role == kRoleRequest) && triggers(a, p, end)) {
          extTriggered_ = true;
          trigActive_ = 0;
        }
      }
      if (((coreActive_ & ~retiredCore_) >> i & 1) == 0) continue;
      const int r = a.Rule;
      if (retireAfter(r, p) || !coreCheck(r, end)) continue;
      if (kConfirm[r] == Confirm::FromFirst) {
        firstPos_[r] = p;
        resolve(r, false);
      } else if (++attempts_[r] > kMaxAnchoredAttempts) {
        // Every earlier candidate failed its check or its anchored attempt, so no match starts
        // before p.
        resolve(r, search(r, p, RE2::UNANCHORED));
      } else if (search(r, p, RE2::ANCHOR_START)) {
        resolve(r, true);
      }
    }
    return Active() != 0;
  }

  // The rule that the table order reports, once every candidate was seen or Active() is 0.
  int Result() const {
    for (int r = 0; r < std::min(best_, kNumCore); ++r) {
      if (firstPos_[r] != kNoPos && search(r, firstPos_[r], RE2::UNANCHORED)) return r;
    }
    if (best_ != kNone || !extTriggered_) return best_;
    return extendedResult();
  }

  static constexpr int kNone = kNumContent;

 private:
  static constexpr size_t kNoPos = static_cast<size_t>(-1);

  // Content rules have no ^ or $, and the core ones no \b, so a search that starts at `from`
  // needs no context.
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

  // The first extended rule in table order that matches anywhere.
  int extendedResult() const {
    const re2::StringPiece text(text_.data(), text_.size());
    std::vector<int> hits;
    RE2::Set::ErrorInfo err{};
    if (c_.extended->Match(text, &hits, &err)) {
      return kNumCore + *std::min_element(hits.begin(), hits.end());
    }
    if (err.kind == RE2::Set::kNoError) return kNone;
    // Out of memory in the combined automaton: each rule on its own, in order.
    for (int r = kNumCore; r < kNumContent; ++r) {
      if (c_.content[r]->Match(text, 0, text.size(), RE2::UNANCHORED, nullptr, 0)) return r;
    }
    return kNone;
  }

  // Retires `role` for the candidates after p when none of the bytes its matches need occurs
  // after p, and says so. (A byte a check looks for before its candidate lies after every
  // earlier candidate, so later candidates find it after p.) The search remembers where the
  // next such byte is, so each byte is searched at most once per role.
  bool retireAfter(int role, size_t p) {
    if (role == kRoleNone || kNeeded[role].empty()) return false;
    if (nextNeeded_[role] != kUnknown && nextNeeded_[role] > p) return false;
    nextNeeded_[role] = findAny(cur_.Data(), text_.size(), p + 1, role);
    if (nextNeeded_[role] != kNoPos) return false;
    if (role < kNumCore) {
      retiredCore_ |= kRuleAnchors[role];
    } else {
      trigActive_ &= ~kRoleAnchors[role];
    }
    return true;
  }

  // Rule r needs no more candidates. A match also retires every later rule and the extended
  // set, which comes after all core rules.
  void resolve(int r, bool matched) {
    coreActive_ &= ~kRuleAnchors[r];
    if (matched) {
      best_ = r;
      for (int q = r + 1; q < kNumCore; ++q) coreActive_ &= ~kRuleAnchors[q];
      trigActive_ = 0;
    }
  }

  // A necessary condition for core rule r to match at a candidate whose anchor ends at `end`.
  // Rules 4 and 5 may also settle: when the byte they need no longer occurs, no later candidate
  // can match either.
  bool coreCheck(int r, size_t end) {
    const size_t i = cur_.SkipSpace(end);
    switch (r) {
      case 0: {  // eval\s*\(\s*(base64_decode|gzinflate|gzuncompress|str_rot13|convert_uudecode)
        if (cur_.At(i) != '(') return false;
        const uint8_t b = lowerASCII(cur_.At(cur_.SkipSpace(i + 1)));
        return b == 'b' || b == 'g' || b == 's' || b == 'c';
      }
      case 1:  // gzinflate\s*\(\s*base64_decode
        return cur_.At(i) == '(' && lowerASCII(cur_.At(cur_.SkipSpace(i + 1))) == 'b';
      case 2:  // assert\s*\(\s*\$_
      case 3: {
        const size_t k = cur_.SkipSpace(i + 1);
        return cur_.At(i) == '(' && cur_.At(k) == '$' && cur_.At(k + 1) == '_';
      }
      case 4: {  // \s*\[[^\]]*\]\s*\(
        if (cur_.At(i) != '[') return false;
        const size_t close = nextByte(']', i + 1, nextClose_);
        if (close == kNoPos) {
          resolve(4, false);
          return false;
        }
        return cur_.At(cur_.SkipSpace(close + 1)) == '(';
      }
      case 5: {  // \s*\([^)]*\$_
        if (cur_.At(i) != '(') return false;
        const size_t dollar = nextDollarUnderscore(i + 1);
        if (dollar == kNoPos) {
          resolve(5, false);
          return false;
        }
        const size_t paren = nextByte(')', i + 1, nextParen_);
        return paren == kNoPos || dollar < paren;
      }
      case 7: {  // \s*\(\s*['"]
        return cur_.At(i) == '(' && isQuote(cur_.At(cur_.SkipSpace(i + 1)));
      }
      default:
        return true;
    }
  }

  // The first `b` at or after `from`; `cache` remembers the last answer, which stays valid for
  // every later `from` up to it, so repeated calls read each byte once.
  size_t nextByte(uint8_t b, size_t from, size_t& cache) const {
    if (cache != kUnknown && (cache == kNoPos || cache >= from)) return cache;
    const void* hit = std::memchr(cur_.Data() + from, b, text_.size() - from);
    cache = hit == nullptr ? kNoPos : static_cast<const uint8_t*>(hit) - cur_.Data();
    return cache;
  }
  size_t nextDollarUnderscore(size_t from) {
    while (true) {
      const size_t d = nextByte('$', from, nextDollar_);
      if (d == kNoPos || cur_.At(d + 1) == '_') return d;
      from = d + 1;
    }
  }

  // Whether some extended rule can match with this occurrence of a trigger inside the match.
  bool triggers(const Anchor& a, size_t p, size_t end) {
    switch (a.Trig) {
      case Trigger::None:
        return false;
      case Trigger::Call:
        return callTriggers(p, end);
      case Trigger::Decoder: {
        // A decoder called on another decoder's result, or named as a callback: the first
        // argument of a callback function, or a later one.
        // The patterns have no \b: a decoder name may end a longer word.
        size_t start = p;
        while (start > 0 && isWord(cur_.At(start - 1))) --start;
        const size_t word = cur_.SkipWord(end);
        const size_t name = decoderEnding(start, word);
        const size_t i = cur_.SkipSpace(word);
        if (name == Cursor::kNpos || cur_.At(i) != '(') return false;
        const size_t k = cur_.SkipSpace(i + 1);
        if (decoderEnding(k, cur_.SkipWord(k)) == k) return true;
        const size_t before = cur_.BackSpace(name);
        if (name != start || before == Cursor::kNpos) return false;
        return cur_.At(before) == ',' || (cur_.At(before) == '(' && calleeIsCallback(before));
      }
      case Trigger::Request:
        return requestTriggers(p, end);
      case Trigger::Preg:
        return pregTriggers(end);
      case Trigger::Include: {
        const size_t i = cur_.SkipWord(end);
        if (i != end && !cur_.WordIs(end, i, "_once")) return false;
        const size_t k = cur_.SkipSpace(i);
        if (cur_.At(k) == '(') return chainReachesRequest(cur_.SkipSpace(k + 1));
        return k > i && chainReachesRequest(k);
      }
      case Trigger::Upload: {  // tmp_name'] , : the first argument of a copy or a move
        const size_t i = cur_.SkipSpace(end + 1);
        return isQuote(cur_.At(end)) && cur_.At(i) == ']' &&
               cur_.At(cur_.SkipSpace(i + 1)) == ',';
      }
      case Trigger::VarVar: {  // $$\w+\s*\[
        const size_t word = cur_.SkipWord(end);
        return word > end && cur_.At(cur_.SkipSpace(word)) == '[';
      }
      case Trigger::Chr: {  // \s*\(\s*\d+\s*\)\s*\.\s*chr
        size_t i = cur_.SkipSpace(end);
        if (cur_.At(i) != '(') return false;
        const size_t digits = cur_.SkipSpace(i + 1);
        i = digits;
        while (cur_.At(i) >= '0' && cur_.At(i) <= '9') ++i;
        if (i == digits) return false;
        i = cur_.SkipSpace(i);
        if (cur_.At(i) != ')') return false;
        i = cur_.SkipSpace(i + 1);
        if (cur_.At(i) != '.') return false;
        i = cur_.SkipSpace(i + 1);
        return cur_.WordIs(i, std::min(i + 3, cur_.Size()), "chr");
      }
      case Trigger::RareCallback: {  // the whole word is one of them, called
        static constexpr std::string_view kNames[] = {
            "array_intersect_uassoc", "array_intersect_ukey", "array_diff_uassoc",
            "array_diff_ukey",        "array_udiff",          "array_udiff_assoc",
            "array_udiff_uassoc",     "array_uintersect",     "array_uintersect_assoc",
            "array_uintersect_uassoc", "forward_static_call", "forward_static_call_array",
            "register_tick_function",
        };
        size_t start = p;
        while (start > 0 && isWord(cur_.At(start - 1))) --start;
        const size_t word = cur_.SkipWord(end);
        if (cur_.At(cur_.SkipSpace(word)) != '(') return false;
        for (std::string_view n : kNames) {
          if (word - start >= n.size() && cur_.WordIs(word - n.size(), word, n)) return true;
        }
        return false;
      }
      case Trigger::GlobalsTable: {  // \s*\[\s*['"][^'"]*['"]\s*\]\s*\[\s*\d
        size_t i = cur_.SkipSpace(end);
        if (cur_.At(i) != '[') return false;
        i = cur_.SkipSpace(i + 1);
        if (!isQuote(cur_.At(i))) return false;
        do {
          ++i;
        } while (i < cur_.Size() && !isQuote(cur_.At(i)));
        i = cur_.SkipSpace(i + 1);
        if (cur_.At(i) != ']') return false;
        i = cur_.SkipSpace(i + 1);
        if (cur_.At(i) != '[') return false;
        const uint8_t d = cur_.At(cur_.SkipSpace(i + 1));
        return d >= '0' && d <= '9';
      }
      case Trigger::Quoted:  // '_POST' and the like, in any case
        return requestName(end, /*caseless=*/true) && isQuote(cur_.At(cur_.SkipWord(end)));
    }
    return false;
  }

  // Where the name of a payload decoder starts when one ends the word [i, j), or npos.
  size_t decoderEnding(size_t i, size_t j) const {
    static constexpr std::string_view kNames[] = {
        "base64_decode", "gzinflate", "gzuncompress",
        "gzdecode",      "str_rot13", "convert_uudecode",
    };
    for (std::string_view n : kNames) {
      if (j - i >= n.size() && cur_.WordIs(j - n.size(), j, n)) return j - n.size();
    }
    return Cursor::kNpos;
  }

  // Whether GET, POST, REQUEST or COOKIE (upper case unless `caseless`) is the word at i.
  bool requestName(size_t i, bool caseless) const {
    const size_t j = cur_.SkipWord(i);
    for (std::string_view n : {"get", "post", "request", "cookie"}) {
      if (!cur_.WordIs(i, j, n)) continue;
      if (caseless) return true;
      for (size_t k = i; k < j; ++k) {
        if (cur_.At(k) < 'A' || cur_.At(k) > 'Z') return false;
      }
      return true;
    }
    return false;
  }

  // eval, assert, system, exec, passthru, popen, proc_open or create_function, either called or
  // named as a callback argument.
  bool callTriggers(size_t p, size_t end) {
    size_t start = p;  // shell_exec and pcntl_exec are found through their "exec"
    while (start > 0 && isWord(cur_.At(start - 1))) --start;
    const size_t word = cur_.SkipWord(end);
    const bool evalLike = cur_.WordIs(p, end, "eval") || cur_.WordIs(p, end, "assert");
    const bool shellLike = cur_.WordIs(p, end, "system") || cur_.WordIs(p, end, "passthru");
    const size_t i = cur_.SkipSpace(end);
    if (cur_.At(i) == '(') {
      size_t k = cur_.SkipSpace(i + 1);
      const uint8_t b = cur_.At(k);
      if (b == '@') return true;
      if (b == '$') {
        if (cur_.At(k + 1) == '_' || cur_.WordIs(k + 1, std::min(k + 6, cur_.Size()), "http_")) {
          return true;
        }
        // eval($code) or system($cmd), for the rules that pair them with request input or a
        // decoder elsewhere in the file.
        return evalLike || (shellLike && start == p);
      }
      if (isQuote(b)) {
        // eval('?>' . ...), eval('' . $x), system("... $x"), create_function('', $x)
        if (shellLike) return true;
        if (!evalLike && !cur_.WordIs(p, end, "create_function")) return false;
        return isQuote(cur_.At(k + 1)) ||
               (evalLike && cur_.At(k + 1) == '?' && cur_.At(k + 2) == '>' &&
                isQuote(cur_.At(k + 3)));
      }
      if (!isIdentStart(b)) return false;
      if (evalLike && isDecoder(cur_, k, cur_.SkipWord(k))) return true;
      return chainReachesRequest(k);
    }
    if (word != end) return false;
    // Callback argument: after an opening parenthesis or a comma, before a comma or a closing
    // parenthesis, bare or quoted.
    size_t before = cur_.BackSpace(start);
    size_t after = end;
    if (before != Cursor::kNpos && isQuote(cur_.At(before))) {
      if (!isQuote(cur_.At(after))) return false;
      before = cur_.BackSpace(before);
      ++after;
    }
    if (before == Cursor::kNpos) return false;
    const uint8_t open = cur_.At(before);
    const uint8_t close = cur_.At(cur_.SkipSpace(after));
    // The first argument of call_user_func and its kind (quoted, or bare before a comma), or
    // the last one (quoted) of array_filter, usort and their kind.
    const bool quoted = after != end;
    if (open == '(') return (quoted || close == ',') && calleeIsCallback(before);
    return open == ',' && close == ')' && quoted;
  }

  // Whether the word before the parenthesis at `open` ends in the name of a function that takes
  // a callback as its first argument.
  bool calleeIsCallback(size_t open) const {
    const size_t last = cur_.BackSpace(open);
    if (last == Cursor::kNpos || !isWord(cur_.At(last))) return false;
    size_t w = last;
    while (w > 0 && isWord(cur_.At(w - 1))) --w;
    static constexpr std::string_view kNames[] = {
        "call_user_func",          "call_user_func_array",       "array_map",
        "forward_static_call",     "forward_static_call_array",  "register_shutdown_function",
        "register_tick_function",  "ob_start",                   "set_error_handler",
        "set_exception_handler",
    };
    for (std::string_view n : kNames) {
      if (last + 1 - w >= n.size() && cur_.WordIs(last + 1 - n.size(), last + 1, n)) return true;
    }
    return false;
  }

  // $_: the argument, perhaps through nested calls, of a call whose callee is a variable, an
  // indexed expression or a file operation; the whole of a backtick command; or
  // $_GET/$_POST/$_REQUEST/$_COOKIE indexed by a command name.
  bool requestTriggers(size_t p, size_t end) {
    if (calleeTakesRequest(p)) return true;
    if (end != p + 2 || !requestName(end, /*caseless=*/false)) return false;
    const size_t i = cur_.SkipSpace(cur_.SkipWord(end));
    if (cur_.At(i) != '[') return false;
    const size_t before = cur_.BackSpace(p);
    if (before != Cursor::kNpos && cur_.At(before) == '`') return true;
    const size_t q = cur_.SkipSpace(i + 1);
    if (!isQuote(cur_.At(q))) return false;
    const size_t name = cur_.SkipWord(q + 1);
    if (!isQuote(cur_.At(name))) return false;
    for (std::string_view n : {"cmd", "command", "exec", "shell", "execute"}) {
      if (cur_.WordIs(q + 1, name, n)) return true;
    }
    return false;
  }

  // Walks back from a call argument at p through enclosing calls (name, white space, an
  // optional @, parenthesis): whether a callee on the way is $name, ends in ] or }, or ends in
  // the name of a file operation.
  bool calleeTakesRequest(size_t p) const {
    static constexpr std::string_view kFileOps[] = {
        "unlink",         "rmdir",       "chmod",   "fopen",  "readfile", "file_put_contents",
        "file_get_contents", "highlight_file", "show_source", "opendir", "scandir",
    };
    size_t i = p;
    while (true) {
      size_t open = cur_.BackSpace(i);
      if (open != Cursor::kNpos && cur_.At(open) == '@') open = cur_.BackSpace(open);
      if (open == Cursor::kNpos || cur_.At(open) != '(') return false;
      const size_t last = cur_.BackSpace(open);
      if (last == Cursor::kNpos) return false;
      const uint8_t b = cur_.At(last);
      if (b == ']' || b == '}') return true;
      if (!isWord(b) && b < 0x80) return false;
      size_t w = last;
      while (w > 0 && (isWord(cur_.At(w - 1)) || cur_.At(w - 1) >= 0x80)) --w;
      if (w > 0 && cur_.At(w - 1) == '$') return true;
      for (std::string_view n : kFileOps) {
        if (last + 1 - w >= n.size() && cur_.WordIs(last + 1 - n.size(), last + 1, n)) {
          return true;
        }
      }
      i = w;  // a function name: its call may itself be an argument
    }
  }

  // preg_replace or preg_filter whose pattern string ends in a delimiter and modifiers that
  // include e: the last run of word bytes before the pattern's closing quote holds an e.
  bool pregTriggers(size_t end) {
    const size_t name = cur_.SkipWord(end);
    if (!cur_.WordIs(end, name, "replace") && !cur_.WordIs(end, name, "filter")) return false;
    const size_t i = cur_.SkipSpace(name);
    if (cur_.At(i) != '(') return false;
    const size_t open = cur_.SkipSpace(i + 1);
    if (!isQuote(cur_.At(open))) return false;
    size_t close = open + 1;
    while (close < cur_.Size() && !isQuote(cur_.At(close))) ++close;
    if (close >= cur_.Size()) return false;
    bool e = false;
    size_t k = close;
    while (k > open + 1 && isWord(cur_.At(k - 1))) {
      e = e || lowerASCII(cur_.At(k - 1)) == 'e';
      --k;
    }
    return e && k > open + 1;
  }

  // From the start of a call's argument, past a chain of nested calls (name, parenthesis) and
  // @ signs: whether the chain ends at $_..., $HTTP_..., getallheaders or php://input. Candidates
  // inside a chain already followed share its end, so a flood of nested calls is read once.
  bool chainReachesRequest(size_t i) {
    if (i >= chainFrom_ && i < chainEnd_) return chainResult_;
    const size_t from = i;
    bool result = false;
    while (true) {
      i = cur_.SkipSpace(i);
      if (cur_.At(i) == '@') i = cur_.SkipSpace(i + 1);
      if (cur_.At(i) == '$') {
        result = cur_.At(i + 1) == '_' ||
                 cur_.WordIs(i + 1, std::min(i + 6, cur_.Size()), "http_");
        break;
      }
      if (!isIdentStart(cur_.At(i))) break;
      const size_t word = cur_.SkipWord(i);
      const size_t k = cur_.SkipSpace(word);
      if (cur_.WordIs(i, word, "getallheaders")) {
        result = true;
        break;
      }
      if (cur_.At(k) != '(') {
        result = cur_.WordIs(i, word, "php") && cur_.At(word) == ':';
        break;
      }
      i = k + 1;
    }
    chainFrom_ = from;
    chainEnd_ = std::max(i, from + 1);
    chainResult_ = result;
    return result;
  }

  static constexpr size_t kUnknown = static_cast<size_t>(-2);
  static constexpr std::array<size_t, kNumRoles> makeUnknown() {
    std::array<size_t, kNumRoles> t{};
    t.fill(kUnknown);
    return t;
  }

  const Compiled& c_;
  const std::string_view text_;
  const Cursor cur_;
  uint64_t coreActive_ = kCoreAnchors;
  uint64_t trigActive_ = 0;
  uint64_t retiredCore_ = 0;  // anchors of core rules retired by retireAfter
  bool extTriggered_ = false;
  int best_ = kNone;  // lowest core rule confirmed by an anchored or from-here search
  std::array<int, kNumCore> attempts_{};
  std::array<size_t, kNumRoles> nextNeeded_ = makeUnknown();  // caches of retired()
  std::array<size_t, kNumCore> firstPos_{};  // FromFirst rules: their first candidate
  size_t nextClose_ = kUnknown;              // caches of nextByte
  size_t nextParen_ = kUnknown;
  size_t nextDollar_ = kUnknown;
  size_t chainFrom_ = 0, chainEnd_ = 0;  // the last chain followed by chainReachesRequest
  bool chainResult_ = false;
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

// Only the anchors still active, so that a flood of one anchor stops costing candidate calls
// once it is settled. Every needle is still compared and then masked: a branch per anchor and
// block costs more than the comparison it would skip.
template <size_t... I>
__attribute__((target("avx2"), always_inline)) inline uint32_t activeNeedles(
    const uint8_t* p, __m256i b0, uint64_t active, std::index_sequence<I...>) {
  __m256i hits = _mm256_setzero_si256();
  ((hits = _mm256_or_si256(
        hits, _mm256_and_si256(needleHit<I>(p, b0),
                               _mm256_set1_epi64x(-static_cast<int64_t>(active >> I & 1))))),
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
  size_t i = 0;
  for (; i + 32 + kMaxOffset <= n; i += 32) {
    const __m256i b0 =
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)), fold);
    const uint64_t active = scan.Active();
    uint32_t bits =
        active == kAllAnchors
            ? static_cast<uint32_t>(_mm256_movemask_epi8(needleRange<0>(s + i, b0, all)))
            : activeNeedles(s + i, b0, active, all);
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

template <size_t... I>
__attribute__((target("avx512bw"), always_inline)) inline __mmask64 activeNeedles512(
    const uint8_t* p, __m512i b0, uint64_t active, std::index_sequence<I...>) {
  __mmask64 hits = 0;
  ((hits |= needleHit512<I>(p, b0) & (uint64_t{0} - (active >> I & 1))), ...);
  return hits;
}

__attribute__((target("avx512bw"))) size_t scanAVX512(std::string_view text, ContentScan& scan) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  const __m512i fold = _mm512_set1_epi8(0x20);
  constexpr auto all = std::make_index_sequence<kNumAnchors>{};
  size_t i = 0;
  for (; i + 64 + kMaxOffset <= n; i += 64) {
    const __m512i b0 = _mm512_or_si512(_mm512_loadu_si512(s + i), fold);
    const uint64_t active = scan.Active();
    uint64_t bits = active == kAllAnchors ? needleRange512<0>(s + i, b0, all)
                                          : activeNeedles512(s + i, b0, active, all);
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

int inspectContentRule(std::string_view content, Kernel kernel, RuleSet rules) {
  const Compiled& c = compiled();
  ContentScan scan(c, content, rules);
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

std::optional<Hit> InspectContent(std::string_view content, RuleSet rules) {
  return internal::InspectContentWith(bestKernel(), content, rules);
}

namespace internal {

bool KernelAvailable(Kernel k) {
#ifdef RAVLIN_X86_SIMD
  if (k == Kernel::AVX2) return __builtin_cpu_supports("avx2");
  if (k == Kernel::AVX512) return __builtin_cpu_supports("avx512bw");
#endif
  return k == Kernel::Scalar;
}

std::optional<Hit> InspectContentWith(Kernel k, std::string_view content, RuleSet rules) {
  const int r = inspectContentRule(content, k, rules);
  if (r == ContentScan::kNone) return std::nullopt;
  return makeHit(kContent[r], "content");
}

}  // namespace internal

std::string AccountOfPath(std::string_view path) { return HomeAccount(path); }

std::span<const Signature> ContentSignatures() { return std::span(kContent).first(kNumCore); }
std::span<const Signature> ExtendedSignatures() {
  return std::span(kContent).subspan(kNumCore);
}
std::span<const Signature> ContentSignatures(RuleSet rules) {
  return rules == RuleSet::Core ? ContentSignatures() : std::span<const Signature>(kContent);
}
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
