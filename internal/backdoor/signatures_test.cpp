/*
 * Tests the web-shell rule tables and their inspections by comparing every answer with a reference
 * that runs each rule's own pattern through MatchSignature in table order, where the first match
 * wins. contentRule asks InspectContent for its answer and then checks that every scan kernel this
 * machine can run gives the same one. bothSetsAgree does this for both the core and the extended
 * set. Reference vector files, per-rule snippets, randomly generated buffers, floods of near
 * misses and 1 MB hostile buffers all pass through these helpers. Path rules, AccountOfPath, the
 * fields of a Hit and concurrent use from four threads are checked with fixed cases.
 */
#include "internal/backdoor/signatures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/backdoor/signatures_internal.h"
#include "internal/base/testutil.h"

namespace ravlin::backdoor {
namespace {

using testutil::HexDecode;

// The rules' definition: each content pattern of the set in table order, the first that matches
// wins.
std::string referenceContentRule(std::string_view content, RuleSet rules = RuleSet::Core) {
  // The loop walks ContentSignatures(rules), so the reference sees the same order the inspection
  // reports under. Returning at the first hit lets an earlier rule shadow later ones: "FilesMan;
  // eval(base64_decode($x));" gives ravlin-eval-decode, not ravlin-known-shell.
  for (const Signature& s : ContentSignatures(rules)) {
    if (MatchSignature(s.ID, content)) return std::string(s.ID);
  }
  // No matching rule gives "", the same form contentRule and pathRule return, so the helpers
  // compare directly with EXPECT_EQ.
  return "";
}

// InspectContent's answer, after checking that every scan kernel this machine can run (the
// scalar loop and the vector scans) gives the same one.
std::string contentRule(std::string_view content, RuleSet rules = RuleSet::Core) {
  // The public entry point chooses its kernel itself, and its answer is the one returned. The loop
  // below only reports mismatches, so a kernel that disagrees fails the test without changing what
  // callers compare against.
  std::optional<Hit> h = InspectContent(content, rules);
  const std::string got = h ? h->ID : "";
  for (internal::Kernel k :
       {internal::Kernel::Scalar, internal::Kernel::AVX2, internal::Kernel::AVX512}) {
    // Unavailable kernels are skipped because InspectContentWith requires an available one. On a
    // machine with only Scalar, the dispatched answer is checked against the scalar loop alone.
    if (!internal::KernelAvailable(k)) continue;
    std::optional<Hit> other = internal::InspectContentWith(k, content, rules);
    // The number in the message follows the enum's declaration order: 0 Scalar, 1 AVX2, 2 AVX512.
    EXPECT_EQ(other ? other->ID : "", got) << "kernel " << static_cast<int>(k);
  }
  return got;
}

// Both rule sets against their reference; returns the extended set's answer.
std::string bothSetsAgree(std::string_view content) {
  // The core set is compared but its answer is not returned. The return value is the extended
  // set's reference answer, not the inspection's, so callers that test it rely on the EXPECT_EQ on
  // the next line for agreement.
  EXPECT_EQ(contentRule(content, RuleSet::Core), referenceContentRule(content, RuleSet::Core));
  const std::string want = referenceContentRule(content, RuleSet::Extended);
  EXPECT_EQ(contentRule(content, RuleSet::Extended), want);
  return want;
}

// Empty for no hit, the same convention as the content helpers, so path answers compare with table
// IDs as strings.
std::string pathRule(std::string_view path) {
  std::optional<Hit> h = InspectPath(path);
  return h ? h->ID : "";
}

// Used to filter the shared vector files. A case naming a rule found in none of these tables is
// skipped, instead of failing because MatchSignature returns nullopt for an unknown ID.
bool isOurRule(const std::string& id) {
  for (const Signature& s : ContentSignatures(RuleSet::Extended)) {
    if (s.ID == id) return true;
  }
  for (const Signature& s : PathSignatures()) {
    if (s.ID == id) return true;
  }
  return false;
}

// contentRule's kernel loop depends on this: at least one kernel is always compared with the
// dispatched answer.
TEST(SignaturesTest, TheScalarKernelIsAlwaysAvailable) {
  EXPECT_TRUE(internal::KernelAvailable(internal::Kernel::Scalar));
}

// Pins the default ContentSignatures() to the eight core IDs and the three path IDs, in order.
// Because order decides which rule a file is reported under, reordering a table fails here even
// when every rule still matches on its own.
TEST(SignaturesTest, TablesHoldTheElevenRulesInOrder) {
  std::vector<std::string> content, path;
  for (const Signature& s : ContentSignatures()) content.emplace_back(s.ID);
  for (const Signature& s : PathSignatures()) path.emplace_back(s.ID);
  EXPECT_EQ(content, (std::vector<std::string>{
                         "ravlin-eval-decode", "ravlin-gzinflate-b64", "ravlin-assert-input",
                         "ravlin-shell-input", "ravlin-callback-input", "ravlin-create-fn-input",
                         "ravlin-known-shell", "ravlin-long-b64-decode"}));
  EXPECT_EQ(path, (std::vector<std::string>{"ravlin-php-in-uploads", "ravlin-shell-name",
                                            "ravlin-php-in-cache"}));
}

// The extended rules follow the eight in one table; none reuses an ID, and each is complete.
TEST(SignaturesTest, ExtendedRulesComeAfterTheCoreRules) {
  // ContentSignatures() with no argument is the core table; the size check on the next line ties
  // it to the Core overload.
  const auto core = ContentSignatures(), ext = ExtendedSignatures();
  const auto all = ContentSignatures(RuleSet::Extended);
  ASSERT_EQ(ContentSignatures(RuleSet::Core).size(), core.size());
  ASSERT_EQ(all.size(), core.size() + ext.size());
  // An empty extended table would make the combined set equal to the core set and hide every
  // extended check.
  ASSERT_FALSE(ext.empty());
  std::set<std::string> ids;
  for (const Signature& s : PathSignatures()) ids.insert(std::string(s.ID));
  // Entry i of the combined span must be core[i] below core.size() and ext[i - core.size()] after
  // it, so the combined table is exactly the concatenation. ids already holds the path IDs, so
  // insert().second also fails when a content rule reuses a path rule's ID.
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(std::string(all[i].ID));
    EXPECT_EQ(all[i].ID, i < core.size() ? core[i].ID : ext[i - core.size()].ID);
    EXPECT_TRUE(ids.insert(std::string(all[i].ID)).second);
    EXPECT_TRUE(all[i].ID.starts_with("ravlin-"));
    EXPECT_TRUE(all[i].Severity == "P1" || all[i].Severity == "P2");
    EXPECT_FALSE(all[i].Description.empty());
    EXPECT_FALSE(all[i].Pattern.empty());
  }
}

// Every reference case: match and leftmost-first span of the one pattern, byte for byte.
void checkVectors(const std::string& file, const char* matchKey, const char* spanKey) {
  // Each case is one JSON object with rule, id, in_hex, target and the two keys passed in. No
  // cases is treated as an absent file and skips the test rather than failing it.
  const std::vector<Json> cases = testutil::ReadVectors(file);
  if (cases.empty()) GTEST_SKIP() << file << " not found";
  int checked = 0;
  for (const Json& c : cases) {
    const std::string rule = c.at("rule").get<std::string>();
    if (!isOurRule(rule)) continue;  // patterns of other modules share the file
    SCOPED_TRACE(c.at("id").get<std::string>());
    // Inputs are hex in the file so that any bytes, NUL and invalid UTF-8 included, reach the
    // rules unchanged.
    const std::string in = HexDecode(c.at("in_hex").get<std::string>());
    const std::optional<Span> got = MatchSignature(rule, in);
    // An ASSERT here returns from checkVectors, so the first case whose match status differs ends
    // the whole run. The span is compared only when both sides agree there is a match.
    ASSERT_EQ(got.has_value(), c.at(matchKey).get<bool>());
    if (got) {
      EXPECT_EQ(got->Begin, c.at(spanKey).at(0).get<size_t>());
      EXPECT_EQ(got->End, c.at(spanKey).at(1).get<size_t>());
    }
    // The one-pass inspection must agree with the patterns run one after another, with the
    // core rules alone and with the extended set.
    if (c.at("target") == "content") {
      // The file names one rule, but the whole-table answer is compared, since another rule may
      // win first on the same input.
      bothSetsAgree(in);
    } else {
      // The path reference is built inline as referenceContentRule does for content: the first
      // path rule in table order whose pattern matches.
      ASSERT_EQ(c.at("target"), "path");
      std::string want;
      for (const Signature& s : PathSignatures()) {
        if (MatchSignature(s.ID, in)) {
          want = s.ID;
          break;
        }
      }
      EXPECT_EQ(pathRule(in), want);
    }
    // Only cases of this module's rules are counted, so the EXPECT_GT below fails when the file
    // exists but holds none of them.
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

// The same checker serves both files; only the keys that hold the expected match and span differ.
TEST(SignaturesTest, ReferenceCases) { checkVectors("signatures.jsonl", "match", "span"); }

// Inputs holding U+017F or U+212A: the rules read bytes, so the byte-wise answers apply.
TEST(SignaturesTest, ReferenceCasesWithUnicodeFoldingReadAsBytes) {
  // The byte-wise expectations are used because each input byte is one Latin-1 character to these
  // rules, so a multibyte sequence is never folded as one Unicode letter.
  checkVectors("signatures_unicode_fold.jsonl", "bytes_match", "bytes_span");
}

TEST(SignaturesTest, PathRules) {
  struct Case {
    const char* path;
    const char* rule;  // "" for none
  };
  // The upload rule takes .php with any trailing digit and .phtml, in any case, but not .phar,
  // .inc or .php.txt. A newline anywhere in the path stops the match, while non-UTF-8 bytes in a
  // directory name do not. shell.php under uploads reports the upload rule because that rule comes
  // before the shell-name rule in table order.
  const Case cases[] = {
      {"/home/site1/public_html/wp-content/uploads/2024/05/x.PHP", "ravlin-php-in-uploads"},
      {"/home/site1/public_html/wp-content/uploads/a.phtml", "ravlin-php-in-uploads"},
      {"/home/site1/public_html/wp-content/uploads/a.php0", "ravlin-php-in-uploads"},
      {"/home/site1/public_html/wp-content/uploads/a.php9", "ravlin-php-in-uploads"},
      {"/home/site1/public_html/wp-content/uploads/a.phar", ""},
      {"/home/site1/public_html/wp-content/uploads/a.inc", ""},
      {"/home/site1/public_html/wp-content/uploads/x.php.txt", ""},
      {"/home/site1/public_html/wp-content/uploads/x.php\n", ""},
      {"/home/site1/public_html/wp-content/uploads/a\nb.php", ""},
      {"/home/site1/public_html/wp-content/uploads/\xff\xfe/x.php", "ravlin-php-in-uploads"},
      {"/home/site1/public_html/Shell.php", "ravlin-shell-name"},
      {"/home/site1/public_html/myshell.php", ""},
      {"/home/site1/public_html/cmd.php5", ""},
      {"/home/site1/public_html/ADMINER.PHTML", "ravlin-shell-name"},
      {"/home/site1/public_html/wp-content/uploads/shell.php", "ravlin-php-in-uploads"},
      {"/home/site1/public_html/wp-content/cache/page.php", "ravlin-php-in-cache"},
      {"/home/site1/public_html/wp-content/cache/page.phtml", ""},
      {"/home/site1/public_html/index.php", ""},
      {"", ""},
  };
  // SCOPED_TRACE labels each failure with its path; the empty path must give no rule.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pathRule(c.path), c.rule);
  }
}

// A Hit carries the rule's ID, Description and Severity, and Kind says which inspection found it.
// The descriptions are compared word for word, so editing a rule's text breaks this test.
TEST(SignaturesTest, HitsCarryTheRulesFields) {
  const std::optional<Hit> path = InspectPath("/home/a/public_html/wp-content/cache/x.php");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->ID, "ravlin-php-in-cache");
  EXPECT_EQ(path->Description, "PHP in a cache directory");
  EXPECT_EQ(path->Severity, "P2");
  EXPECT_EQ(path->Kind, "path");

  // InspectContent defaults to the extended set, and the callback rule still wins because the core
  // rules come first.
  const std::optional<Hit> content = InspectContent("<?php $_GET['f']($_POST['x']); ?>");
  ASSERT_TRUE(content);
  EXPECT_EQ(content->ID, "ravlin-callback-input");
  EXPECT_EQ(content->Description, "variable function called from request input");
  EXPECT_EQ(content->Severity, "P1");
  EXPECT_EQ(content->Kind, "content");

  // No hit is an empty optional for both inspections.
  EXPECT_FALSE(InspectPath("/home/a/public_html/index.php"));
  EXPECT_FALSE(InspectContent("<?php echo 'hello'; ?>"));
}

TEST(SignaturesTest, ContentRules) {
  // 179 'A's sits one short of the long-base64 threshold. 179 plus '/' (180 characters after the
  // quote) matches while 179 alone does not. An '=' or a newline between two 179-character runs
  // breaks the run, so neither half reaches 180.
  const std::string b64_179(179, 'A');
  struct Case {
    const char* name;
    std::string content;
    const char* rule;
  };
  const Case cases[] = {
      {"callback", "$_GET['f']($_POST['x'])", "ravlin-callback-input"},
      {"callback is case-sensitive", "$_get['f']($_post['x'])", ""},
      {"eval upper case", "EVAL (gzinflate($x));", "ravlin-eval-decode"},
      {"179 base64 characters", "base64_decode('" + b64_179, ""},
      {"180 base64 characters", "base64_decode('" + b64_179 + "/", "ravlin-long-b64-decode"},
      {"equals sign ends the run", "base64_decode(\"" + b64_179 + "=" + b64_179, ""},
      {"line break ends the run", "base64_decode(\"" + b64_179 + "\n" + b64_179, ""},
      {"Mini Shell", "<title>Mini Shell</title>", "ravlin-known-shell"},
      {"MiniShell", "MiniShell", "ravlin-known-shell"},
      {"Mini, two spaces, Shell", "Mini  Shell", ""},
      {"wso2", "wso2", ""},
      {"wso251", "wso251", "ravlin-known-shell"},
      {"first rule in table order wins", "FilesMan; eval(base64_decode($x));",
       "ravlin-eval-decode"},
      {"empty", "", ""},
      {"invalid UTF-8 inside the brackets", "$_GET['\xff']($x)", "ravlin-callback-input"},
      {"invalid UTF-8 around the match", "\xc3\x28 system ( $_REQUEST['c']) \xff",
       "ravlin-shell-input"},
      {"shell_exec is found through its exec", "shell_exec($_GET[1])", "ravlin-shell-input"},
      {"assert with $_SERVER", "assert($_SERVER['X'])", "ravlin-assert-input"},
      {"system with $_SERVER is not request input", "system($_SERVER['X'])", ""},
      {"create_function", "create_function('', 'x' . $_POST['a'])", "ravlin-create-fn-input"},
      {"create_function closed before the input", "create_function('') . $_POST['a']", ""},
      {"gzinflate packer", "gzinflate( base64_decode('x'))", "ravlin-gzinflate-b64"},
      {"vertical tab is not white space", "eval\v(base64_decode($x))", ""},
      {"form feed is white space", "eval\f(base64_decode($x))", "ravlin-eval-decode"},
      {"NUL bytes are ordinary characters", std::string("\0eval(str_rot13(\0", 17),
       "ravlin-eval-decode"},
  };
  // Each case checks both the inspection and the reference under the core set.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(contentRule(c.content), c.rule);
    EXPECT_EQ(referenceContentRule(c.content), c.rule);
    // A core rule keeps its place at the head of the extended set.
    if (*c.rule != '\0') {
      // Only non-empty expectations are repeated with the extended set, since an extended rule may
      // match what no core rule does. A matching core rule must keep its answer, as no extended
      // rule can precede it.
      EXPECT_EQ(contentRule(c.content, RuleSet::Extended), c.rule);
    }
  }
}

TEST(SignaturesTest, AccountOfPath) {
  struct Case {
    const char* path;
    const char* account;
  };
  // The cases follow "^/home/([^/]+)/". The account needs a slash after it; an empty segment, a
  // relative path or a /home that is not at the start gives "". Any byte but '/', newline and 0xff
  // included, can be part of the name.
  const Case cases[] = {
      {"/home/site1/public_html/x.php", "site1"},
      {"/home/site1/", "site1"},
      {"/home/site1", ""},
      {"/var/www/x.php", ""},
      {"/home//x.php", ""},
      {"home/site1/x.php", ""},
      {"/x/home/site1/x.php", ""},
      {"/home/s\xff\n1/x.php", "s\xff\n1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(AccountOfPath(c.path), c.account);
  }
}

// Representative snippets per extended rule: each caught one is reported under that rule with the
// extended set (and under no rule with the core set alone), each missed one is not matched by the
// rule's own pattern.
TEST(SignaturesTest, ExtendedRuleSnippets) {
  // A caught snippet must match its rule alone and be the extended set's answer, and the core set
  // must report nothing for it. So each caught snippet is reported first by that extended rule and
  // by no core rule.
  struct Case {
    const char* rule;
    std::vector<std::string> caught;
    std::vector<std::string> missed;
  };
  // The missed snippets fix each pattern's edges: lowercase superglobals ($_post), constant or
  // escaped arguments, and near-names such as invoked or required must not match.
  const Case cases[] = {
      {"ravlin-exec-input",
       {"@eval(stripslashes($_POST['c']));", "system(base64_decode($_COOKIE['x']));",
        "assert(@$_SERVER['HTTP_X_CMD']);", "passthru(getallheaders()['C']);",
        "eval(file_get_contents('php://input'));", "system(getenv('HTTP_X_RUN'));"},
       {"curl_exec($ch);", "eval('return 1;');", "system('ls ' . escapeshellarg($d));",
        "exec($_post['x']);"}},
      {"ravlin-dynamic-call-input",
       {"$f($_POST['a']);", "$x['k'](base64_decode($_GET['c']));", "$g(@$_FILES['f']);"},
       {"$wpdb->prepare($sql, $_POST['x']);", "isset($_GET['a']);", "$_REQUEST ( $_GET );"}},
      {"ravlin-callback-exec",
       {"call_user_func('assert', $x);", "array_filter($a, 'system');",
        "array_map(base64_decode($e), $arr);", "call_user_func_array(assert, array($x));"},
       {"function_exists('exec');", "array_map('trim', $_POST);", "usort($a, 'strcmp');"}},
      {"ravlin-rare-callback-input",
       {"array_intersect_ukey(array($_REQUEST[$p] => 1), array(1), $f);",
        "forward_static_call_array($g . 'ert', array($_POST['x']));",
        "register_tick_function ($e, $_GET['x']);"},
       {"array_udiff($a, $b, 'strcmp'); $x = $_GET['y'];", "array_intersect_key($_POST, $k);"}},
      {"ravlin-preg-eval",
       {"preg_replace(\"/.*/e\", $_POST['x'], '');", "preg_filter('|x|ie', $r, $s);",
        "preg_replace('\\'x\\'se', $r, $s);", "preg_replace('{a\\{}e', $r, $s);"},
       {"preg_replace('/x/i', 'y', $s);", "preg_replace('/e/', 'y', $s);",
        "preg_replace('/\\'/', 'e', $s);"}},
      {"ravlin-eval-decoder",
       {"assert(base64_decode($p));", "eval('?>' . base64_decode($x));", "eval(hex2bin($h));",
        "eval(openssl_decrypt($c, 'aes-128-cbc', $k));"},
       {"eval($code . '1');", "eval(trim($x));"}},
      {"ravlin-upload-run",
       {"move_uploaded_file($_FILES['f']['tmp_name'], $_FILES['f']['name']);",
        "copy($_FILES['f']['tmp_name'], $_POST['to']);"},
       {"move_uploaded_file($_FILES['f']['tmp_name'], $target);"}},
      {"ravlin-include-input",
       {"include($_GET['page']);", "require_once base64_decode($_COOKIE['p']);",
        "include('php://input');", "require getenv(\"HTTP_X_PAGE\");"},
       {"require_once __DIR__ . '/x.php';", "include $path;", "required( $_post"}},
      {"ravlin-eval-var-input",
       {"$c = $_POST['c']; eval($c);", "eval(''.$b); $b = $_GET['x'];",
        "eval($c); $c = getallheaders();"},
       {"eval($c);", "eval($c . 'x'); $_GET['a'];"}},
      {"ravlin-cmd-var-input",
       {"$cmd = $_GET['x']; system($cmd);", "passthru(\"ls $dir\"); echo $_POST['d'];"},
       {"WP_Filesystem($x); $_GET['a'];", "system($cmd);"}},
      {"ravlin-eval-packed",
       {"$p = gzinflate($d); eval($p);", "eval($x); $x = str_rot13($y);"},
       {"eval($p);", "gzinflate($d);"}},
      {"ravlin-backtick-input",
       {"<?=`$_GET[1]`?>", "echo `$_POST['c']`;"},
       {" * `$_POST['action']` is used", "`$_GET`"}},
      {"ravlin-create-fn-var",
       {"$f = create_function('', $body);", "create_function(NULL, base64_decode($c));",
        "create_function('$a', gzinflate($b));"},
       {"create_function('$a', $body);", "create_function('$a', 'return $a;');"}},
      {"ravlin-eval-dynamic-call",
       {"eval($d($p));", "assert(@$f('x'));"},
       {"eval($d);", "eval(d($p));", "eval($d . $p);"}},
      {"ravlin-invoke-input",
       {"$c->__invoke($_POST['x']);", "$r->invokeArgs($_POST);",
        "$m -> invoke(...$_REQUEST['a']);"},
       {"$c->__invoke($x);", "$c->invoked($_GET['a']);", "invoke($_GET['a']);"}},
      {"ravlin-underscore-call",
       {"$__($x);", "$_[0]($_[1]);", "@$_ ($a);"},
       {"$_GET['a'];", "$_ = 1;", "$_x($a);"}},
      {"ravlin-split-name",
       {"$f = 'ev' . 'al';", "$d = \"ba\".\"se\".\"64_decode\";", "'(gzin'.'flate('",
        "$g = 'CREATE_'  .\n 'FUNCTION';"},
       {"'value'. 'val'", "$f = 'eval';", "'sys' . $t . 'tem'", "'gz' . 'ip'",
        "'ev'\n.'al'"}},
      {"ravlin-strrev-name",
       {"$f = strrev('tressa');", "$c = strrev(\"no\" . \"itcnuf_etaerc\");",
        "strrev($x); $y = 'a.edoced_46esab';"},
       {"strrev($s);", "$x = 'lave';", "strrev('slave');"}},
      {"ravlin-str-replace-name",
       {"str_replace('#', '', 'a#s#s#e#r#t')", "$r('xy', '', 'cxyrxyexyaxytxye_fxyunction')"},
       {"str_replace('-', '', $name)", "str_replace('x', 'y', 'assert')",
        "str_replace('x', '', 'syst')"}},
      {"ravlin-varfunc-create",
       {"$f('', $body);", "$g( \"\" , base64_decode($x));"},
       {"$f('');", "f('', $x);", "$f('a', $x);"}},
      {"ravlin-self-modify",
       {"$h = fopen(__FILE__, 'a');", "file_put_contents(__FILE__, $x);",
        "@unlink($_SERVER['SCRIPT_FILENAME']);", "unlink(__file__);"},
       {"fopen(__FILE__, 'r');", "file_get_contents(__FILE__);",
        "unlink($_SERVER['SCRIPT_NAME']);"}},
      {"ravlin-upload-request-path",
       {"move_uploaded_file($t, $d); $d = $_POST['dir'] . $n;"},
       {"move_uploaded_file($t, $d); $d = $base . $_POST['n'];",
        "$d = $_POST['dir'] . $n;"}},
      {"ravlin-upload-exec",
       {"move_uploaded_file($f, $to); exec($cmd);", "system($c); move_uploaded_file($tmp, $d);"},
       {"move_uploaded_file($f, $to); curl_exec($ch);", "move_uploaded_file($f, $to);"}},
      {"ravlin-reverse-shell",
       {"$s = fsockopen($h, $p); proc_open('/bin/sh -i', $d, $pp);",
        "exec('/bin/bash'); socket_create(AF_INET, SOCK_STREAM, 0);"},
       {"fsockopen($h, 80);", "fsockopen($h, 80); $x = '/bin/shell';"}},
      {"ravlin-eval-odd-var",
       {"EvAl($\xe5\xac\x89);", "@assert( $\xff);"},
       {"eval($a\xe5);", "eval(\"$\xe5\");"}},
      {"ravlin-decode-chain",
       {"base64_decode(str_rot13($x));", "gzuncompress( gzdecode($x));"},
       {"base64_decode(trim($x));", "strrev(hex2bin($x));"}},
      {"ravlin-cmd-param",
       {"if (isset($_POST['cmd']))", "$_GET[\"execute\"]"},
       {"$_POST['cmdx']", "$_post['cmd']", "$_SESSION['cmd']"}},
      {"ravlin-superglobal-alias",
       {"${'_POST'}['x']", "$$name['x']", "array('_GET', '_POST')"},
       {"$$name;", "'_posting'"}},
      {"ravlin-fileop-input",
       {"unlink($_GET['f']);", "$h = fopen(urldecode($_POST['p']), 'w');",
        "echo file_get_contents( $_REQUEST['x'] );",
        "file_put_contents($_SERVER['HTTP_X_TO'], $d);"},
       {"unlink($path);", "file_get_contents($_FILES['f']['tmp_name']);",
        "$db->rename($_POST['a']);"}},
      {"ravlin-globals-table",
       {"$GLOBALS['a1f44'][39]", "$GLOBALS [ \"_x\" ] [ 0 ]("},
       {"$GLOBALS['wp_query']", "$GLOBALS['a'][$i]", "$globals['a'][1]"}},
      {"ravlin-chr-chain",
       {"chr(97).chr(115).chr(115).chr(101)", "$c(101) . $c(118).$c(97).$c(108)",
        "CHR(0x65).chr(0x76).chr(0x61).chr(0x6c)"},
       {"chr(97).chr(115).chr(115)", "chr(97)\n.chr(115).chr(115).chr(101)",
        "chr(10) . $x . chr(10) . chr(10) . chr(10)"}},
      {"ravlin-xor-strings",
       {"$f = 'a~' ^ '%$';", "(\"!\"^\"@\")"},
       {"$a = $b ^ 'x';", "echo '^';", "preg_match('/^a/', $s);", "$a = 'x\ny' ^ 'z';"}},
      {"ravlin-extract-input",
       {"extract($_POST);", "@extract($_GET, EXTR_SKIP);", "parse_str( $_REQUEST );"},
       {"extract($row);", "extract($_POST['a']);", "extract($_post);"}},
      {"ravlin-hex-name",
       {"$f = \"ass\\x65rt\";", "\"\\x62\\x61\\x73\\x65\\x36\\x34\"", "\"\\163ystem\""},
       {"\"\\x41\\x42\"", "\"\\x89PNG\\x0d\"", "'ass\\x65rt'", "\"ab\\x20cde\""}},
  };
  std::set<std::string> covered;
  for (const Case& c : cases) {
    covered.insert(c.rule);
    for (const std::string& text : c.caught) {
      SCOPED_TRACE(std::string(c.rule) + " catches " + text);
      // This checks the rule's own pattern together with its Also patterns, independent of table
      // order.
      EXPECT_TRUE(MatchSignature(c.rule, text));
      EXPECT_EQ(bothSetsAgree(text), c.rule);
      EXPECT_EQ(contentRule(text, RuleSet::Core), "");
    }
    for (const std::string& text : c.missed) {
      SCOPED_TRACE(std::string(c.rule) + " misses " + text);
      EXPECT_FALSE(MatchSignature(c.rule, text));
      // A missed snippet may still be caught by another rule; only agreement between the
      // inspection and the reference is required.
      bothSetsAgree(text);
    }
  }
  // Every extended rule must appear in the table above, so adding an extended rule without
  // snippets fails here.
  for (const Signature& s : ExtendedSignatures()) {
    EXPECT_TRUE(covered.contains(std::string(s.ID))) << s.ID << " has no snippets";
  }
}

// Pieces that come near every rule: its anchors and triggers in several cases, white space of
// every kind, the punctuation that the rules need, request variables, long base64 runs and
// stray bytes.
std::vector<std::string> fragments() {
  // The fragments are anchors in several cases, every ASCII white-space byte plus \xa0, stray high
  // bytes and NUL, and partial or whole matches of rules, so random joins give both matches and
  // near misses. Pieces listed twice, such as "(" and "[", are drawn twice as often.
  std::vector<std::string> f = {
      "eval", "EvAl", "gzinflate", "GZINFLATE", "assert", "system", "shell_exec", "passthru",
      "popen", "proc_open", "exec", "EXEC", "create_function", "c99shell", "r57shell", "wso",
      "WSO", "b374k", "FilesMan", "angel_shell", "Mini", "mini", "Shell", "shell", "priv8",
      "Sh3ll", "base64_decode", "BASE64_DECODE", "gzuncompress", "str_rot13",
      "convert_uudecode", "$_GET", "$_POST", "$_REQUEST", "$_COOKIE", "$_SERVER", "$_get",
      "$_", "$", "_", "(", "(", ")", "[", "]", "[", "]", "'", "\"", " ", "  ", "\t", "\n", "\r",
      "\f", "\v", "\xa0", "\xff", "\x80", "\xc5\xbf", "\xe2\x84\xaa", "\0", "0", "12", "345",
      "x", "=", ";", ".", "+", "/", "eval(", "$_GET[", "']", "base64_decode('", "base64_decode(\"",
      // The extended rules' pieces.
      "$f(", "$f", "@", ",", "`", "$$", "$$v[", "'_POST'", "\"_GET\"", "${", "}", "$_FILES",
      "['HTTP_", "$HTTP_POST_VARS", "getallheaders()", "php://input", "call_user_func(",
      "array_map(", "array_filter(", "'assert'", "\"system\"", "preg_replace(", "preg_filter(",
      "'/x/e'", "|ie\"", "hex2bin(", "strrev(", "gzdecode(", "pack(", "'?>'.", "''.",
      "move_uploaded_file(", "copy(", "['tmp_name']", "['name']", "include", "require_once ",
      "chr(97).", "chr(", "['cmd']", "[\"exec\"]", "echo ", "openssl_decrypt(",
      // Whole matches of the rules that earlier ones shadow most of the time.
      "eval($x)", "system($c)", "create_function('', $b)", "`$_GET[1]`", "'/x/e',",
      "chr(1).chr(2).chr(3).chr(4)", "gzinflate($d)", "$_FILES['f']['name'])",
      "copy($_FILES['f']['tmp_name'], ", "eval($\xe5)", "unlink(", "readfile(",
      "$GLOBALS['g']", "[7]", "array_udiff_uassoc(", "register_tick_function (",
      // The pieces of the rules on strings, names and whole scripts, and their triggers.
      " .", "'.", "\".", ").", "^", "''", "\"\"", "\\x", "\\x65", "\\163", "'ev'", "'al'",
      "\"ba\" . \"se64_decode\"", "gzin", "flate", "strrev(", "'tressa'", "\"no\"",
      "\"itcnuf_etaerc\"", "str_replace('#', '', 'a#s#s#e#r#t')", "$f('', ", "__FILE__",
      "fopen(__FILE__, 'w')", "unlink(", "$_SERVER['SCRIPT_FILENAME']", "move_uploaded_file($f",
      " = $_POST['d'] . ", "exec($c)", "/bin/sh", "fsockopen(", "= 'a~' ^ '%$'", "extract($_GET)",
      "\"ass\\x65rt\"", "$_(", "$__[0](", "->__invoke(", "eval($f(", "create_function(null, $b)",
      "$c(101).", "chr(0x65).", "getenv('HTTP_X')", "'php://input'", "...", "system($x)",
      "file_put_contents(", "'\\'/x\\'e', ", "gzinflate(base64_decode(",
  };
  // Runs of 180 and 179 base64-alphabet characters sit on either side of the long-base64 threshold
  // shown in ContentRules, and 40 spaces stretch white-space gaps.
  f.push_back(std::string(180, 'Q'));
  f.push_back(std::string(179, 'z'));
  f.push_back(std::string(40, ' '));
  return f;
}

// Random buffers built from the fragments, of every length around the vector scan's block
// edges: the one-pass inspection must report exactly what the table order reports, with either
// rule set.
// One whole match of each content rule, for the generator to plant among the fragments: rules
// late in the table order are otherwise rarely the answer.
const std::vector<std::string> kWholeMatches = {
    "eval(gzuncompress($x))", "gzinflate(base64_decode($x))", "assert($_GET[1])",
    "popen($_POST['c'], 'r')", "$_COOKIE['f']($a)", "create_function($a, $_REQUEST['b'])",
    "b374k", "base64_decode('" + std::string(180, 'Q'), "exec(getenv('HTTP_X'))",
    "$f($_GET[1])", "call_user_func('assert', $x)", "forward_static_call($f, $_POST[1])",
    "preg_replace('/x/e', $y, $z)", "eval(strrev($x))",
    "move_uploaded_file($_FILES['f']['tmp_name'], $_POST['to'])", "include('php://input')",
    "eval($c); $_POST[1]", "system($c); $_GET[1]", "eval($c); gzinflate($d)",
    "=`$_GET[1]`", "create_function('', $b)", "eval($\xe5)", "eval($f($x))",
    "$o->__invoke($_GET[1])", "$__(1)", "'ev'.'al'", "strrev('tressa')",
    "str_replace('#', '', 'e#v#a#l')", "$f('', $b)", "fopen(__FILE__, 'w')",
    "move_uploaded_file($t, $d); $d = $_POST['d'] . $n", "move_uploaded_file($t, $d); exec($c)",
    "/bin/sh; fsockopen($h, 1)", "gzdecode(str_rot13($x))", "$_POST['cmd']", "$$n['x']",
    "$c(1).$c(2).$c(3).$c(4)", "opendir($_GET[1])", "$GLOBALS['a'][0]", "= 'a' ^ 'b'",
    "extract($_POST)", "\"ass\\x65rt\"",
};

TEST(SignaturesTest, OnePassEqualsTableOrderOnGeneratedContent) {
  const std::vector<std::string> frags = fragments();
  // A fixed seed builds the same 20000 buffers on every run, so a failure reproduces; the
  // assertion messages print the buffer.
  std::mt19937 rng(20260704);
  std::set<std::string> seen;
  for (int i = 0; i < 20000; ++i) {
    std::string content;
    // The length cap is 3000 bytes on every tenth iteration, otherwise 400 on every third, else
    // 120. For example, i = 30 takes the 3000 branch because i % 10 is tested first.
    const size_t want = std::uniform_int_distribution<size_t>(
        0, i % 10 == 0 ? 3000 : i % 3 == 0 ? 400 : 120)(rng);
    // Filler shifts the interesting part across block edges.
    content.append(std::uniform_int_distribution<size_t>(0, 70)(rng), 'a');
    // On every fourth iteration one whole match is planted at a random offset up to the target
    // length. The other iterations start with planted true and use fragments only. i / 4 moves one
    // step per planting iteration, so kWholeMatches is used in turn.
    const size_t plantAt = i % 4 == 0 ? std::uniform_int_distribution<size_t>(0, want)(rng) : 0;
    bool planted = i % 4 != 0;
    // The loop runs past the target until the plant lands, and the buffer may overrun want by one
    // fragment or match. Since plantAt never exceeds want and the buffer keeps growing, the plant
    // always lands.
    while (content.size() < want || !planted) {
      if (!planted && content.size() >= plantAt) {
        content += kWholeMatches[i / 4 % kWholeMatches.size()];
        planted = true;
        continue;
      }
      content += frags[std::uniform_int_distribution<size_t>(0, frags.size() - 1)(rng)];
    }
    // The reference answers are computed first. seen keeps the extended answers for the coverage
    // check after the loop.
    const std::string core = referenceContentRule(content, RuleSet::Core);
    const std::string extended = referenceContentRule(content, RuleSet::Extended);
    seen.insert(extended);
    ASSERT_EQ(contentRule(content, RuleSet::Core), core) << testing::PrintToString(content);
    ASSERT_EQ(contentRule(content, RuleSet::Extended), extended)
        << testing::PrintToString(content);
    // Stops at the first failing buffer, including a kernel mismatch reported inside contentRule,
    // instead of repeating thousands of failures.
    if (HasFailure()) return;
  }
  // The generator reaches every rule of both sets and the no-match case.
  EXPECT_TRUE(seen.contains(""));
  // Every extended-set ID and "" must have been seen. A rule the generator never makes win first
  // fails here, which is why kWholeMatches plants a whole match for each.
  for (const Signature& sig : ContentSignatures(RuleSet::Extended)) {
    EXPECT_TRUE(seen.contains(std::string(sig.ID))) << sig.ID << " never reached";
  }
}

// Each rule's match placed after many near misses of every rule, at many offsets: the scan
// must neither stop too early nor give up a rule after too many failed candidates.
TEST(SignaturesTest, MatchAfterFloodsOfNearMisses) {
  // 200 characters is beyond the 180-character run the long-base64 rule needs.
  const std::string b64(200, 'A');
  const std::vector<std::pair<std::string, std::string>> misses_and_match = {
      {"eval (x) ", "eval ( base64_decode($x))"},
      {"gzinflate(x) ", "gzinflate(base64_decode($x))"},
      {"assert($x) ", "assert($_POST[0])"},
      {"exec($x) system() ", "passthru($_COOKIE['c'])"},
      {"$_GET[1] $_GET[", "$_GET['a'] ("},
      {"create_function() ", "create_function($a, $_REQUEST['b'])"},
      // The flood retires the extended check of create_function (no quote, comma or l after).
      {"create_function(", "create_function('', $b)"},
      {"create_function(", "array_map('create_function', $x)"},
      {"wso1 mini shel ", "wso4242"},
      {"base64_decode('AAA') ", "base64_decode(\"" + b64},
      {"eval(eval(x(", "eval(y($_GET[1]))"},
      {"isset($_GET['a']) ", "$f($_GET['a'])"},
      {"call_user_func($x) ", "call_user_func('assert', $y)"},
      {"preg_replace('/x/i', ", "preg_replace('/x/e', $y)"},
      {"eval(trim($x)) ", "eval(strrev($x))"},
      {"include $x; ", "include($_GET['p'])"},
      {"$_POST['c'] ", "$_POST['cmd']"},
      {"chr(1).chr(2) ", "chr(1).chr(2).chr(3).chr(4)"},
      {"$$x; ", "$$x['a']"},
      {"'eval' . 'x' ", "'ev' . 'al'"},
      {"\"\\x00\\x41\" \"\\x41\" ", "\"ass\\x65rt\""},
      {"$a = $b ^ 'c' ", "= 'a' ^ 'b'"},
      {"str_replace('x', '', $y) ", "str_replace('x', '', 'e-v-a-l')"},
      {"$f('a', $b) ", "$f('', $b)"},
      {"strrev($x) ", "strrev('tressa')"},
      {"fopen(__FILE__, 'r') ", "fopen(__FILE__, 'w')"},
      {"$_GET[1]; $__ ", "$__(1)"},
      {"chr(1) . $x ", "chr(1) . $c(2) . $c(3) . $c(4)"},
  };
  for (const auto& [miss, match] : misses_and_match) {
    // Each miss is repeated 1, 31, 32, 33 and 500 times before its match, trying counts on both
    // sides of 32. The check only needs some rule to win and the inspection to agree with the
    // reference; it does not require the planted match's own rule to win.
    for (int floods : {1, 31, 32, 33, 500}) {
      std::string content;
      for (int i = 0; i < floods; ++i) content += miss;
      SCOPED_TRACE(miss + " x" + std::to_string(floods));
      // No ']' after the last "$_GET[" flood: the match itself must supply it.
      content += match;
      EXPECT_NE(bothSetsAgree(content), "");
    }
  }
}

// Hostile buffers of 1 MB: answers equal the table order (speed is the benchmark's business).
TEST(SignaturesTest, HostileFloods) {
  // Whole units are added until the buffer reaches at least 1 << 20 bytes (1 MiB). The tail is
  // added once at the end, so any completion of the flooded prefix comes last.
  auto repeat = [](std::string_view unit, std::string_view tail = "") {
    std::string s;
    while (s.size() < (1 << 20)) s += unit;
    s += tail;
    return s;
  };
  // Each flood either holds no match or gets its completion only at the very end, for example a
  // megabyte of "$_GET[" followed by "](". A scan that dropped candidates or bounded its work
  // would then disagree with the reference.
  const std::string cases[] = {
      repeat("$_GET["),
      repeat("$_GET[", "]("),
      repeat("QUJD"),
      "base64_decode('" + repeat("QUJD"),
      repeat("eval "),
      repeat("eval ", "eval(gzinflate("),
      repeat("exec("),
      repeat("exec(", "$_GET"),
      repeat("eval("),
      repeat("eval(", "$_POST[1]"),
      repeat("create_function("),
      repeat("create_function(", "$_GET"),
      repeat("$_GET[", "(x($_GET"),
      repeat("x(", "$_GET"),
      repeat("$f("),
      repeat("$f(", "$_GET"),
      repeat("chr(1)."),
      repeat("preg_replace('"),
      repeat("\xff\xfe"),
      repeat(" "),
      repeat("mini"),
      repeat("' . '"),
      repeat("'ev' . '"),
      repeat(") . $c("),
      repeat("\\x41"),
      repeat("\"\\x41", "\""),
      repeat("''"),
      repeat("('', "),
      repeat("'x'^"),
      repeat("=\"x^"),
      repeat("$_["),
      repeat("$__("),
      repeat("strrev("),
      repeat("__FILE__"),
      repeat("move_uploaded_file("),
      repeat("/bin/sh "),
      repeat("eval($f"),
  };
  for (const std::string& c : cases) {
    // The trace shows the first 20 and last 12 bytes, enough to tell the unit and the tail apart
    // without printing a megabyte.
    SCOPED_TRACE(testing::PrintToString(c.substr(0, 20)) + "... " +
                 testing::PrintToString(c.substr(c.size() - 12)));
    bothSetsAgree(c);
  }
}

TEST(SignaturesTest, ConcurrentInspectionsAgree) {
  // The three extended cases each use a different kind of trigger. Running them at once from
  // several threads exercises the lazy, set-at-a-time compilation of extended rules that the
  // header describes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<?php eval(base64_decode('x'));", "ravlin-eval-decode"},
      {"<?php $_POST['f']($x);", "ravlin-callback-input"},
      {"<?php echo 1;", ""},
      {"FilesMan", "ravlin-known-shell"},
      // Extended rules of three kinds of trigger, whose sets the first of them compiles.
      {"<?php $f($_GET['a']);", "ravlin-dynamic-call-input"},
      {"<?php $c = $_POST['c']; system($c);", "ravlin-cmd-var-input"},
      {"<?php preg_replace('/x/e', $y, $z);", "ravlin-preg-eval"},
  };
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Each of four threads runs 2000 iterations, starting at offset t in the cases, so threads hit
    // different rules at the same time. Mismatches go into the thread's own slot of wrong, so no
    // two threads write the same counter.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const auto& [content, rule] = cases[(i + t) % cases.size()];
        if (contentRule(content, RuleSet::Extended) != rule) ++wrong[t];
        if (pathRule("/home/a/public_html/wp-content/uploads/x.php") != "ravlin-php-in-uploads") {
          ++wrong[t];
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // Compared only after join, when every thread's counts are final; any non-zero slot shows which
  // thread went wrong.
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace ravlin::backdoor
