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
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define RAVLIN_X86_SIMD 1
#endif

namespace ravlin::backdoor {
namespace {

using internal::Kernel;

// Patterns that repeat one piece for every letter or name are assembled at compile time from
// the pieces below. A builder is a type whose Write(out) streams the text into `out`: Built<B>
// measures it, then keeps it in static storage. (std::string of the standard library here is
// not usable in constant expressions by every compiler the project builds with.)
struct Measure {
  size_t N = 0;
  constexpr Measure& operator<<(std::string_view v) {
    N += v.size();
    return *this;
  }
};
template <size_t Size>
struct Store {
  std::array<char, Size> Text{};
  size_t N = 0;
  constexpr Store& operator<<(std::string_view v) {
    for (char c : v) Text[N++] = c;
    return *this;
  }
};
template <class Builder>
struct Built {
  static constexpr size_t kSize = [] {
    Measure m;
    Builder::Write(m);
    return m.N;
  }();
  static constexpr std::array<char, kSize> kText = [] {
    Store<kSize> s;
    Builder::Write(s);
    return s.Text;
  }();
  static constexpr std::string_view kView{kText.data(), kSize};
};

// Request input as the extended rules read it: the request arrays, HTTP_ headers through
// $_SERVER or getenv(), the arrays of old PHP versions, getallheaders() and the raw body.
constexpr std::string_view kRequestInput =
    R"(\$_(?:GET|POST|REQUEST|COOKIE|FILES)|\$_SERVER\s*\[\s*['"]HTTP_|\$HTTP_(?:GET|POST|COOKIE)_VARS|\$HTTP_POST_FILES|getallheaders\s*\(|['"]?php://input|getenv\s*\(\s*['"]HTTP_)";
// A chain of calls around an argument, as in stripslashes(base64_decode(...)).
constexpr std::string_view kCallChain = R"((?:@?\s*[A-Za-z_]\w*\s*\(\s*)*@?\s*)";

struct ExecInput {
  template <class Out>
  static constexpr void Write(Out& o) {
    o << R"((?i)(?:eval|assert|system|exec|passthru|popen|proc_open)\s*\(\s*)" << kCallChain
      << "(?-i:(?:" << kRequestInput << "))";
  }
};
struct IncludeInput {
  template <class Out>
  static constexpr void Write(Out& o) {
    o << R"((?i)(?:include|require)(?:_once)?(?:\s*\(\s*|\s+))" << kCallChain << "(?-i:(?:"
      << kRequestInput << "))";
  }
};

// A junction of two quoted strings: 'ev' . 'al'. Only spaces may come before the dot, which
// keeps the junction's start to the anchors of Trigger::Concat.
constexpr std::string_view kJunction = R"(['"] *\.\s*['"])";
template <class Out>
constexpr void junctioned(Out& o, std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    o << name.substr(i, 1);
    if (i + 1 < name.size()) o << "(?:" << kJunction << ")?";
  }
}
// Names of executing and decoding functions that obfuscators split, spell backwards or hide in
// junk.
constexpr std::string_view kSplitNames[] = {
    "eval",   "assert",     "base64_decode", "gzinflate", "gzuncompress",   "str_rot13",
    "create_function", "system", "shell_exec", "passthru", "call_user_func",
};
// ravlin-split-name: one of the names with at least one junction between its letters, the
// name not glued to a word before it.
struct SplitName {
  template <class Out>
  static constexpr void Write(Out& o) {
    o << R"((?i)[^a-z0-9_](?:)";
    bool first = true;
    for (std::string_view n : kSplitNames) {
      for (size_t i = 1; i < n.size(); ++i) {
        if (!first) o << "|";
        first = false;
        o << n.substr(0, i) << kJunction;
        junctioned(o, n.substr(i));
      }
    }
    o << ")";
  }
};
// ravlin-strrev-name: a name backwards in a string, whole (the short ones, which ordinary
// words may contain) or anywhere in it, perhaps split by junctions.
constexpr std::string_view kReversedShort[] = {"lave", "tressa", "metsys"};
constexpr std::string_view kReversedLong[] = {
    "noitcnuf_etaerc", "edoced_46esab", "etalfnizg",  "sserpmocnuzg",
    "31tor_rts",       "cexe_llehs",    "urhtssap",   "cnuf_resu_llac",
};
struct ReversedName {
  template <class Out>
  static constexpr void Write(Out& o) {
    o << R"((?i)['"](?:)";
    for (size_t i = 0; i < std::size(kReversedShort); ++i) {
      if (i > 0) o << "|";
      junctioned(o, kReversedShort[i]);
    }
    o << R"()['"]|['"][^'"]*(?:)";
    for (size_t i = 0; i < std::size(kReversedLong); ++i) {
      if (i > 0) o << "|";
      junctioned(o, kReversedLong[i]);
    }
    o << ")";
  }
};
// ravlin-str-replace-name: letters of a name spread through a string with junk between them.
constexpr std::string_view kJunkedNames[] = {
    "assert", "eval", "create_function", "base64_decode", "gzinflate", "str_replace", "system",
};
struct JunkedName {
  template <class Out>
  static constexpr void Write(Out& o) {
    o << R"((?i)(?:str_i?replace|\$[\w\x80-\xff]+)\s*\(\s*['"][^'"]{1,12}['"]\s*,\s*(?:''|"")\s*,\s*['"][^'"]*(?:)";
    for (size_t k = 0; k < std::size(kJunkedNames); ++k) {
      const std::string_view n = kJunkedNames[k];
      if (k > 0) o << "|";
      for (size_t i = 0; i < n.size(); ++i) {
        o << n.substr(i, 1);
        if (i + 1 < n.size()) o << R"([^'"]*)";
      }
    }
    o << ")";
  }
};
// ravlin-hex-name: a double-quoted string of at least five characters, each a letter, digit or
// underscore written plainly or as an escape, with at least one letter or underscore escaped.
constexpr std::string_view kEscapedLetter =
    R"((?:\\x(?:[46][1-9a-fA-F]|[57][0-9aA]|5[fF])|\\1(?:0[1-7]|[12][0-7]|3[0-2]|37|4[1-7]|[56][0-7]|7[0-2])))";
struct HexName {
  template <class Out>
  static constexpr void WriteChar(Out& o) {
    o << "(?:[A-Za-z0-9_]|" << kEscapedLetter << R"(|\\x3[0-9]|\\0(?:6[0-7]|7[01])))";
  }
  template <class Out>
  static constexpr void Write(Out& o) {
    o << "\"";
    WriteChar(o);
    o << "*(?:";
    for (int i = 0; i < 5; ++i) {
      if (i > 0) o << "|";
      for (int k = 0; k < 5; ++k) {
        if (k == i) {
          o << kEscapedLetter;
        } else {
          WriteChar(o);
        }
      }
    }
    o << ")";
    WriteChar(o);
    o << "*\"";
  }
};
struct RequestInput {
  template <class Out>
  static constexpr void Write(Out& o) {
    o << kRequestInput;
  }
};

// Second patterns of the rules that pair two behaviours (Signature::Also).
constexpr std::string_view kAlsoRequest[] = {Built<RequestInput>::kView};
constexpr std::string_view kAlsoDecoder[] = {
    R"((?i)(?:base64_decode|gzinflate|gzuncompress|gzdecode|str_rot13|convert_uudecode)\s*\()"};
constexpr std::string_view kAlsoReversed[] = {Built<ReversedName>::kView};
constexpr std::string_view kAlsoRequestPath[] = {
    R"(=\s*\$_(?:POST|GET|REQUEST)\s*\[[^\]]*\]\s*\.)"};
constexpr std::string_view kAlsoCommand[] = {
    R"(\b(?:system|passthru|shell_exec|exec|popen|proc_open)\s*\(\s*\$)"};
constexpr std::string_view kAlsoSocket[] = {
    R"((?i)(?:fsockopen|stream_socket_(?:client|server)|socket_create|socket_connect)\s*\()"};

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
    // execution through PHP's indirections, decoded payloads run, names of executing functions
    // hidden from text search, upload-and-run, command execution with request input, and
    // structures of well-known shells. They are evaluated a few at a time, as sets that share a
    // kind of trigger (kKindRules), so every pattern must stay cheap for a DFA: no counted
    // repetition of a broad class but a short one after a rare prefix.
    {"ravlin-exec-input", "code or command execution of request input", "P1",
     Built<ExecInput>::kView},
    {"ravlin-dynamic-call-input", "variable function called with request input", "P1",
     R"(\$[A-Za-z\x80-\xff][\w\x80-\xff]*(?:\s*\[[^\]]*\])*\s*\(\s*(?:@?\s*[A-Za-z_]\w*\s*\(\s*)*@?\s*(?:\$_(?:GET|POST|REQUEST|COOKIE|FILES)|\$_SERVER\s*\[\s*['"]HTTP_))"},
    {"ravlin-callback-exec", "callback that names an executing or decoding function", "P1",
     R"((?i)(?:(?:call_user_func(?:_array)?|array_map|forward_static_call(?:_array)?|register_shutdown_function|register_tick_function|ob_start|set_error_handler|set_exception_handler)\s*\(\s*(?:['\"](?:assert|eval|system|shell_exec|passthru|exec|popen|proc_open|pcntl_exec|create_function)['\"]|(?:assert|eval|system|shell_exec|passthru|exec|popen|proc_open|pcntl_exec|create_function)\s*,|(?:base64_decode|gzinflate|gzuncompress|gzdecode|str_rot13|convert_uudecode)\s*\()|(?:(?:array_filter|array_walk(?:_recursive)?|array_reduce|u[ak]?sort|iterator_apply|preg_replace_callback)|(?:array_(?:intersect|diff)_u(?:assoc|key)|array_u(?:diff|intersect)(?:_u?assoc)?))\s*\([^;]*,\s*(?:['\"](?:assert|eval|system|shell_exec|passthru|exec|popen|proc_open|pcntl_exec|create_function)['\"]\s*\)|(?:base64_decode|gzinflate|gzuncompress|gzdecode|str_rot13|convert_uudecode)\s*\()))"},
    {"ravlin-rare-callback-input",
     "request input handed to a rarely used callback function", "P1",
     R"((?i)(?:array_(?:intersect|diff)_u(?:assoc|key)|array_u(?:diff|intersect)(?:_u?assoc)?|forward_static_call(?:_array)?|register_tick_function)\s*\([^;]*(?-i:\$_(?:GET|POST|REQUEST|COOKIE)))"},
    {"ravlin-preg-eval", "regular-expression replacement with the evaluating /e modifier", "P1",
     R"((?i)preg_(?:replace|filter)\s*\(\s*['"](?:[^'"\\]|\\.)*(?:[/|~#!@%}\])]|\\['"])\w*e\w*['"]\s*,)"},
    {"ravlin-eval-decoder", "eval() or assert() of a decoded or decrypted payload", "P1",
     R"((?i)(?:eval|assert)\s*\(\s*(?:['\"]\?>['\"]\s*\.\s*)?@?\s*(?:(?:base64_decode|gzinflate|gzuncompress|gzdecode|str_rot13|strrev|hex2bin|convert_uudecode)|pack|openssl_decrypt|mcrypt_decrypt)\s*\()"},
    {"ravlin-upload-run", "uploaded file stored under a name the request chooses", "P1",
     R"((?i)(?:move_uploaded_file|copy)\s*\(\s*\$(?:_FILES|HTTP_POST_FILES)\s*\[[^\]]*\]\s*\[\s*['\"]tmp_name['\"]\s*\]\s*,\s*(?:[^;]*\$_(?:GET|POST|REQUEST)|[^;]*\$(?:_FILES|HTTP_POST_FILES)\s*\[[^\]]*\]\s*\[\s*['\"]name['\"]\s*\]\s*\)))"},
    {"ravlin-include-input", "include or require of request input", "P1",
     Built<IncludeInput>::kView},
    {"ravlin-eval-var-input", "eval() of a variable in a file that reads request input", "P1",
     R"((?:eval|assert)\s*\(\s*(?:(?:''|"")\s*\.\s*)?@?\$[\w\x80-\xff]+\s*(?:\.\s*(?:''|"")\s*)?\))",
     kAlsoRequest},
    {"ravlin-cmd-var-input",
     "system() or passthru() of a variable in a file that reads request input", "P1",
     R"(\b(?:system|passthru)\s*\(\s*(?:\$|"[^"]*\$))", kAlsoRequest},
    {"ravlin-eval-packed", "eval() of a variable in a file that decodes payloads", "P1",
     R"((?i)(?:eval|assert)\s*\(\s*(?:(?:''|"")\s*\.\s*)?@?\$[\w\x80-\xff]+\s*(?:\.\s*(?:''|"")\s*)?\))",
     kAlsoDecoder},
    {"ravlin-backtick-input", "shell backticks around request input", "P1",
     R"((?:[=(.,;?:]|echo|print)\s*`\s*\$_(?:GET|POST|REQUEST|COOKIE)\s*\[[^\]`]*\]\s*`)"},
    {"ravlin-create-fn-var", "create_function() with code from a variable or a call", "P1",
     R"((?i)create_function\s*\(\s*(?:(?:''|""|null)\s*,\s*@?\s*(?:\$|[a-z_]\w*\s*\()|['"][^'"]*['"]\s*,\s*@?\s*[a-z_]\w*\s*\())"},
    {"ravlin-eval-odd-var", "eval() or assert() of a variable whose name is not ASCII", "P1",
     R"((?i)(?:eval|assert)\s*\(\s*@?\$[\x80-\xff])"},
    {"ravlin-eval-dynamic-call", "eval() or assert() of what a variable function returns", "P1",
     R"((?i)(?:eval|assert)\s*\(\s*@?\$[\w\x80-\xff]+\s*\()"},
    {"ravlin-invoke-input", "function object invoked with request input", "P1",
     R"(->\s*(?i:__invoke|invoke(?:args)?|call)\s*\(\s*(?:\.\.\.\s*)?@?\s*(?:\$_(?:GET|POST|REQUEST|COOKIE)|\$_SERVER\s*\[\s*['"]HTTP_))"},
    {"ravlin-underscore-call", "function called through a variable named only by underscores",
     "P1", R"(\$_+(?:\s*\[[^\]]*\])*\s*\()"},
    {"ravlin-split-name", "name of an executing function split across joined strings", "P1",
     Built<SplitName>::kView},
    {"ravlin-strrev-name", "name of an executing function written backwards for strrev()", "P1",
     R"((?i)strrev\s*\()", kAlsoReversed},
    {"ravlin-str-replace-name", "name of an executing function hidden in junk for str_replace()",
     "P1", Built<JunkedName>::kView},
    {"ravlin-varfunc-create", "variable function called like create_function('', ...)", "P1",
     R"(\$[A-Za-z_\x80-\xff][\w\x80-\xff]*\s*\(\s*(?:''|"")\s*,)"},
    {"ravlin-self-modify", "script that writes to or deletes its own file", "P1",
     R"((?i)(?:fopen\s*\(\s*__FILE__\s*,\s*['"][wax]|file_put_contents\s*\(\s*__FILE__|unlink\s*\(\s*(?:__FILE__|(?-i:\$_SERVER)\s*\[\s*['"]SCRIPT_FILENAME['"]\s*\])))"},
    {"ravlin-upload-request-path",
     "file upload in a script that builds paths from request input", "P1",
     R"(move_uploaded_file\s*\()", kAlsoRequestPath},
    {"ravlin-upload-exec", "file upload and command execution in one script", "P1",
     R"(move_uploaded_file\s*\(\s*\$)", kAlsoCommand},
    {"ravlin-reverse-shell", "network socket and a system shell in one script", "P1",
     R"((?i)/bin/(?:ba|z|k|c|da)?sh\b)", kAlsoSocket},
    {"ravlin-decode-chain", "nested decoding of an embedded payload", "P2",
     R"((?i)(?:base64_decode|gzinflate|gzuncompress|gzdecode|str_rot13|convert_uudecode)\s*\(\s*(?:base64_decode|gzinflate|gzuncompress|gzdecode|str_rot13|convert_uudecode)\s*\()"},
    {"ravlin-cmd-param", "request parameter named as a shell command", "P2",
     R"(\$_(?:GET|POST|REQUEST|COOKIE)\s*\[\s*['\"](?i:cmd|command|exec|shell|execute)['\"])"},
    {"ravlin-superglobal-alias", "request variables reached by a built name", "P2",
     R"((?i)(?:\$\{\s*['"]_(?:GET|POST|REQUEST|COOKIE)['"]\s*\}|\$\$\w+\s*\[|array\s*\(\s*['"]_(?:POST|GET|REQUEST|COOKIE)['"]))"},
    {"ravlin-chr-chain", "string assembled from four or more character codes", "P2",
     R"((?i)(?:(?:chr|\$[\w\x80-\xff]+)\s*\(\s*(?:\d+|0x[0-9a-f]+)\s*\) *\.\s*){3}(?:chr|\$[\w\x80-\xff]+)\s*\()"},
    {"ravlin-fileop-input", "file read, written or deleted at a path from request input", "P2",
     R"((?i)(?:unlink|rmdir|chmod|fopen|readfile|file_put_contents|file_get_contents|highlight_file|show_source|opendir|scandir)\s*\(\s*(?:@?\s*[A-Za-z_]\w*\s*\(\s*)*@?\s*(?-i:\$_(?:GET|POST|REQUEST|COOKIE)|\$_SERVER\s*\[\s*['"]HTTP_))"},
    {"ravlin-globals-table", "functions called from a table in $GLOBALS by number", "P2",
     R"(\$GLOBALS\s*\[\s*['"][^'"]*['"]\s*\]\s*\[\s*\d+\s*\])"},
    {"ravlin-xor-strings", "string literals combined with ^ to build a hidden name", "P2",
     R"([=(]\s*(?:'[^'\n]+'|"[^"\n]+")\s*\^\s*['"])"},
    {"ravlin-extract-input", "request input turned into variables by extract() or parse_str()",
     "P2", R"((?i)(?:extract|parse_str)\s*\(\s*@?(?-i:\$_(?:GET|POST|REQUEST|COOKIE))\s*[,)])"},
    {"ravlin-hex-name", "identifier spelled with escaped letters in a string", "P2",
     Built<HexName>::kView},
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
//  5. The extended rules run only when no core rule matched, as small sets: one set for each
//     kind of trigger (kKindRules) that passed its check, one unanchored pass over the whole
//     buffer each.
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
  CallEval,      // eval, assert, called or named as a callback
  CallShell,     // system, exec, passthru, popen, proc_open, called or named as a callback
  CallCreate,    // create_function, called or named as a callback
  Decoder,       // base64_decode, gzinflate, gzuncompress, gzdecode, str_rot13, convert_uudecode
  Request,       // $_
  Preg,          // preg_replace / preg_filter with an /e pattern
  Include,       // include / require of request input
  Upload,        // tmp_name as the index of an uploaded file
  VarVar,        // $$name[
  GlobalsTable,  // $GLOBALS['name'][number]
  RareCallback,  // array_intersect_ukey and kin, forward_static_call, register_tick_function
  Quoted,        // '_ or "_ naming a request array
  Concat,        // the dot of a concatenation: strings split inside a name, chains of chr()
  Caret,         // ^ after a string literal
  Escape,        // \x or \1 escaping a letter
  EmptyString,   // '' or "" as an argument
  Strrev,        // strrev(
  SelfFile,      // __FILE__ as the path of a write or a delete
  UploadCall,    // move_uploaded_file(
  BinShell,      // /bin/sh and kin
};
constexpr int kNumTriggers = static_cast<int>(Trigger::BinShell) + 1;

// The extended rules that a passed check of each kind of trigger may lead to: every match of a
// rule contains an occurrence of a trigger of one of its kinds that passes the check. The rules
// of a kind are run together as one set, only when a trigger of that kind passed; a set of a
// few rules keeps its automaton small, where one set of all rules would grow a state for every
// combination of the strings, calls and variables that its patterns follow at once.
struct KindRules {
  Trigger Kind;
  const char* Rules[9];  // then null (a string_view array trips GCC 12's constant evaluation)
};
constexpr KindRules kKindRules[] = {
    {Trigger::CallEval,
     {"ravlin-exec-input", "ravlin-callback-exec", "ravlin-eval-decoder", "ravlin-eval-var-input",
      "ravlin-eval-packed", "ravlin-eval-odd-var", "ravlin-eval-dynamic-call"}},
    {Trigger::CallShell, {"ravlin-exec-input", "ravlin-callback-exec", "ravlin-cmd-var-input"}},
    {Trigger::CallCreate, {"ravlin-callback-exec", "ravlin-create-fn-var"}},
    {Trigger::Decoder, {"ravlin-callback-exec", "ravlin-decode-chain"}},
    {Trigger::Request,
     {"ravlin-dynamic-call-input", "ravlin-backtick-input", "ravlin-invoke-input",
      "ravlin-underscore-call", "ravlin-self-modify", "ravlin-cmd-param", "ravlin-fileop-input",
      "ravlin-extract-input"}},
    {Trigger::Preg, {"ravlin-preg-eval"}},
    {Trigger::Include, {"ravlin-include-input"}},
    {Trigger::Upload, {"ravlin-upload-run"}},
    {Trigger::VarVar, {"ravlin-superglobal-alias"}},
    {Trigger::Quoted, {"ravlin-superglobal-alias"}},
    {Trigger::GlobalsTable, {"ravlin-globals-table"}},
    {Trigger::RareCallback, {"ravlin-rare-callback-input"}},
    {Trigger::Concat, {"ravlin-split-name", "ravlin-chr-chain"}},
    {Trigger::Caret, {"ravlin-xor-strings"}},
    {Trigger::Escape, {"ravlin-hex-name"}},
    {Trigger::EmptyString, {"ravlin-str-replace-name", "ravlin-varfunc-create"}},
    {Trigger::Strrev, {"ravlin-strrev-name"}},
    {Trigger::SelfFile, {"ravlin-self-modify"}},
    {Trigger::UploadCall, {"ravlin-upload-request-path", "ravlin-upload-exec"}},
    {Trigger::BinShell, {"ravlin-reverse-shell"}},
};

constexpr int ruleIndex(std::string_view id) {
  for (int r = 0; r < static_cast<int>(std::size(kContent)); ++r) {
    if (kContent[r].ID == id) return r;
  }
  return -1;
}

// For each kind of trigger, its extended rules (bit r - kNumCore: rule r).
constexpr std::array<uint64_t, kNumTriggers> makeKindServes() {
  std::array<uint64_t, kNumTriggers> t{};
  for (const KindRules& k : kKindRules) {
    for (const char* id : k.Rules) {
      if (id != nullptr) t[static_cast<int>(k.Kind)] |= uint64_t{1} << (ruleIndex(id) - kNumCore);
    }
  }
  return t;
}
constexpr std::array<uint64_t, kNumTriggers> kKindServes = makeKindServes();

constexpr bool kindRulesWellFormed() {
  uint64_t served = 0;
  for (const KindRules& k : kKindRules) {
    for (const char* id : k.Rules) {
      if (id == nullptr) continue;
      if (ruleIndex(id) < kNumCore) return false;  // unknown, or a core rule
      served |= uint64_t{1} << (ruleIndex(id) - kNumCore);
    }
  }
  return served == (uint64_t{1} << (std::size(kContent) - kNumCore)) - 1;
}
static_assert(std::size(kContent) - kNumCore <= 64);
static_assert(kindRulesWellFormed(), "every extended rule needs a kind of trigger");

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
    {"eval", 0, 1, false, Trigger::CallEval},
    {"gzinflate", 1, 1, false, Trigger::Decoder},
    {"assert", 2, 4, false, Trigger::CallEval},
    {"system", 3, 1, false, Trigger::CallShell},
    {"passthru", 3, 5, false, Trigger::CallShell},
    {"popen", 3, 2, false, Trigger::CallShell},
    {"proc_open", 3, 4, false, Trigger::CallShell},
    {"exec", 3, 1, false, Trigger::CallShell},
    {"$_GET", 4, 2, true},
    {"$_POST", 4, 1, true},
    {"$_REQUEST", 4, 4, true},
    {"$_COOKIE", 4, 1, true},
    {"create_function", 5, 6, false, Trigger::CallCreate},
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
    {"'.", kTriggerOnly, 1, true, Trigger::Concat},
    {"\".", kTriggerOnly, 1, true, Trigger::Concat},
    {").", kTriggerOnly, 1, true, Trigger::Concat},
    {" .", kTriggerOnly, 1, true, Trigger::Concat},
    {"^", kTriggerOnly, 0, true, Trigger::Caret},
    {"\\x", kTriggerOnly, 1, true, Trigger::Escape},
    {"\\1", kTriggerOnly, 1, true, Trigger::Escape},
    {"''", kTriggerOnly, 1, true, Trigger::EmptyString},
    {"\"\"", kTriggerOnly, 1, true, Trigger::EmptyString},
    {"strrev", kTriggerOnly, 3, false, Trigger::Strrev},
    {"__file__", kTriggerOnly, 2, false, Trigger::SelfFile},
    {"move_uploaded_file", kTriggerOnly, 9, false, Trigger::UploadCall},
    {"/bin/", kTriggerOnly, 2, false, Trigger::BinShell},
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
    // A one-byte anchor probes its only byte.
    if (a.Text.empty() || (a.Text.size() == 1 && a.Probe != 0)) return false;
    if (a.Text.size() > 1 && (a.Probe == 0 || a.Probe > a.Text.size() - 1)) return false;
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
// For each kind of trigger, its anchors (bit i: kAnchors[i]).
constexpr std::array<uint64_t, kNumTriggers> makeKindAnchors() {
  std::array<uint64_t, kNumTriggers> t{};
  for (int i = 0; i < kNumAnchors; ++i) {
    if (kAnchors[i].Trig != Trigger::None) {
      t[static_cast<int>(kAnchors[i].Trig)] |= uint64_t{1} << i;
    }
  }
  return t;
}
constexpr std::array<uint64_t, kNumTriggers> kKindAnchors = makeKindAnchors();

constexpr uint64_t kCoreAnchors = makeMask(false);
constexpr uint64_t kTriggerAnchors = makeMask(true);
constexpr uint64_t kAllAnchors = (uint64_t{1} << kNumAnchors) - 1;
static_assert((kCoreAnchors | kTriggerAnchors) == kAllAnchors);

// Memory budget of each set of extended rules (RE2 gives two thirds to its cache). The sets are
// small, so their caches stay far below it on real files (every set that the stock applications
// and the shell collection reach holds 2 MiB together, automata and caches, at 1 MiB or 4 MiB
// each); the budget bounds what a hostile file can make one set take.
constexpr int64_t kExtendedSetMemory = 4 << 20;

// Compiles `pattern` in Latin-1; a pattern that does not compile aborts the program.
std::unique_ptr<RE2> compilePattern(std::string_view pattern, const RE2::Options& opt) {
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opt);
  if (!re->ok()) {
    std::fprintf(stderr, "backdoor: signature pattern %.*s does not compile: %s\n",
                 static_cast<int>(pattern.size()), pattern.data(), re->error().c_str());
    std::abort();
  }
  return re;
}

RE2::Options latin1Options() {
  RE2::Options opt;
  opt.set_encoding(RE2::Options::EncodingLatin1);
  opt.set_log_errors(false);
  return opt;
}

// The compiled rules. The core rules and the path rules are compiled at start; each extended
// rule and each set of them on first use (thread-safe), so that a program with the core rules
// alone never holds them and one with the extended set holds only the sets its files reached.
// (Compiled all at start they held 1.8 MiB more, resident whether used or not.)
class Compiled {
 public:
  Compiled() {
    const RE2::Options opt = latin1Options();
    for (int r = 0; r < kNumCore; ++r) {
      Rule(r);
      auto set = std::make_unique<RE2::Set>(opt, RE2::ANCHOR_START);
      add(*set, kContent[r], kContent[r].Pattern);
      finish(*set);
      anchored_.push_back(std::move(set));
    }
    for (int k = 0; k < kNumTriggers; ++k) {
      for (int r = kNumCore; r < kNumContent; ++r) {
        if ((kKindServes[k] >> (r - kNumCore) & 1) == 0) continue;
        setRule_[k].push_back(r);
        setPattern_[k].push_back(kContent[r].Pattern);
        for (std::string_view p : kContent[r].Also) {
          setRule_[k].push_back(r);
          setPattern_[k].push_back(p);
        }
      }
    }
    for (const Signature& s : kPath) path_.push_back(compilePattern(s.Pattern, opt));
  }

  // Content rule r alone: its Pattern, then its Also patterns.
  const std::vector<std::unique_ptr<RE2>>& Rule(int r) const {
    std::call_once(ruleOnce_[r], [this, r] {
      const RE2::Options opt = latin1Options();
      rule_[r].push_back(compilePattern(kContent[r].Pattern, opt));
      for (std::string_view p : kContent[r].Also) rule_[r].push_back(compilePattern(p, opt));
    });
    return rule_[r];
  }
  // Core rule r alone, anchored at the start of its input. RE2::Match would extend a greedy
  // tail such as [A-Za-z0-9+/]{180,} to its end to report where the match stops; a set only
  // answers whether it matches and stops at the earliest match.
  const RE2::Set& Anchored(int r) const { return *anchored_[r]; }
  // The extended rules of kind k as one unanchored set: one pass reports every pattern that
  // matches. A rule adds its Pattern and then its Also patterns; SetRule maps each back to its
  // rule.
  const RE2::Set& KindSet(int k) const {
    std::call_once(setOnce_[k], [this, k] {
      // The automaton's cache grows with what it has seen; a budget keeps the programs' memory
      // flat at a small cost in speed on large hostile files (the cache starts over when full,
      // and a search that keeps filling it falls back to the rules one by one).
      RE2::Options opt = latin1Options();
      opt.set_max_mem(kExtendedSetMemory);
      kindSet_[k] = std::make_unique<RE2::Set>(opt, RE2::UNANCHORED);
      for (size_t i = 0; i < setPattern_[k].size(); ++i) {
        add(*kindSet_[k], kContent[setRule_[k][i]], setPattern_[k][i]);
      }
      finish(*kindSet_[k]);
    });
    return *kindSet_[k];
  }
  const std::vector<int>& SetRule(int k) const { return setRule_[k]; }
  const RE2& Path(size_t i) const { return *path_[i]; }

 private:
  static void add(RE2::Set& set, const Signature& s, std::string_view pattern) {
    std::string err;
    if (set.Add(re2::StringPiece(pattern.data(), pattern.size()), &err) < 0) {
      std::fprintf(stderr, "backdoor: signature %.*s does not compile as a set: %s\n",
                   static_cast<int>(s.ID.size()), s.ID.data(), err.c_str());
      std::abort();
    }
  }
  static void finish(RE2::Set& set) {
    if (!set.Compile()) {
      std::fprintf(stderr, "backdoor: signature set does not compile\n");
      std::abort();
    }
  }

  std::vector<std::unique_ptr<RE2::Set>> anchored_;
  std::array<std::vector<int>, kNumTriggers> setRule_;
  std::array<std::vector<std::string_view>, kNumTriggers> setPattern_;
  mutable std::array<std::once_flag, kNumContent> ruleOnce_;
  mutable std::array<std::vector<std::unique_ptr<RE2>>, kNumContent> rule_;
  mutable std::array<std::once_flag, kNumTriggers> setOnce_;
  mutable std::array<std::unique_ptr<RE2::Set>, kNumTriggers> kindSet_;
  std::vector<std::unique_ptr<RE2>> path_;
};

const Compiled& compiled() {
  static const Compiled c;
  return c;
}

// Whether content rule r's Pattern and each of its Also patterns match somewhere in `text`.
bool matchesRule(const Compiled& c, int r, re2::StringPiece text) {
  for (const auto& re : c.Rule(r)) {
    if (!re->Match(text, 0, text.size(), RE2::UNANCHORED, nullptr, 0)) return false;
  }
  return true;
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
constexpr bool isHex(uint8_t b) {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
}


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
  // Whether the text at i starts with `w`, ASCII case-insensitively.
  bool StartsWith(size_t i, std::string_view w) const {
    return i <= n_ && n_ - i >= w.size() && WordIs(i, i + w.size(), w);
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
  kRoleCallOther,            // system, exec, passthru, popen, proc_open
  kRoleCallCreate,           // create_function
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
    "$@'\",gGpPnN",                    // extended, after the other calls
    "'\",lL",                          // extended, after create_function: a string, null or a
                                        // comma (named as a callback)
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
  if (a.Trig == Trigger::CallEval) return kRoleCallEval;
  if (a.Trig == Trigger::CallShell) return kRoleCallOther;
  if (a.Trig == Trigger::CallCreate) return kRoleCallCreate;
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
          // The kind's set will run: its other anchors need no more checks.
          const int kind = static_cast<int>(a.Trig);
          kinds_ |= uint32_t{1} << kind;
          trigActive_ &= ~kKindAnchors[kind];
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
    if (best_ != kNone || kinds_ == 0) return best_;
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
      if (c_.Anchored(r).Match(text.substr(from), nullptr, &err)) return true;
      if (err.kind == RE2::Set::kNoError) return false;
      // The set's automaton ran out of memory: the plain search still gives the answer.
    }
    return c_.Rule(r)[0]->Match(text, from, text_.size(), anchor, nullptr, 0);
  }

  // The first extended rule in table order whose patterns all match somewhere, among the rules
  // of the kinds of trigger that passed.
  int extendedResult() const {
    const re2::StringPiece text(text_.data(), text_.size());
    int best = kNone;
    std::vector<int> hits;
    for (int k = 0; k < kNumTriggers; ++k) {
      if ((kinds_ >> k & 1) == 0) continue;
      // Only a rule before the best one found so far can change the answer.
      const uint64_t before = best == kNone ? ~uint64_t{0} : (uint64_t{1} << (best - kNumCore)) - 1;
      if ((kKindServes[k] & before) == 0) continue;
      hits.clear();
      RE2::Set::ErrorInfo err{};
      if (c_.KindSet(k).Match(text, &hits, &err)) {
        // Each pattern is reported once; a rule matches when all of its patterns were.
        std::array<uint8_t, kNumContent> matched{};
        for (int h : hits) ++matched[c_.SetRule(k)[h]];
        for (int r = kNumCore; r < best; ++r) {
          if (matched[r] == 1 + kContent[r].Also.size()) best = r;
        }
      } else if (err.kind != RE2::Set::kNoError) {
        // Out of memory in the set's automaton: each of its rules on its own, in order.
        for (int r = kNumCore; r < best; ++r) {
          if ((kKindServes[k] >> (r - kNumCore) & 1) != 0 && matchesRule(c_, r, text)) best = r;
        }
      }
    }
    return best;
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
      case Trigger::CallEval:
      case Trigger::CallShell:
      case Trigger::CallCreate:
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
      case Trigger::Quoted: {  // ${'_POST'} or array('_GET', ...), the name in any case
        const size_t before = cur_.BackSpace(p);
        return before != Cursor::kNpos &&
               (cur_.At(before) == '{' || cur_.At(before) == '(') &&
               requestName(end, /*caseless=*/true) && isQuote(cur_.At(cur_.SkipWord(end)));
      }
      case Trigger::Concat:
        return concatTriggers(p);
      case Trigger::Caret:
        return caretTriggers(p);
      case Trigger::Escape:
        return escapeTriggers(p);
      case Trigger::EmptyString:
        return emptyStringTriggers(p);
      case Trigger::Strrev:      // strrev\s*\(
      case Trigger::UploadCall:  // move_uploaded_file\s*\(
        return cur_.At(cur_.SkipSpace(end)) == '(';
      case Trigger::SelfFile:  // (fopen|file_put_contents|unlink)\s*\(\s*__FILE__
        return calleeEndsIn(p, {"fopen", "file_put_contents", "unlink"});
      case Trigger::BinShell:  // /bin/(ba|z|k|c|da)?sh\b
        for (std::string_view shell : {"sh", "bash", "zsh", "ksh", "csh", "dash"}) {
          if (cur_.StartsWith(end, shell) && !isWord(cur_.At(end + shell.size()))) return true;
        }
        return false;
    }
    return false;
  }

  // Whether the word before the parenthesis that precedes `arg` (white space apart) ends in one
  // of `names`, ASCII case-insensitively (the patterns have no \b there).
  bool calleeEndsIn(size_t arg, std::initializer_list<std::string_view> names) const {
    const size_t open = cur_.BackSpace(arg);
    if (open == Cursor::kNpos || cur_.At(open) != '(') return false;
    const size_t last = cur_.BackSpace(open);
    if (last == Cursor::kNpos) return false;
    for (std::string_view n : names) {
      if (last + 1 >= n.size() && cur_.WordIs(last + 1 - n.size(), last + 1, n)) return true;
    }
    return false;
  }

  // The dot of a concatenation, found by the anchor at p with the dot at p + 1 and only spaces
  // between it and the byte before. After a string: a junction inside a split name, whose two
  // letters around it are neighbours in one of kSplitNames. After a parenthesis: a link of a
  // chain of character codes, (chr|$name)(number) . (chr|$name)(.
  bool concatTriggers(size_t p) const {
    const size_t dot = p + 1;
    size_t q = dot;
    while (q > 0 && cur_.At(q - 1) == ' ') --q;
    if (q < 2) return false;
    const uint8_t before = cur_.At(q - 1);
    const size_t next = cur_.SkipSpace(dot + 1);
    if (isQuote(before)) {
      if (!isQuote(cur_.At(next))) return false;
      // The pieces of the name on either side are the word runs that end at the closing quote
      // and start after the opening one (the name starts after a byte that is not a word's).
      size_t piece = q - 1;
      while (piece > 0 && isWord(cur_.At(piece - 1))) --piece;
      const size_t after = next + 1;
      return splitAt(piece, q - 1 - piece, after, cur_.SkipWord(after) - after);
    }
    if (before != ')') return false;
    // The next link is called: chr( or $name(.
    size_t callee = next;
    if (cur_.StartsWith(next, "chr")) {
      callee += 3;
    } else if (cur_.At(next) == '$') {
      ++callee;
      while (callee < cur_.Size() && (isWord(cur_.At(callee)) || cur_.At(callee) >= 0x80)) {
        ++callee;
      }
    }
    if (callee == next || cur_.At(cur_.SkipSpace(callee)) != '(') return false;
    size_t i = cur_.BackSpace(q - 1);
    const size_t digits = i;
    while (i != Cursor::kNpos && (isHex(cur_.At(i)) || lowerASCII(cur_.At(i)) == 'x')) {
      i = i == 0 ? Cursor::kNpos : i - 1;
    }
    if (i == digits || i == Cursor::kNpos) return false;
    const size_t open = cur_.BackSpace(i + 1);
    if (open == Cursor::kNpos || cur_.At(open) != '(') return false;
    const size_t last = cur_.BackSpace(open);
    if (last == Cursor::kNpos) return false;
    if (last >= 2 && cur_.WordIs(last - 2, last + 1, "chr")) return true;
    size_t w = last + 1;
    while (w > 0 && (isWord(cur_.At(w - 1)) || cur_.At(w - 1) >= 0x80)) --w;
    return w <= last && w > 0 && cur_.At(w - 1) == '$';
  }

  // Whether some name of kSplitNames, split at some letter, ends its first part with the
  // `len1` bytes at i and starts its second part with the `len2` bytes at j (or with their
  // first bytes, when the name ends before them).
  bool splitAt(size_t i, size_t len1, size_t j, size_t len2) const {
    if (len1 == 0 || len2 == 0) return false;
    for (std::string_view n : kSplitNames) {
      for (size_t k = len1; k < n.size(); ++k) {
        const size_t rest = std::min(len2, n.size() - k);
        if (cur_.WordIs(i, i + len1, n.substr(k - len1, len1)) &&
            cur_.WordIs(j, j + rest, n.substr(k, rest))) {
          return true;
        }
      }
    }
    return false;
  }

  // ^ between two string literals, the first one on one line after = or (.
  bool caretTriggers(size_t p) const {
    const size_t close = cur_.BackSpace(p);
    if (close == Cursor::kNpos || !isQuote(cur_.At(close))) return false;
    if (!isQuote(cur_.At(cur_.SkipSpace(p + 1)))) return false;
    // The literal holds no quote of its kind, so it opens at the nearest one before; each byte
    // is read by at most one literal of each kind.
    const uint8_t quote = cur_.At(close);
    size_t open = close;
    do {
      if (open == 0 || cur_.At(open - 1) == '\n') return false;
      --open;
    } while (cur_.At(open) != quote);
    if (open + 1 == close) return false;
    const size_t before = cur_.BackSpace(open);
    return before != Cursor::kNpos && (cur_.At(before) == '=' || cur_.At(before) == '(');
  }

  // \xHH or \1OO (octal) that stands for a letter or an underscore, in a double-quoted string
  // made only of word bytes and backslashes. A string read and rejected once is remembered, so
  // a flood of escapes in one string is read once.
  bool escapeTriggers(size_t p) {
    if (!escapesLetter(p) || (p >= escFrom_ && p < escEnd_)) return false;
    auto inString = [](uint8_t b) { return isWord(b) || b == '\\'; };
    size_t from = p;
    while (from > 0 && inString(cur_.At(from - 1))) --from;
    size_t to = p;
    while (to < cur_.Size() && inString(cur_.At(to))) ++to;
    escFrom_ = from;
    escEnd_ = to;
    if (from == 0 || cur_.At(from - 1) != '"' || cur_.At(to) != '"') return false;
    // Every character a letter, digit or underscore, plain or escaped; five at least.
    int chars = 0;
    for (size_t i = from; i < to; ++chars) {
      if (cur_.At(i) != '\\') {
        ++i;
        continue;
      }
      const uint8_t a = cur_.At(i + 1), b = cur_.At(i + 2), c = cur_.At(i + 3);
      int v = -1;
      if (a == 'x' && isHex(b) && isHex(c)) v = hexValue(b) * 16 + hexValue(c);
      if (a >= '0' && a <= '1' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        v = (a - '0') * 64 + (b - '0') * 8 + (c - '0');
      }
      if (v < 0 || !isWord(static_cast<uint8_t>(v))) return false;
      i += 4;
    }
    return chars >= 5;
  }
  bool escapesLetter(size_t p) const {
    const uint8_t a = cur_.At(p + 2), b = cur_.At(p + 3);
    int v = -1;
    if (cur_.At(p + 1) == 'x') {
      if (isHex(a) && isHex(b)) v = hexValue(a) * 16 + hexValue(b);
    } else if (a >= '0' && a <= '7' && b >= '0' && b <= '7') {
      v = 64 + (a - '0') * 8 + (b - '0');
    }
    return (v >= 'A' && v <= 'Z') || (v >= 'a' && v <= 'z') || v == '_';
  }
  static int hexValue(uint8_t h) {
    return h <= '9' ? h - '0' : lowerASCII(h) - 'a' + 10;
  }

  // '' or "" as the first argument of a variable function, $f('', ...), or as the second of a
  // three-argument call after a short string, str_replace('x', '', '...').
  bool emptyStringTriggers(size_t p) const {
    const size_t after = cur_.SkipSpace(p + 2);
    if (cur_.At(after) != ',') return false;
    const size_t before = cur_.BackSpace(p);
    if (before == Cursor::kNpos) return false;
    if (cur_.At(before) == '(') {
      const size_t last = cur_.BackSpace(before);
      if (last == Cursor::kNpos) return false;
      size_t w = last + 1;
      while (w > 0 && (isWord(cur_.At(w - 1)) || cur_.At(w - 1) >= 0x80)) --w;
      return w <= last && w > 0 && cur_.At(w - 1) == '$' &&
             !(cur_.At(w) >= '0' && cur_.At(w) <= '9');
    }
    if (cur_.At(before) != ',' || !isQuote(cur_.At(cur_.SkipSpace(after + 1)))) return false;
    const size_t close = cur_.BackSpace(before);
    if (close == Cursor::kNpos || !isQuote(cur_.At(close))) return false;
    size_t open = close;
    for (int len = 0; len <= 12; ++len) {
      if (open == 0) return false;
      --open;
      if (isQuote(cur_.At(open))) {
        const size_t call = cur_.BackSpace(open);
        return len > 0 && call != Cursor::kNpos && cur_.At(call) == '(';
      }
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
    // A called create_function serves ravlin-create-fn-var alone, whose first argument is a
    // string or null; a flood of "create_function(" then never reaches the set.
    if (cur_.At(i) == '(' && cur_.WordIs(p, end, "create_function")) {
      const uint8_t b = cur_.At(cur_.SkipSpace(i + 1));
      return isQuote(b) || lowerASCII(b) == 'n';
    }
    if (cur_.At(i) == '(') {
      size_t k = cur_.SkipSpace(i + 1);
      const uint8_t b = cur_.At(k);
      if (b == '@') return true;
      if (b == '$') {
        if (cur_.At(k + 1) == '_' || cur_.WordIs(k + 1, std::min(k + 6, cur_.Size()), "http_")) {
          return true;
        }
        // system($cmd), for the rule that pairs it with request input elsewhere in the file.
        if (shellLike && start == p) return true;
        if (!evalLike) return false;
        // eval($code), eval($code . ''), eval($f(...)) or eval($<non-ASCII name>): whatever the
        // variable's name, what follows it decides.
        if (cur_.At(k + 1) >= 0x80) return true;
        size_t name = k + 1;
        while (name < cur_.Size() && (isWord(cur_.At(name)) || cur_.At(name) >= 0x80)) ++name;
        const uint8_t next = cur_.At(cur_.SkipSpace(name));
        return name > k + 1 && (next == ')' || next == '.' || next == '(');
      }
      if (isQuote(b)) {
        // eval('?>' . ...), eval('' . $x), system("... $x"), create_function('', $x),
        // exec('php://input')
        if (shellLike || cur_.StartsWith(k + 1, "php:")) return true;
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
    // A variable named only by underscores, called or indexed.
    const size_t word = cur_.SkipWord(p + 1);
    bool underscores = true;
    for (size_t k = p + 1; k < word && underscores; ++k) underscores = cur_.At(k) == '_';
    if (underscores) {
      const uint8_t b = cur_.At(cur_.SkipSpace(word));
      if (b == '(' || b == '[') return true;
    }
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
    static constexpr std::string_view kTakers[] = {
        "unlink",         "rmdir",       "chmod",   "fopen",  "readfile", "file_put_contents",
        "file_get_contents", "highlight_file", "show_source", "opendir", "scandir",
        "extract",        "parse_str",
    };
    size_t i = p;
    while (true) {
      size_t open = cur_.BackSpace(i);
      if (open != Cursor::kNpos && cur_.At(open) == '@') open = cur_.BackSpace(open);
      if (open != Cursor::kNpos && open >= 2 && cur_.At(open) == '.' &&
          cur_.At(open - 1) == '.' && cur_.At(open - 2) == '.') {
        open = cur_.BackSpace(open - 2);  // an argument unpacked with ...
      }
      if (open == Cursor::kNpos || cur_.At(open) != '(') return false;
      const size_t last = cur_.BackSpace(open);
      if (last == Cursor::kNpos) return false;
      const uint8_t b = cur_.At(last);
      if (b == ']' || b == '}') return true;
      if (!isWord(b) && b < 0x80) return false;
      size_t w = last;
      while (w > 0 && (isWord(cur_.At(w - 1)) || cur_.At(w - 1) >= 0x80)) --w;
      if (w > 0 && cur_.At(w - 1) == '$') return true;
      for (std::string_view n : kTakers) {
        if (last + 1 - w >= n.size() && cur_.WordIs(last + 1 - n.size(), last + 1, n)) {
          return true;
        }
      }
      // A method that invokes a function object: ->__invoke(, ->invoke(, ->invokeArgs(,
      // ->call(.
      const size_t arrow = cur_.BackSpace(w);
      if (arrow != Cursor::kNpos && arrow > 0 && cur_.At(arrow) == '>' &&
          cur_.At(arrow - 1) == '-') {
        for (std::string_view n : {"__invoke", "invoke", "invokeargs", "call"}) {
          if (cur_.WordIs(w, last + 1, n)) return true;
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
    // The pattern reads a backslash and the byte after it as one, so an escaped quote does not
    // end the string.
    size_t close = open + 1;
    while (close < cur_.Size() && !isQuote(cur_.At(close))) close += cur_.At(close) == '\\' ? 2 : 1;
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
      if (isQuote(cur_.At(i))) {  // 'php://input'
        result = cur_.StartsWith(i + 1, "php:");
        break;
      }
      if (!isIdentStart(cur_.At(i))) break;
      const size_t word = cur_.SkipWord(i);
      const size_t k = cur_.SkipSpace(word);
      if (cur_.WordIs(i, word, "getallheaders") || cur_.WordIs(i, word, "getenv")) {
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
  uint32_t kinds_ = 0;  // the kinds of trigger that passed a check (bit: Trigger)
  size_t escFrom_ = 0, escEnd_ = 0;  // the last string read by escapeTriggers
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
  for (size_t i = 0; i < std::size(kPath); ++i) {
    if (c.Path(i).Match(text, 0, text.size(), RE2::UNANCHORED, nullptr, 0)) {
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
    if (kContent[i].ID != id) continue;
    const auto& patterns = c.Rule(static_cast<int>(i));
    re = patterns[0].get();
    for (size_t a = 1; a < patterns.size(); ++a) {
      if (!patterns[a]->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                              RE2::UNANCHORED, nullptr, 0)) {
        return std::nullopt;
      }
    }
  }
  for (size_t i = 0; i < std::size(kPath); ++i) {
    if (kPath[i].ID == id) re = &c.Path(i);
  }
  if (re == nullptr) return std::nullopt;
  const re2::StringPiece in(text.data(), text.size());
  re2::StringPiece m;
  if (!re->Match(in, 0, in.size(), RE2::UNANCHORED, &m, 1)) return std::nullopt;
  const size_t begin = static_cast<size_t>(m.data() - in.data());
  return Span{begin, begin + m.size()};
}

}  // namespace ravlin::backdoor
