/*
 * Tests of watcher::scan: each test writes a file under the harness's temporary tree, calls scan
 * on its path and checks the JSON lines the emitter appended to findings.jsonl, along with what
 * the recording logger and counters saw. Harness::findings() re-reads the whole file on every
 * call, so tests that share one harness compare counts before and after a scan. The tests cover
 * classification by path and content, the choice of rule set, files that must be passed over,
 * stable ids, emit failures, governor pacing and the path helpers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cmd/ravlin-tripwire/testutil.h"
#include "cmd/ravlin-tripwire/watcher.h"
#include "internal/base/hash.h"

namespace ravlin::tripwire {
namespace {

using testing::Harness;
namespace fs = std::filesystem;

// The emitted line is compared as exact text: keys come out in alphabetical order, and ts is the
// fixed wall time 1700000000 rendered in UTC.
TEST(ScanTest, FindingLineByteForByte) {
  testutil::ScopedTZ tz("UTC");
  config cfg = Harness::testConfig();
  Harness h(cfg);
  // The wall clock is fixed through a second watcher that shares the harness's objects.
  auto made = watcher::newWatcher(
      h.gov, h.emit, h.log, [&] { config c = cfg; c.FindingsPath = h.findingsPath(); return c; }(),
      {.Mono = nullptr, .Wall = [] { return std::chrono::system_clock::from_time_t(1700000000); }});
  ASSERT_TRUE(made);
  std::string path = h.dir.Join("www/index.php");
  testutil::WriteFile(path, "");
  (*made)->scan(path);

  // The SHA-256 hex digest of zero bytes, because the file written is empty. Its first 8
  // characters end the id.
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  std::string want =
      "{\"account\":\"\",\"detail\":\"new or modified PHP in a webroot\",\"detected_ts\":1700000000,"
      "\"id\":\"tripwire-" + SHA256Hex(path).substr(0, 16) + "-e3b0c442\",\"metric\":\"new_php\","
      "\"module\":\"tripwire\",\"path\":\"" + path + "\","
      "\"recommended_action\":\"Review this file. If it's a webshell, quarantine it and block the "
      "source (hand off to CSF/Imunify360). Do not execute it.\",\"server\":\"web01\","
      "\"severity\":\"P3\",\"sha256\":\"" + empty + "\",\"size\":0,\"subject\":\"" + path + "\","
      "\"ts\":\"2023-11-14T22:13:20Z\",\"ts_epoch\":1700000000}\n";
  // With value_or(""), a missing findings file fails the comparison instead of throwing.
  EXPECT_EQ(testutil::ReadFileOpt(h.findingsPath()).value_or(""), want);

  // Exactly one Info line must be logged, and its fields must appear in this order.
  auto lines = h.log.WithMsg("tripwire finding");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Lvl, Level::Info);
  std::vector<std::pair<std::string, std::string>> fields = {
      {"sev", "P3"}, {"metric", "new_php"}, {"path", path}, {"account", ""}};
  EXPECT_EQ(lines[0].Fields, fields);
}

// All cases share one harness and run in order. The pairs show the precedence: .inc under uploads
// is P2, .php under uploads is P1, a content signature outranks the path rule, and "Uploads" with
// a capital letter is not an uploads directory.
TEST(ScanTest, ClassificationTable) {
  struct Case {
    const char* name;
    const char* rel;
    std::string content;
    const char* metric;
    const char* severity;
    const char* detail;
  };
  // A long run of base64 characters, so that the decode counts as a large embedded blob.
  const std::string b64(180, 'A');
  const Case cases[] = {
      {"plain php", "site1/public_html/index.php", "<?php echo 1;", "new_php", "P3",
       "new or modified PHP in a webroot"},
      {"inc under uploads", "site1/public_html/wp-content/uploads/2024/x.inc", "<?php",
       "new_php_upload", "P2", "new PHP inside an uploads/media directory"},
      {"php under uploads", "site1/public_html/wp-content/uploads/2024/x.php", "<?php",
       "suspicious_path", "P1", "executable PHP inside an uploads directory"},
      {"content beats path", "site1/public_html/wp-content/uploads/2024/y.php",
       "<?php eval(gzinflate($x));", "webshell_signature", "P1",
       "eval() of an obfuscated/encoded payload"},
      {"long base64 under uploads", "site1/public_html/wp-content/uploads/z.inc",
       "<?php $a = base64_decode('" + b64 + "');", "webshell_signature", "P2",
       "decoding a large embedded base64 blob"},
      {"shell name", "site1/public_html/Shell.php", "", "suspicious_path", "P1",
       "file named like a webshell"},
      {"uploads test is case-sensitive", "site1/public_html/wp-content/Uploads/a.inc", "",
       "new_php", "P3", "new or modified PHP in a webroot"},
  };
  Harness h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = h.dir.Join(c.rel);
    testutil::WriteFile(path, c.content);
    // Findings pile up in one file across cases, so each case checks for exactly one more.
    size_t before = h.findings().size();
    h.w->scan(path);
    auto f = h.findings();
    ASSERT_EQ(f.size(), before + 1);
    EXPECT_EQ(f.back()["metric"], c.metric);
    EXPECT_EQ(f.back()["severity"], c.severity);
    EXPECT_EQ(f.back()["detail"], c.detail);
    // size is the content's byte count, so the cases with empty content expect 0.
    EXPECT_EQ(f.back()["size"], c.content.size());
    EXPECT_EQ(f.back()["sha256"], SHA256Hex(c.content));
  }
}

// A file that only an extended rule catches: a finding of that rule by default, the plain new-PHP
// notice with the core rules alone.
TEST(ScanTest, RulesExtendedSelectsTheRuleSet) {
  const std::string content = "<?php $f = $_GET['f']; $f($_POST['a']);";
  // Each pass builds a fresh harness, so its findings file holds only this scan's line.
  for (const bool extended : {true, false}) {
    SCOPED_TRACE(extended ? "extended" : "core only");
    config cfg = Harness::testConfig();
    cfg.RulesExtended = extended;
    Harness h(cfg);
    const std::string path = h.root() + "/site1/public_html/x.php";
    testutil::WriteFile(path, content);
    h.w->scan(path);
    const auto f = h.findings();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f.back()["metric"], extended ? "webshell_signature" : "new_php");
    EXPECT_EQ(f.back()["detail"], extended ? "variable function called with request input"
                                           : "new or modified PHP in a webroot");
  }
}

TEST(ScanTest, NonRegularOrOversizedFilesGiveNothing) {
  config cfg = Harness::testConfig();
  // The limit is inclusive: a 10-byte file is inspected and an 11-byte file is not.
  cfg.MaxFileBytes = 10;
  Harness h(cfg);
  // symlink and mkfifo need the directory to exist already.
  fs::create_directories(h.root());
  std::string r = h.root();
  testutil::WriteFile(r + "/exact.php", std::string(10, 'a'));
  testutil::WriteFile(r + "/over.php", std::string(11, 'a'));
  ASSERT_EQ(symlink("/dev/zero", (r + "/zero.php").c_str()), 0);
  ASSERT_EQ(symlink((r + "/exact.php").c_str(), (r + "/link.php").c_str()), 0);
  ASSERT_EQ(mkfifo((r + "/fifo.php").c_str(), 0600), 0);
  fs::create_directories(r + "/dir.php");
  // Every kind of entry that must be skipped is scanned first, and exact.php last. link.php points
  // at exact.php yet yields nothing, so a link is never followed.
  for (const char* n : {"over.php", "zero.php", "link.php", "fifo.php", "dir.php", "gone.php",
                        "exact.php"}) {
    h.w->scan(r + "/" + n);
  }
  auto f = h.findings();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["path"], r + "/exact.php");
  EXPECT_EQ(f[0]["size"], 10);
  EXPECT_EQ(h.log.Lines().size(), 1u);  // its "tripwire finding"; the others pass silently
  // Only the file that was actually read counts as an inspection. The skipped files neither log
  // nor count.
  EXPECT_EQ(h.inspections.Value(), 1u);
}

// Each scan emits its own line, but the id is built only from the path hash and the content hash,
// so repeating a scan gives the same id.
TEST(ScanTest, SameFileTwiceGivesSameID) {
  Harness h;
  std::string p = h.dir.Join("www/a.php");
  testutil::WriteFile(p, "<?php phpinfo();");
  h.w->scan(p);
  h.w->scan(p);
  auto f = h.findings();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0]["id"], f[1]["id"]);
  EXPECT_EQ(f[0]["id"], "tripwire-" + shortHash(p) + "-" + SHA256Hex("<?php phpinfo();").substr(0, 8));
}

TEST(ScanTest, EmitFailureIsLoggedAndProcessingGoesOn) {
  config cfg = Harness::testConfig();
  Harness h(cfg);
  // The emitter's directory does not exist, so every write fails.
  finding::Emitter broken(h.dir.Join("missing-dir/findings.jsonl"));
  auto w = watcher::newWatcher(h.gov, broken, h.log, cfg);
  ASSERT_TRUE(w);
  std::string p = h.dir.Join("a.php");
  testutil::WriteFile(p, "");
  (*w)->scan(p);
  (*w)->scan(p);
  auto lines = h.log.WithMsg("tripwire: emit failed");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Lvl, Level::Error);
  EXPECT_EQ(lines[0].Get("path"), p);
  EXPECT_NE(lines[0].Get("err"), "");
  // The "tripwire finding" log line is written only for findings that were emitted.
  EXPECT_EQ(h.log.Count("tripwire finding"), 0u);
}

TEST(ScanTest, PacingDelayIsWaitedButNothingIsSkipped) {
  // Under memory pressure the governor defers heavy work; the tripwire waits the delay and
  // then inspects the file anyway.
  Harness h;
  // A load of 9 on one CPU with 1% of memory free, a sample the governor treats as busy.
  governor::FakeLoadSource busy({.Load1 = 9, .NormLoad1 = 9, .MemFreeFrac = 0.01, .CPUs = 1,
                       .Available = true, .At = {}});
  governor::Options opt = governor::DefaultOptions();
  opt.DeferDelay = std::chrono::milliseconds(30);
  governor::Governor gov(opt, busy);
  // The governor must take this sample before scan runs, or the scan would see no pressure.
  gov.sampleOnce();
  config cfg = Harness::testConfig();
  cfg.FindingsPath = h.findingsPath();
  auto w = watcher::newWatcher(gov, h.emit, h.log, cfg);
  ASSERT_TRUE(w);
  std::string p = h.dir.Join("a.php");
  testutil::WriteFile(p, "");
  auto start = std::chrono::steady_clock::now();
  (*w)->scan(p);
  // scan blocks for at least DeferDelay and still emits its finding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(h.findings().size(), 1u);
}

TEST(ScanTest, AccountShortHashAndUploads) {
  EXPECT_EQ(accountOf("/home/site1/public_html/x.php"), "site1");
  // An account name is returned only when a path component follows it. An empty segment, or a
  // prefix such as "/homes", gives "".
  EXPECT_EQ(accountOf("/home/site1"), "");
  EXPECT_EQ(accountOf("/home/"), "");
  EXPECT_EQ(accountOf("/home//x"), "");
  EXPECT_EQ(accountOf("/var/www/html/x.php"), "");
  EXPECT_EQ(accountOf("/homes/a/b"), "");
  EXPECT_EQ(shortHash(""), "e3b0c44298fc1c14");
  EXPECT_EQ(shortHash("abc"), "ba7816bf8f01cfea");
  EXPECT_TRUE(isUploadDir("/home/a/public_html/wp-content/uploads/x.inc"));
  // The uploads directory itself does not count, only paths below it, and the match is
  // case-sensitive.
  EXPECT_FALSE(isUploadDir("/home/a/public_html/wp-content/uploads"));
  EXPECT_FALSE(isUploadDir("/home/a/public_html/wp-content/Uploads/x.inc"));
}

}  // namespace
}  // namespace ravlin::tripwire
