/*
 * Drives the backdoor Module against real temporary trees and checks what it writes. The fixture
 * wires a governor fed by a fake load source, an emitter writing JSON lines into the temporary
 * directory, a recording logger, a status board and a clock that reads an atomic. Each test writes
 * files with chosen modification times, builds a module, and runs scanOnce, Run, runIncidents or
 * ScanNow. It then reads back the emitted findings, the logged lines, the state file, LastScan and
 * Seen. Time moves only when a test stores into now_, so last-scan comparisons are exact; tests
 * that need kernel change times switch now_ to the real clock.
 */
#include "internal/backdoor/module.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/testutil.h"
#include "internal/base/walk.h"
#include "internal/governor/testutil.h"

namespace ravlin::backdoor {
namespace {

using testutil::TempDir;

// The fake clock's start, Unix seconds: far beyond the real clock, so that the change times the
// kernel gives the test's files and directories (which cannot be set) are always older.
constexpr int64_t kT0 = 4'000'000'000;
// Seconds per day, used to age files relative to kT0, e.g. kT0 - 10 * kDay is ten days before the
// fake start.
constexpr int64_t kDay = 86400;

// Each sample is chosen for the rule its expectations name: kEvalShell gives ravlin-eval-decode,
// kKnownShell ravlin-known-shell, kCallbackShell ravlin-callback-input, and kLongB64
// ravlin-long-b64-decode; kClean is expected to match no content rule.
const std::string kEvalShell = "<?php @eval(base64_decode($_POST['p'])); ?>";
const std::string kKnownShell = "<?php /* FilesMan */ echo 1; ?>";
const std::string kCallbackShell = "<?php $_GET['f']($_GET['a']); ?>";
const std::string kClean = "<?php echo 'hello'; ?>";
// The run of 200 'Q' characters is what makes the long-b64 content rule match, as the expectations
// for d.php and f.php show.
const std::string kLongB64 = "<?php $x = base64_decode('" + std::string(200, 'Q') + "'); ?>";

// Writes `data` to `path` (parents created) and sets its modification time.
void writeFile(const std::string& path, std::string_view data, int64_t mtime) {
  // Writing first and then setting both timestamps leaves the file's change time at the real
  // present, which is far older than kT0, so only the modification time decides whether an
  // incremental scan reads it.
  testutil::WriteFile(path, data);
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  // An ASSERT in a void helper ends only the helper; the calling test goes on and gtest records
  // the failure.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Moves the modification time without rewriting, so the content's SHA-256, and with it the seen
// key path|sha, stays the same.
void setMtime(const std::string& path, int64_t mtime) {
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class BackdoorModuleTest : public testing::Test {
 protected:
  // Members are initialised in declaration order, so dir_ exists before emit_ joins a path onto
  // it. The clock lambda reads now_ at each call, so a store to now_ moves the module's time at
  // once. The governor takes one sample from the idle source so its first decision has data.
  BackdoorModuleTest()
      : src_(governor::IdleSample()),
        gov_(testOptions(), src_),
        emit_(dir_.Join("findings.jsonl")),
        clock_([this] { return FromUnix({now_.load(), 0}); }) {
    gov_.sampleOnce();
  }

  // A 1 ms pacing delay keeps paced scans fast; MaxWait 0 makes a deferral give up at once instead
  // of waiting for the load to drop.
  static governor::Options testOptions() {
    governor::Options o = governor::DefaultOptions();
    o.PaceDelay = std::chrono::milliseconds(1);
    o.DeferDelay = std::chrono::milliseconds(5);
    o.MaxWait = std::chrono::milliseconds(0);
    return o;
  }

  // Only the fields the tests vary; zero maxKB and ttlDays select the defaults (512 KiB, 14 days),
  // Status posts to board_, and no allow-list is passed.
  std::unique_ptr<Module> make(std::vector<std::string> roots, std::string statePath = "",
                               int64_t maxKB = 0, int64_t ttlDays = 0) {
    // Designated initialisers must follow the declaration order of Options, which is why Status
    // comes after Now here.
    return Module::New({.Roots = std::move(roots),
                        .MaxFileKB = maxKB,
                        .SeenTTLDays = ttlDays,
                        .Server = "srv1",
                        .StatePath = std::move(statePath),
                        .Now = clock_,
                        .Status = &board_},
                       gov_, emit_, log_);
  }

  // Sets both the raw and normalised one-minute load and resamples, so the next governor decision
  // sees it: 0.9 defers, 0.5 paces and 0.1 lets work through, as the tests below rely on.
  void setLoad(double norm) {
    governor::Sample s = governor::IdleSample();
    s.Load1 = norm;
    s.NormLoad1 = norm;
    src_.Set(s);
    gov_.sampleOnce();
  }

  // Re-reads the whole findings file on each call; a missing file leaves the stream failed, so the
  // loop ends at once and the result is empty.
  std::vector<Json> findings() const {
    std::vector<Json> out;
    std::ifstream in(emit_.Path());
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  // at() throws for a finding with no file_path, so incident audits, which carry none, are read
  // through withModule instead.
  std::vector<std::string> reportedPaths() const {
    std::vector<std::string> out;
    for (const Json& f : findings()) out.push_back(f.at("file_path").get<std::string>());
    return out;
  }

  TempDir dir_;
  governor::FakeLoadSource src_;
  governor::Governor gov_;
  finding::Emitter emit_;
  testutil::RecordingLogger log_;
  StatusBoard board_;
  // Atomic because Run and the incident tests read the clock on the module's thread while the test
  // thread stores new times.
  std::atomic<int64_t> now_{kT0};
  Clock clock_;
};

// Empty Options select every default, and a fresh module without a state file has no last scan and
// no reported files.
TEST_F(BackdoorModuleTest, NewAppliesDefaults) {
  const auto m = make({});
  EXPECT_EQ(m->Roots(), std::vector<std::string>{"/home"});
  EXPECT_EQ(m->Exts(), (std::set<std::string>{".php", ".phtml", ".php3", ".php4", ".php5", ".php7",
                                               ".phar", ".inc"}));
  EXPECT_EQ(m->MaxSize(), 512 * 1024);
  EXPECT_EQ(m->SeenTTL(), std::chrono::hours(14 * 24));
  EXPECT_EQ(m->LastScan(), 0);
  EXPECT_TRUE(m->Seen().empty());

  // Extension entries are normalised before they enter the set: "PHP", ".php" and "php" collapse
  // into one ".php", ".Inc" is lower-cased, and "..x", which already starts with a dot, is kept as
  // written.
  const auto n = Module::New({.Roots = {"/a", "/b"},
                              .Exts = {"PHP", ".php", "php", ".Inc", "..x", ""},
                              .MaxFileKB = 3,
                              .SeenTTLDays = 2,
                              .Server = "s"},
                             gov_, emit_, log_);
  EXPECT_EQ(n->Roots(), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(n->Exts(), (std::set<std::string>{".php", ".inc", "..x", "."}));
  EXPECT_EQ(n->MaxSize(), 3 * 1024);
  EXPECT_EQ(n->SeenTTL(), std::chrono::hours(48));
}

// An account names its public_html under /home in the recommended action; without an account a
// generic phrase is used, which FindingOutsideHomeHasNoAccount looks for in the text.
TEST_F(BackdoorModuleTest, AccountPhrase) {
  EXPECT_EQ(Module::accountFmt("site1"), "/home/site1/public_html");
  EXPECT_EQ(Module::accountFmt(""), "the account");
}

// UTC makes ts end in Z: 1700000000 formats as 2023-11-14T22:13:20Z. The keys come out sorted. The
// id is "backdoor-", the server, the first 12 hex digits of the content hash and the first 8 of
// the path's hash. The account site1 is taken from the /home/site1 prefix, and kind "content"
// gives metric webshell_content.
TEST_F(BackdoorModuleTest, FindingIsWrittenByteForByte) {
  testutil::ScopedTZ tz("UTC");
  now_ = 1700000000;
  const auto m = make({dir_.Path()});
  const std::string sha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // The Hit fields in order: rule identifier, subject, severity and kind, as they reappear under
  // signature_id, subject, severity and kind.
  const Hit hit{"ravlin-eval-decode", "eval() of an obfuscated/encoded payload", "P1", "content"};
  m->emitHit("/home/site1/public_html/x.php", sha, hit);

  std::ifstream in(emit_.Path());
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  // a266a8fb: the first eight hex digits of the SHA-256 of the path text.
  EXPECT_EQ(line,
            "{\"account\":\"site1\",\"file_path\":\"/home/site1/public_html/x.php\","
            "\"file_sha256\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\","
            "\"id\":\"backdoor-srv1-0123456789ab-a266a8fb\","
            "\"kind\":\"content\",\"metric\":\"webshell_content\","
                "\"module\":\"backdoor\",\"recommended_action\":\"Inspect "
                "/home/site1/public_html/x.php immediately \xe2\x80\x94 do NOT open it in a "
                "browser. If malicious, move it out of the web root (preserve a copy for "
                "forensics), then audit /home/site1/public_html for related files and rotate its "
                "passwords. This is often the source of outbound spam.\",\"server\":\"srv1\","
                "\"severity\":\"P1\",\"signature_id\":\"ravlin-eval-decode\","
                "\"subject\":\"eval() of an obfuscated/encoded payload\","
                "\"ts\":\"2023-11-14T22:13:20Z\",\"ts_epoch\":1700000000}");

  // Each hit is also logged once at Warn with exactly four fields in the fixed order path, sig,
  // sev, account.
  const auto hits = log_.WithMsg("backdoor hit");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Lvl, Level::Warn);
  ASSERT_EQ(hits[0].Fields.size(), 4u);
  EXPECT_EQ(hits[0].Fields[0], (std::pair<std::string, std::string>{
                                   "path", "/home/site1/public_html/x.php"}));
  EXPECT_EQ(hits[0].Fields[1],
            (std::pair<std::string, std::string>{"sig", "ravlin-eval-decode"}));
  EXPECT_EQ(hits[0].Fields[2], (std::pair<std::string, std::string>{"sev", "P1"}));
  EXPECT_EQ(hits[0].Fields[3], (std::pair<std::string, std::string>{"account", "site1"}));
}

// A path outside /home gives no account key in the finding, kind "path" maps to metric
// webshell_path, and the timestamp takes the local zone's offset, +05:30 here.
TEST_F(BackdoorModuleTest, FindingOutsideHomeHasNoAccount) {
  testutil::ScopedTZ tz("Asia/Kolkata");
  const auto m = make({dir_.Path()});
  const Hit hit{"ravlin-shell-name", "file named like a webshell", "P1", "path"};
  m->emitHit("/var/www/shell.php", std::string(64, 'a'), hit);
  const std::vector<Json> f = findings();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_FALSE(f[0].contains("account"));
  EXPECT_EQ(f[0].at("metric"), "webshell_path");
  EXPECT_EQ(f[0].at("ts"), "2096-10-02T12:36:40+05:30");
  EXPECT_NE(f[0].at("recommended_action").get<std::string>().find(
                "then audit the account for related files"),
            std::string::npos);
  // The log line still carries the account field, only empty, so its four-field shape does not
  // change.
  EXPECT_EQ(log_.WithMsg("backdoor hit").at(0).Get("account"), "");
}

// With no last scan every candidate is read whatever its age, so both old shells are reported and
// clean.php is read without a finding; LastScan becomes the scan's start, kT0 from the fake clock.
TEST_F(BackdoorModuleTest, FirstScanIsFullThenOnlyNewerFiles) {
  const std::string root = dir_.Join("home");
  writeFile(root + "/old.php", kEvalShell, kT0 - 10 * kDay);
  writeFile(root + "/older.phtml", kKnownShell, kT0 - 1000 * kDay);
  writeFile(root + "/clean.php", kClean, kT0 - 10);
  const auto m = make({root});
  m->scanOnce({});
  EXPECT_EQ(reportedPaths(), (std::vector<std::string>{root + "/old.php", root + "/older.phtml"}));
  EXPECT_EQ(m->LastScan(), kT0);

  // A modification time equal to the last scan's start is not later than it. (The kernel's
  // change times of these files are all older than the fake clock.)
  writeFile(root + "/same-second.php", kEvalShell, kT0);
  // new.php at kT0 + 5 is later than the last scan and is read; same-second.php at exactly kT0 is
  // not later and is skipped, as are the already reported old files.
  writeFile(root + "/new.php", kCallbackShell, kT0 + 5);
  now_ = kT0 + 60;
  m->scanOnce({});
  EXPECT_EQ(reportedPaths(), (std::vector<std::string>{root + "/old.php", root + "/older.phtml",
                                                       root + "/new.php"}));
  EXPECT_EQ(m->LastScan(), kT0 + 60);
}

// The incremental scan on the real clock: a tree staged where the scan does not look and moved
// in keeps its files' times, and a file rewritten with its modification time set back keeps an
// old mtime; the change times give both away.
TEST_F(BackdoorModuleTest, MovedInTreeAndBackdatedFileCountAsChanged) {
  // Runs on the real clock because it depends on kernel change times, which utimensat cannot set;
  // old is ten days back on that clock.
  const std::string root = dir_.Join("home");
  const int64_t old = ::time(nullptr) - 10 * kDay;
  // The shell is staged under .git, which the walk skips, so the first scan reports nothing
  // although it reads the two clean files.
  writeFile(root + "/site/.git/objects/evil/deeper/shell.php", kEvalShell, old);
  writeFile(root + "/site/public_html/index.php", kClean, old);
  writeFile(root + "/site/public_html/big/lib.php", kClean, old);
  // now_ follows the real clock here so the saved last scan is comparable with the kernel's change
  // times.
  now_ = ::time(nullptr);
  const auto m = make({root});
  m->scanOnce({});
  ASSERT_EQ(findings().size(), 0u);
  const int64_t last = m->LastScan();
  // Change times are whole seconds here: the moves must fall into a later second.
  ASSERT_TRUE(testutil::WaitFor([&] { return ::time(nullptr) > last; }, std::chrono::seconds(3)));

  // The moved tree keeps its old modification times, but public_html's own times change because an
  // entry came in, so every file below it counts as changed. index.php, rewritten and then set
  // back to old, is given away by its fresh change time.
  ASSERT_EQ(::rename((root + "/site/.git/objects/evil").c_str(),
                     (root + "/site/public_html/evil").c_str()),
            0);
  writeFile(root + "/site/public_html/index.php", kKnownShell, old);
  now_ = ::time(nullptr);
  m->scanOnce({});
  EXPECT_EQ(reportedPaths(),
            (std::vector<std::string>{root + "/site/public_html/evil/deeper/shell.php",
                                      root + "/site/public_html/index.php"}));
  // Only below directories that changed: public_html changed (an entry moved in), so lib.php
  // was read too, but it is clean; nothing more is reported at the next scan.
  now_ = ::time(nullptr) + 1;
  // A scan one second later finds nothing new: no change time is later than the previous scan, and
  // both shells are already in Seen.
  m->scanOnce({});
  EXPECT_EQ(findings().size(), 2u);
}

// A chain far deeper than any application: the shells within the limit are found, the first
// directory beyond it is reported once instead of being entered.
TEST_F(BackdoorModuleTest, OverDeepDirectoryIsReportedOnceAndNotEntered) {
  // public_html sits at depth 2 below the root (site1 is 1), and each loop step adds one "d"
  // level, from depth 3 to 200; x.php shells go at depth 3, at the limit, one beyond it and at
  // 200.
  const std::string root = dir_.Join("home");
  ASSERT_TRUE(MkdirAll(root + "/site1/public_html").Ok());
  std::string path = root + "/site1/public_html";
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<std::string> dirs{path};  // dirs[d]: the directory at depth d + 2 below the root
  auto put = [&](int at, const std::string& content) {
    const int f = ::openat(at, "x.php", O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
    ASSERT_GE(f, 0);
    ASSERT_EQ(::write(f, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(f);
  };
  // Each child directory is opened through the parent descriptor before the parent is closed, so
  // the chain is built without ever resolving the long path and with one descriptor held at a
  // time.
  for (int depth = 3; depth <= 200; ++depth) {
    ASSERT_EQ(::mkdirat(fd, "d", 0750), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    path += "/d";
    dirs.push_back(path);
    if (depth == 3 || depth == kMaxWalkDepth || depth == kMaxWalkDepth + 1 || depth == 200) {
      put(fd, kEvalShell);
    }
  }
  ::close(fd);

  const auto m = make({root});
  m->scanOnce({});
  // dirs[d] is depth d + 2, so with kMaxWalkDepth 128 this is dirs[127], the directory at depth
  // 129 that the walk refuses to enter.
  const std::string deep = dirs[kMaxWalkDepth + 1 - 2];
  // The shell inside the deepest directory entered (depth 128) is found; the one inside the
  // directory beyond it is not, and that directory is reported.
  const std::vector<Json> f = findings();
  // "d" sorts before "x.php", so the walk descends first and meets the over-deep directory before
  // it returns to report the shells at depth 128 and then depth 3; the shells at 129 and 200 are
  // never reached.
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].at("metric"), "deep_directory");
  EXPECT_EQ(f[0].at("file_path"), deep);
  EXPECT_EQ(f[0].at("depth"), kMaxWalkDepth + 1);
  EXPECT_EQ(f[0].at("max_depth"), kMaxWalkDepth);
  EXPECT_EQ(f[0].at("kind"), "deep_directory");
  EXPECT_EQ(f[0].at("severity"), "P2");
  EXPECT_FALSE(f[0].contains("account"));  // not under the real /home
  // A deep-directory id has the fixed word deep_directory where a file finding has its content
  // hash, followed by the first eight hex digits of the path's SHA-256.
  EXPECT_EQ(f[0].at("id"), "backdoor-srv1-deep_directory-" + SHA256Hex(deep).substr(0, 8));
  EXPECT_EQ(f[0].at("subject"), "directory nested more than 128 levels deep; not scanned below");
  EXPECT_FALSE(f[0].contains("file_sha256"));
  EXPECT_EQ(f[1].at("file_path"), dirs[kMaxWalkDepth - 2] + "/x.php");
  EXPECT_EQ(f[2].at("file_path"), dirs[1] + "/x.php");
  // The deep directory is remembered in Seen under its own key, so the time-to-live rule applies
  // to it as to a file.
  EXPECT_EQ(m->Seen().count(deep + "|deep_directory"), 1u);
  EXPECT_EQ(log_.Count("backdoor deep directory"), 1u);
  EXPECT_EQ(m->LastScan(), kT0);

  // Not reported again: neither by the next scan nor by a full one that starts from the saved
  // memory (a state file whose last scan is 0).
  now_ = kT0 + 60;
  // The incremental scan reads nothing new, and the deep directory is not re-reported because its
  // Seen entry is within the time-to-live.
  m->scanOnce({});
  EXPECT_EQ(findings().size(), 3u);
  Json seen = Json::object();
  for (const auto& [key, at] : m->Seen()) seen[key] = at;
  const std::string state = dir_.Join("state.json");
  // A state with last_scan 0 forces a full walk, but the copied Seen entries still suppress every
  // finding, the deep directory included.
  testutil::WriteFile(state, Json{{"last_scan", 0}, {"seen", seen}}.dump());
  const auto restarted = make({root}, state);
  restarted->scanOnce({});
  EXPECT_EQ(findings().size(), 3u);
}

// With MaxFileKB 1 the limit is 1024 bytes: exact.php (1024) is read, over.php (1025) is not, and
// the empty file is dropped before its uploads path is ever checked. The reported path is the one
// the walk sees, without the "/../".
TEST_F(BackdoorModuleTest, SizeLimitsApplyBeforeAnyInspection) {
  const std::string up = dir_.Join("site/wp-content/uploads");
  writeFile(up + "/empty.php", "", kT0);  // the path alone would match
  std::string exact = kEvalShell;
  exact.resize(1024, ' ');
  writeFile(up + "/../exact.php", exact, kT0);
  writeFile(up + "/../over.php", exact + " ", kT0);
  const auto m = make({dir_.Join("site")}, "", 1);
  m->scanOnce({});
  EXPECT_EQ(reportedPaths(), std::vector<std::string>{dir_.Join("site/wp-content/exact.php")});
}

TEST_F(BackdoorModuleTest, ChoosesBetweenPathAndContentHits) {
  const std::string root = dir_.Join("site");
  struct Case {
    const char* file;
    std::string content;
    const char* sig;
    const char* sev;
    const char* metric;
  };
  const Case cases[] = {
      {"wp-content/uploads/a.php", kLongB64, "ravlin-php-in-uploads", "P1", "webshell_path"},
      {"wp-content/uploads/b.php", kEvalShell, "ravlin-eval-decode", "P1", "webshell_content"},
      {"wp-content/uploads/c.php", kClean, "ravlin-php-in-uploads", "P1", "webshell_path"},
      {"wp-content/cache/d.php", kLongB64, "ravlin-long-b64-decode", "P2", "webshell_content"},
      {"wp-content/cache/e.php", kClean, "ravlin-php-in-cache", "P2", "webshell_path"},
      {"plain/f.php", kLongB64, "ravlin-long-b64-decode", "P2", "webshell_content"},
      {"plain/shell.php", kKnownShell, "ravlin-known-shell", "P1", "webshell_content"},
      {"plain/wso.php", kLongB64, "ravlin-shell-name", "P1", "webshell_path"},
  };
  for (const Case& c : cases) writeFile(root + "/" + c.file, c.content, kT0);
  writeFile(root + "/plain/g.php", kClean, kT0);
  const auto m = make({root});
  m->scanOnce({});
  const std::vector<Json> got = findings();
  // One finding per matching file: a file with two hits still gives one, and g.php, clean and
  // outside any path rule, gives none.
  ASSERT_EQ(got.size(), std::size(cases));  // one per matching file, none for g.php
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = root + "/" + c.file;
    const Json* f = nullptr;
    for (const Json& j : got) {
      if (j.at("file_path") == path) f = &j;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->at("signature_id"), c.sig);
    EXPECT_EQ(f->at("severity"), c.sev);
    EXPECT_EQ(f->at("metric"), c.metric);
    EXPECT_EQ(f->at("file_sha256"), SHA256Hex(c.content));
  }
}

// The extended rules apply by default; with RulesExtended false the scan reports exactly what
// the core rules report.
TEST_F(BackdoorModuleTest, RulesExtendedSelectsTheRuleSet) {
  // The same two files are scanned under both rule sets; only the extended set has
  // ravlin-dynamic-call-input for the call through a variable holding request input.
  const std::string root = dir_.Join("site");
  const std::string extendedOnly = "<?php $f = $_GET['f']; $f($_POST['a']);";
  writeFile(root + "/a.php", extendedOnly, kT0);
  writeFile(root + "/b.php", kEvalShell, kT0);
  for (const bool extended : {true, false}) {
    SCOPED_TRACE(extended ? "extended" : "core only");
    ::unlink(emit_.Path().c_str());
    // The findings file is removed before each round so sigs holds only that module's findings.
    const auto m = Module::New({.Roots = {root}, .Server = "srv1", .Now = clock_,
                                .RulesExtended = extended},
                               gov_, emit_, log_);
    m->scanOnce({});
    std::map<std::string, std::string> sigs;
    for (const Json& f : findings()) sigs[f.at("file_path")] = f.at("signature_id");
    std::map<std::string, std::string> want = {{root + "/b.php", "ravlin-eval-decode"}};
    if (extended) want[root + "/a.php"] = "ravlin-dynamic-call-input";
    EXPECT_EQ(sigs, want);
  }
}

// Entries are visited depth first in raw byte order: "B" (0x42) before "a" (0x61), the directory
// "a" before "a.php" because it is a prefix, "\n" before "z" inside it, and 0xFF after every ASCII
// name.
TEST_F(BackdoorModuleTest, WalksInByteOrderDepthFirst) {
  const std::string root = dir_.Join("r");
  for (const char* name : {"b.php", "a.php", "B.php", "\xff.php", "a/z.php", "a/\n\".php"}) {
    writeFile(root + "/" + name, kKnownShell, kT0);
  }
  const auto m = make({root});
  m->scanOnce({});
  std::vector<std::string> logged;
  for (const auto& l : log_.WithMsg("backdoor hit")) logged.push_back(l.Get("path"));
  EXPECT_EQ(logged, (std::vector<std::string>{root + "/B.php", root + "/a/\n\".php",
                                              root + "/a/z.php", root + "/a.php", root + "/b.php",
                                              root + "/\xff.php"}));
  // The finding keeps the name; invalid UTF-8 becomes U+FFFD in JSON, and the exact bytes go
  // along in hex.
  EXPECT_EQ(reportedPaths().at(1), root + "/a/\n\".php");
  // The invalid byte 0xFF is written as the UTF-8 replacement character in file_path, and
  // file_path_hex keeps the exact bytes; a valid name holding a newline and a quote needs no hex
  // copy.
  EXPECT_EQ(reportedPaths().at(5), root + "/\xef\xbf\xbd.php");
  EXPECT_EQ(findings().at(5).at("file_path_hex"), HexEncode(root + "/\xff.php"));
  EXPECT_FALSE(findings().at(1).contains("file_path_hex"));
}

// Only the exact directory names .git, node_modules and .svn are skipped, at any depth; .hidden,
// git and .gitx are walked like any other directory.
TEST_F(BackdoorModuleTest, SkipsOnlyTheThreeDirectoryNames) {
  const std::string root = dir_.Join("r");
  for (const char* name : {".git/a.php", "node_modules/x/b.php", "deep/er/.svn/c.php",
                           "deep/.git/d.php", ".hidden/e.php", "git/f.php", ".gitx/g.php"}) {
    writeFile(root + "/" + name, kKnownShell, kT0);
  }
  const auto m = make({root});
  m->scanOnce({});
  EXPECT_EQ(reportedPaths(), (std::vector<std::string>{root + "/.gitx/g.php",
                                                       root + "/.hidden/e.php",
                                                       root + "/git/f.php"}));
}

TEST_F(BackdoorModuleTest, OnlyListedExtensionsAreCandidates) {
  const std::string root = dir_.Join("r");
  for (const char* name : {"a.PHP", "b.Phtml", "c.php7", "d.phar", "e.inc", "f.php8", "g.txt",
                           "php", "h.php.bak", ".php"}) {
    writeFile(root + "/" + name, kKnownShell, kT0);
  }
  const auto m = make({root});
  m->scanOnce({});
  EXPECT_EQ(reportedPaths(),
            (std::vector<std::string>{root + "/.php", root + "/a.PHP", root + "/b.Phtml",
                                      root + "/c.php7", root + "/d.phar", root + "/e.inc"}));
}

// Seen keys are path|SHA-256, so a touched file with the same content is read again but gives no
// finding, and its recorded time stays kT0 instead of being refreshed.
TEST_F(BackdoorModuleTest, ReportedFilesAreRememberedForTheirTimeToLive) {
  const std::string root = dir_.Join("r");
  const std::string shell = root + "/x.php";
  writeFile(shell, kEvalShell, kT0 - 5);
  const auto m = make({root});
  m->scanOnce({});
  ASSERT_EQ(findings().size(), 1u);

  // Touched, same content: not reported again, and its time is not refreshed.
  setMtime(shell, kT0 + 5);
  now_ = kT0 + 10;
  m->scanOnce({});
  EXPECT_EQ(findings().size(), 1u);
  EXPECT_EQ(m->Seen().at(shell + "|" + SHA256Hex(kEvalShell)), kT0);

  // New content: reported at the next scan.
  writeFile(shell, kCallbackShell, kT0 + 15);
  // New content makes a new key, so the same path is reported again with the rule the new content
  // matches.
  now_ = kT0 + 20;
  m->scanOnce({});
  ASSERT_EQ(findings().size(), 2u);
  EXPECT_EQ(findings()[1].at("signature_id"), "ravlin-callback-input");

  // After the time-to-live, the same path and content are reported again once modified.
  now_ = kT0 + 20 + 14 * kDay;
  // One second before now is later than the previous scan's start, so the incremental scan reads
  // the file again.
  setMtime(shell, now_ - 1);
  m->scanOnce({});
  EXPECT_EQ(findings().size(), 3u);
  // The complete scan pruned the entry of the first content (last reported at kT0).
  const auto seen = m->Seen();
  // The prune cutoff is now minus 14 days, kT0 + 20; the eval entry from kT0 falls before it and
  // is dropped.
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.count(shell + "|" + SHA256Hex(kCallbackShell)), 1u);
}

// pruneSeen drops entries strictly older than the cutoff: at 200, "a|1" (100) goes, and "b|2",
// equal to the cutoff, stays.
TEST_F(BackdoorModuleTest, PruneSeenDropsOnlyOlderEntries) {
  const std::string state = dir_.Join("state.json");
  testutil::WriteFile(state, R"({"last_scan":5,"seen":{"a|1":100,"b|2":200,"c|3":300}})");
  const auto m = make({dir_.Join("none")}, state);
  m->pruneSeen(200);
  const auto seen = m->Seen();
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen.count("b|2"), 1u);
  EXPECT_EQ(seen.count("c|3"), 1u);
}

// The inner scope destroys the first module before the state file is checked and a second module
// loads it, as after a restart.
TEST_F(BackdoorModuleTest, StateFileSurvivesARestart) {
  const std::string root = dir_.Join("r");
  const std::string state = dir_.Join("state/state.json");
  ASSERT_TRUE(MkdirAll(dir_.Join("state")).Ok());
  writeFile(root + "/x.php", kEvalShell, kT0 - 5);
  writeFile(root + "/y.php", kClean, kT0 - 5);
  {
    const auto m = make({root}, state);
    m->scanOnce({});
  }
  ASSERT_EQ(findings().size(), 1u);
  // The state is compact JSON with last_scan and seen keyed path|sha, both stamped with the scan's
  // start time.
  EXPECT_EQ(testutil::ReadFileOpt(state),
            "{\"last_scan\":4000000000,\"seen\":{\"" + root + "/x.php|" + SHA256Hex(kEvalShell) +
                "\":4000000000}}");
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  // The state file is created with mode 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // After a restart: unchanged files are not read again (new content behind an old time goes
  // unseen), and a reported file that is touched is not reported again.
  writeFile(root + "/y.php", kCallbackShell, kT0 - 5);
  // x.php is newer than the saved last scan and is read again, but its key was loaded from the
  // state file, so no second finding; y.php's new content sits behind a time older than kT0 and is
  // never read.
  setMtime(root + "/x.php", kT0 + 30);
  now_ = kT0 + 60;
  const auto m = make({root}, state);
  // load restored the last scan and the one reported file before any scan ran.
  EXPECT_EQ(m->LastScan(), kT0);
  EXPECT_EQ(m->Seen().size(), 1u);
  m->scanOnce({});
  EXPECT_EQ(findings().size(), 1u);
  EXPECT_EQ(m->LastScan(), kT0 + 60);
}

// Each malformed or unusable state leaves the module empty, so the first scan is full and reports
// the five-day-old shell. The cases cover wrong types, a fractional or exponent last_scan, one out
// of the 64-bit signed range, bad seen shapes, truncation and a file of more than 65 MiB.
TEST_F(BackdoorModuleTest, UnusableStateFilesMeanAFullScan) {
  const std::string root = dir_.Join("r");
  writeFile(root + "/x.php", kEvalShell, kT0 - 5 * kDay);
  const std::string state = dir_.Join("state.json");
  const std::string huge = "{\"last_scan\":1," + std::string(65 << 20, ' ') + "}";
  const std::string cases[] = {
      "",
      "not json",
      "null",
      "[]",
      "{\"last_scan\":\"1799999999\"}",
      "{\"last_scan\":1799999999.5}",
      "{\"last_scan\":1e9}",
      "{\"last_scan\":18446744073709551615}",
      "{\"last_scan\":1799999999,\"seen\":[]}",
      "{\"last_scan\":1799999999,\"seen\":{\"a\":\"b\"}}",
      "{\"last_scan\":1799999999,\"seen\":{\"a\":{}}}",
      "{\"last_scan\":1799999999",
      huge,
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c.substr(0, 60));
    // The findings file is removed so each case counts its own single finding.
    std::remove(emit_.Path().c_str());
    testutil::WriteFile(state, c);
    const auto m = make({root}, state);
    EXPECT_EQ(m->LastScan(), 0);
    EXPECT_TRUE(m->Seen().empty());
    m->scanOnce({});
    EXPECT_EQ(findings().size(), 1u);
    // Replaced after the first complete scan.
    const std::optional<std::string> saved = testutil::ReadFileOpt(state);
    ASSERT_TRUE(saved);
    // rfind at position 0 checks only that the saved text starts with the new state's prefix.
    EXPECT_EQ(saved->rfind("{\"last_scan\":4000000000,\"seen\":{", 0), 0u);
  }
}

// Missing keys and nulls read as empty, unknown keys are ignored, and a negative seen time is
// accepted as it stands.
TEST_F(BackdoorModuleTest, StateFileShapesThatAreAccepted) {
  const std::string state = dir_.Join("state.json");
  struct Case {
    std::string text;
    int64_t lastScan;
    size_t seen;
  };
  const Case cases[] = {
      {"{}", 0, 0},
      {"{\"last_scan\":null,\"seen\":null}", 0, 0},
      {"{\"last_scan\":42,\"other\":[1,2]}", 42, 0},
      {"{\"seen\":{\"a|b\":7,\"c|d\":-3}}", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testutil::WriteFile(state, c.text);
    const auto m = make({dir_.Join("none")}, state);
    EXPECT_EQ(m->LastScan(), c.lastScan);
    EXPECT_EQ(m->Seen().size(), c.seen);
  }
}

// Without StatePath both the end of a complete scan and an explicit save write nothing, while
// findings are still emitted.
TEST_F(BackdoorModuleTest, NoStatePathWritesNothing) {
  writeFile(dir_.Join("r/x.php"), kEvalShell, kT0);
  const auto m = make({dir_.Join("r")});
  m->scanOnce({});
  m->save();
  EXPECT_EQ(findings().size(), 1u);
  EXPECT_FALSE(testutil::ReadFileOpt(dir_.Join("state.json")));
}

// At load 0.9 the governor defers the first file and MaxWait 0 gives up at once, so the scan ends
// incomplete: no finding, last scan still 0, no state file, and a deferred status naming the
// counts so far.
TEST_F(BackdoorModuleTest, GovernorRefusalLeavesTheScanIncomplete) {
  writeFile(dir_.Join("r1/x.php"), kEvalShell, kT0);
  writeFile(dir_.Join("r2/y.php"), kEvalShell, kT0);
  const std::string state = dir_.Join("state.json");
  setLoad(0.9);  // heavy work deferred; MaxWait 0 gives up at once
  const auto m = make({dir_.Join("r1"), dir_.Join("r2")}, state);
  m->scanOnce({});
  EXPECT_TRUE(findings().empty());
  EXPECT_EQ(m->LastScan(), 0);
  EXPECT_FALSE(testutil::ReadFileOpt(state));
  ASSERT_EQ(board_.Snapshot().size(), 1u);
  EXPECT_EQ(board_.Snapshot()[0].Result, kRunDeferred);
  EXPECT_EQ(board_.Snapshot()[0].Detail,
            "scan cut short by the governor after 0 files inspected, 0 findings");

  // At 0.5 the work is paced instead of refused, so the same module now completes and reports the
  // shells of both roots.
  setLoad(0.5);  // paced: allowed with the pacing delay
  m->scanOnce({});
  EXPECT_EQ(reportedPaths(),
            (std::vector<std::string>{dir_.Join("r1/x.php"), dir_.Join("r2/y.php")}));
  EXPECT_EQ(m->LastScan(), kT0);
  EXPECT_EQ(board_.Snapshot()[0].Result, kRunOK);
  EXPECT_EQ(board_.Snapshot()[0].Detail, "2 files inspected, 2 findings");

  // Files already reported are inspected again but give no new finding.
  setMtime(dir_.Join("r1/x.php"), kT0 + 5);
  now_ = kT0 + 10;
  // Only x.php is newer than the last scan; it is read but already in Seen, and the detail uses
  // the singular "1 file". The three scans share one status entry, counted in Runs.
  m->scanOnce({});
  EXPECT_EQ(board_.Snapshot()[0].Detail, "1 file inspected, 0 findings");
  EXPECT_EQ(board_.Snapshot()[0].Runs, 3u);
}

// The counter counts only files read and matched: x.php and clean.php make 2, since big.php is
// over the 1 KiB limit and notes.txt is no candidate. The gauge keeps its -1 sentinel until a scan
// completes.
TEST_F(BackdoorModuleTest, CountsFilesReadAndTimesOnlyCompleteScans) {
  writeFile(dir_.Join("r/x.php"), kEvalShell, kT0);
  writeFile(dir_.Join("r/clean.php"), kClean, kT0);
  writeFile(dir_.Join("r/big.php"), std::string(2048, 'a'), kT0);  // over the limit: not read
  writeFile(dir_.Join("r/notes.txt"), kEvalShell, kT0);            // not a candidate
  metrics::Counter inspected;
  metrics::Gauge seconds;
  seconds.Set(-1);
  const auto m = Module::New({.Roots = {dir_.Join("r")},
                              .MaxFileKB = 1,
                              .Server = "srv1",
                              .Now = clock_,
                              .FilesInspected = &inspected,
                              .ScanSeconds = &seconds},
                             gov_, emit_, log_);
  setLoad(0.9);  // deferred: the scan ends incomplete before reading anything
  m->scanOnce({});
  EXPECT_EQ(inspected.Value(), 0u);
  EXPECT_EQ(seconds.Value(), -1);

  setLoad(0.1);
  m->scanOnce({});
  EXPECT_EQ(inspected.Value(), 2u);
  EXPECT_GE(seconds.Value(), 0);

  writeFile(dir_.Join("r/new.php"), kClean, kT0 + 5);
  now_ = kT0 + 60;
  m->scanOnce({});
  // The incremental scan reads only new.php, adding exactly one to the counter.
  EXPECT_EQ(inspected.Value(), 3u);  // an incremental scan reads only the newer file
}

// A missing root is skipped without making the scan incomplete, and a root that is a file is
// inspected directly, as LastScan advancing to kT0 shows.
TEST_F(BackdoorModuleTest, MissingRootsAreSkippedAndTheScanCompletes) {
  writeFile(dir_.Join("r/x.php"), kEvalShell, kT0);
  writeFile(dir_.Join("single.php"), kKnownShell, kT0);
  const auto m = make({dir_.Join("missing"), dir_.Join("r"), dir_.Join("single.php")});
  m->scanOnce({});
  // A root that is a file is inspected itself.
  EXPECT_EQ(reportedPaths(),
            (std::vector<std::string>{dir_.Join("r/x.php"), dir_.Join("single.php")}));
  EXPECT_EQ(m->LastScan(), kT0);
}

// The second root, with "//" and "/./" and a trailing slash, is cleaned to the same directory the
// link points to; the linked root is followed, and the two roots yield two distinct paths, hence
// two findings.
TEST_F(BackdoorModuleTest, RootsAreCleanedAndALinkedRootIsFollowed) {
  writeFile(dir_.Join("real/sub/x.php"), kEvalShell, kT0);
  ASSERT_EQ(::symlink(dir_.Join("real").c_str(), dir_.Join("link").c_str()), 0);
  const auto m = make({dir_.Join("link"), dir_.Path() + "//real/./"});
  m->scanOnce({});
  // The same file under two roots is two paths, so two findings.
  EXPECT_EQ(reportedPaths(),
            (std::vector<std::string>{dir_.Join("link/sub/x.php"), dir_.Join("real/sub/x.php")}));
}

// No symbolic link below a root is followed, whether it leads to a device, another tree, a
// directory or itself, and the FIFO is never opened, so nothing blocks. Even a link inside
// wp-content/uploads gives no path finding, and the scan still completes.
TEST_F(BackdoorModuleTest, HostileEntriesGiveNoFindingAndNeverBlock) {
  const std::string root = dir_.Join("r");
  writeFile(dir_.Join("outside/secret.php"), kEvalShell, kT0);
  writeFile(root + "/real.php", kKnownShell, kT0);
  // A link to a device or to another account's file, a FIFO, and a directory loop.
  ASSERT_EQ(::symlink("/dev/zero", (root + "/zero.php").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Join("outside/secret.php").c_str(), (root + "/other.php").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Join("outside").c_str(), (root + "/outside-dir").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/pipe.php").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(".", (root + "/loop").c_str()), 0);
  ASSERT_EQ(::symlink("loop2", (root + "/loop2").c_str()), 0);
  // Links whose own path matches a path rule.
  ASSERT_TRUE(MkdirAll(root + "/wp-content/uploads").Ok());
  ASSERT_EQ(::symlink("/dev/zero", (root + "/wp-content/uploads/z.php").c_str()), 0);
  const auto m = make({root});
  m->scanOnce({});
  EXPECT_EQ(reportedPaths(), std::vector<std::string>{root + "/real.php"});
  EXPECT_EQ(m->LastScan(), kT0);
}

// Thirty levels of 200-character names make a path of about 6,000 bytes, longer than PATH_MAX; the
// tree is built through descriptors because mkdir by full path would fail.
TEST_F(BackdoorModuleTest, FindsAShellBelowAPathLongerThanPathMax) {
  const std::string root = dir_.Join("deep");
  ASSERT_TRUE(MkdirAll(root).Ok());
  const std::string name(200, 'd');
  std::vector<int> fds{::open(root.c_str(), O_RDONLY | O_DIRECTORY)};
  std::string path = root;
  for (int i = 0; i < 30; ++i) {  // about 6,000 bytes
    ASSERT_EQ(::mkdirat(fds.back(), name.c_str(), 0750), 0);
    fds.push_back(::openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(fds.back(), 0);
    path += "/" + name;
  }
  const int f = ::openat(fds.back(), "x.php", O_WRONLY | O_CREAT, 0640);
  ASSERT_GE(f, 0);
  ASSERT_EQ(::write(f, kEvalShell.data(), kEvalShell.size()),
            static_cast<ssize_t>(kEvalShell.size()));
  ::close(f);

  const auto m = make({root});
  m->scanOnce({});
  EXPECT_EQ(reportedPaths(), std::vector<std::string>{path + "/x.php"});

  // Clean up from the bottom: the temporary directory's removal works by path.
  ASSERT_EQ(::unlinkat(fds.back(), "x.php", 0), 0);
  // Removes each level from its parent descriptor, bottom up, since removing the tree by path
  // would fail past PATH_MAX.
  for (size_t i = fds.size() - 1; i > 0; --i) {
    ::close(fds[i]);
    ASSERT_EQ(::unlinkat(fds[i - 1], name.c_str(), AT_REMOVEDIR), 0);
  }
  ::close(fds[0]);
}

// With mode 0 a non-root process cannot read the closed directory; the walk skips it, reports the
// open shell and still counts the scan as complete.
TEST_F(BackdoorModuleTest, UnreadableDirectoriesAreSkipped) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  writeFile(dir_.Join("r/closed/x.php"), kEvalShell, kT0);
  writeFile(dir_.Join("r/open/y.php"), kEvalShell, kT0);
  ASSERT_EQ(::chmod(dir_.Join("r/closed").c_str(), 0), 0);
  const auto m = make({dir_.Join("r")});
  m->scanOnce({});
  EXPECT_EQ(reportedPaths(), std::vector<std::string>{dir_.Join("r/open/y.php")});
  EXPECT_EQ(m->LastScan(), kT0);
}

// A hundred thousand empty candidates in one directory are listed but never read, since empty
// files are dropped before inspection; the one shell among them is still found.
TEST_F(BackdoorModuleTest, AHundredThousandFilesInOneDirectory) {
  const std::string root = dir_.Join("many");
  ASSERT_TRUE(MkdirAll(root).Ok());
  const int d = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(d, 0);
  char name[32];
  for (int i = 0; i < 100000; ++i) {
    std::snprintf(name, sizeof name, "f%06d.php", i);
    const int fd = ::openat(d, name, O_WRONLY | O_CREAT, 0640);  // empty: never inspected
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ::close(d);
  writeFile(root + "/f050000.php", kEvalShell, kT0);
  const auto m = make({root});
  m->scanOnce({});
  EXPECT_EQ(reportedPaths(), std::vector<std::string>{root + "/f050000.php"});
}

// The emitter points into a directory that does not exist, so every emit fails; the failure is
// logged at Error with an err field, and the hit line is still logged.
TEST_F(BackdoorModuleTest, EmitFailureIsLoggedAndTheFileStillRemembered) {
  finding::Emitter broken(dir_.Join("no/such/dir/findings.jsonl"));
  writeFile(dir_.Join("r/x.php"), kEvalShell, kT0 - 5);
  const auto m =
      Module::New({.Roots = {dir_.Join("r")}, .Server = "srv1", .Now = clock_}, gov_, broken, log_);
  m->scanOnce({});
  ASSERT_EQ(log_.Count("backdoor: emit failed"), 1u);
  const auto failed = log_.WithMsg("backdoor: emit failed")[0];
  EXPECT_EQ(failed.Lvl, Level::Error);
  EXPECT_TRUE(failed.Has("err"));
  EXPECT_EQ(log_.Count("backdoor hit"), 1u);

  // The file was recorded in Seen despite the failed emit, so touching it brings neither a second
  // attempt nor another hit line.
  setMtime(dir_.Join("r/x.php"), kT0 + 5);
  now_ = kT0 + 10;
  m->scanOnce({});
  EXPECT_EQ(log_.Count("backdoor: emit failed"), 1u);
  EXPECT_EQ(log_.Count("backdoor hit"), 1u);
}

// A separate governor with a one-hour pace delay holds the scan at its first file; stopping it
// must end the wait promptly, leaving no findings, no last scan and no state file.
TEST_F(BackdoorModuleTest, CancelledScanKeepsTheLastCompleteScan) {
  writeFile(dir_.Join("r/x.php"), kEvalShell, kT0);
  const std::string state = dir_.Join("state.json");
  governor::Options slow = testOptions();
  slow.PaceDelay = std::chrono::hours(1);
  governor::Governor gov(slow, src_);
  setLoad(0.5);  // paced: every file waits PaceDelay first
  // setLoad resampled only the fixture's governor, so this one takes its own sample of the 0.5
  // load.
  gov.sampleOnce();
  const auto m =
      Module::New({.Roots = {dir_.Join("r")}, .Server = "srv1", .StatePath = state, .Now = clock_},
                  gov, emit_, log_);

  std::stop_source stop;
  std::atomic<bool> done{false};
  std::jthread scan([&] {
    m->scanOnce(stop.get_token());
    done = true;
  });
  stop.request_stop();
  // Stopping right after starting is enough: whether the scan is already pacing or not yet begun,
  // the stop token must end it without a finding.
  EXPECT_TRUE(testutil::WaitFor([&] { return done.load(); }));
  scan.join();
  EXPECT_TRUE(findings().empty());
  EXPECT_EQ(m->LastScan(), 0);
  EXPECT_FALSE(testutil::ReadFileOpt(state));
}

// Run scans at once, reporting x.php, and then on each 20 ms tick; y.php is newer than the first
// scan, so a later tick reports it.
TEST_F(BackdoorModuleTest, RunScansAtOnceThenEveryTickAndSavesOnStop) {
  const std::string root = dir_.Join("r");
  const std::string state = dir_.Join("state.json");
  writeFile(root + "/x.php", kEvalShell, kT0 - 5);
  const auto m = make({root}, state);
  std::stop_source stop;
  std::jthread run([&] { m->Run(stop.get_token(), std::chrono::milliseconds(20)); });
  ASSERT_TRUE(testutil::WaitFor([&] { return findings().size() == 1; }));

  now_ = kT0 + 100;
  writeFile(root + "/y.php", kKnownShell, kT0 + 50);
  ASSERT_TRUE(testutil::WaitFor([&] { return findings().size() == 2; }));
  // The finding can appear before the scan ends, so the test also waits for the last scan to reach
  // the new clock time before stopping.
  ASSERT_TRUE(testutil::WaitFor([&] { return m->LastScan() == kT0 + 100; }));
  stop.request_stop();
  run.join();
  EXPECT_EQ(reportedPaths(), (std::vector<std::string>{root + "/x.php", root + "/y.php"}));
  const std::optional<std::string> saved = testutil::ReadFileOpt(state);
  ASSERT_TRUE(saved);
  const Json j = Json::parse(*saved);
  EXPECT_EQ(j.at("seen").size(), 2u);
  EXPECT_EQ(j.at("last_scan"), kT0 + 100);
}

// Holds the scan inside its first "backdoor hit" line until released.
class BlockingLogger : public Logger {
 public:
  // Passes every line to the inner logger, then blocks only on "backdoor hit" until Release; once
  // released it never blocks again, because released_ stays true.
  void Log(Level level, std::string_view msg, std::span<const Field> fields) override {
    inner.Log(level, msg, fields);
    if (msg != "backdoor hit") return;
    std::unique_lock lock(mu_);
    blocked_ = true;
    // The predicate covers spurious wakeups and a Release that comes before the wait.
    cv_.wait(lock, [this] { return released_; });
  }
  bool Blocked() {
    std::lock_guard lock(mu_);
    return blocked_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  testutil::RecordingLogger inner;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool blocked_ = false;
  bool released_ = false;
};

// The scan is stopped while it is held inside a.php's hit line; once released it notices the stop
// before b.php. Run's final save still records a.php as reported, with last_scan left at 0 because
// the scan did not complete.
TEST_F(BackdoorModuleTest, RunSavesWhatACutShortScanReported) {
  const std::string root = dir_.Join("r");
  const std::string state = dir_.Join("state.json");
  writeFile(root + "/a.php", kEvalShell, kT0);
  writeFile(root + "/b.php", kEvalShell, kT0);
  BlockingLogger log;
  const auto m = Module::New({.Roots = {root}, .Server = "srv1", .StatePath = state, .Now = clock_},
                             gov_, emit_, log);
  std::stop_source stop;
  std::jthread run([&] { m->Run(stop.get_token(), std::chrono::hours(1)); });
  // Stopped while a.php is being reported: b.php is never reached.
  ASSERT_TRUE(testutil::WaitFor([&] { return log.Blocked(); }));
  stop.request_stop();
  log.Release();
  run.join();
  EXPECT_EQ(reportedPaths(), std::vector<std::string>{root + "/a.php"});
  EXPECT_EQ(testutil::ReadFileOpt(state),
            "{\"last_scan\":0,\"seen\":{\"" + root + "/a.php|" + SHA256Hex(kEvalShell) +
                "\":4000000000}}");
}


// The sandbox's homes: /home itself is never touched by a test.
class IncidentTest : public BackdoorModuleTest {
 protected:
  // The sandbox home tree and site7's public_html inside it.
  std::string homes = dir_.Join("home");
  std::string web7 = homes + "/site7/public_html";
  const Incident trip{.Account = "site7",
                      .ID = "mail-shield-srv1-site7-outbound_rate-2027011503",
                      .Severity = "P1"};

  // Like make, but with the sandbox as Homes, so account homes resolve below the temporary
  // directory instead of /home.
  std::unique_ptr<Module> makeIn(std::vector<std::string> roots, Logger& log,
                                 AllowFile* allow = nullptr) {
    return Module::New({.Roots = std::move(roots), .Server = "srv1", .Now = clock_,
                        .Homes = homes},
                       gov_, emit_, log, allow);
  }
  // Incident audits carry module "action" and file findings "backdoor"; filtering on module tells
  // them apart.
  std::vector<Json> withModule(std::string_view module) const {
    std::vector<Json> out;
    for (const Json& f : findings()) {
      if (f.at("module") == module) out.push_back(f);
    }
    return out;
  }
};

// A root at or above the homes gives the whole account home, and roots inside the home are kept on
// their own. Any such root above the home replaces them all, paths are cleaned, and a root whose
// name only starts with the account's name does not count.
TEST_F(IncidentTest, TheAccountsTreesAreItsHomeAndTheRootsInsideIt) {
  const auto m = Module::New({.Roots = {"/home"}, .Server = "s"}, gov_, emit_, log_);
  struct Case {
    std::vector<std::string> roots;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"/home"}, {"/home/site7"}},
      {{"/"}, {"/home/site7"}},
      {{"/home/site7/public_html", "/home/site8/public_html", "/srv/www"},
       {"/home/site7/public_html"}},
      {{"/home/site7/public_html", "/home/site7/addon.example/", "/home"}, {"/home/site7"}},
      {{"/home/site7/public_html/", "/home//site7/mail"},
       {"/home/site7/public_html", "/home/site7/mail"}},
      {{"/home/site77", "/home2"}, {}},
  };
  for (const Case& c : cases) {
    const auto mm = Module::New({.Roots = c.roots, .Server = "s"}, gov_, emit_, log_);
    EXPECT_EQ(mm->accountRoots("site7"), c.want) << testing::PrintToString(c.roots);
  }
}

// The scheduled scan reports site7's eval shell, its uploads file through the path rule, and
// site8's shell. The incident scan names site7's two files again, now with the trip's id under
// "incident", though they are within their time-to-live; site8 is not walked.
TEST_F(IncidentTest, EveryFindingCarriesTheTripAndTheAuditListsTheFiles) {
  writeFile(web7 + "/mailer.php", kEvalShell, kT0);
  writeFile(web7 + "/index.php", kClean, kT0);
  writeFile(web7 + "/wp-content/uploads/x.php", kClean, kT0);
  writeFile(homes + "/site8/public_html/other.php", kKnownShell, kT0);
  const auto m = makeIn({homes}, log_);
  m->scanOnce({});  // the scheduled scan reports both shells first
  ASSERT_EQ(findings().size(), 3u);

  ASSERT_TRUE(m->RequestIncidentScan(trip));
  m->runIncidents({});
  const std::vector<Json> all = findings();
  ASSERT_EQ(all.size(), 6u);
  // Already reported files are named again, now with the trip; site8 is not looked at.
  std::vector<std::string> tagged;
  for (size_t i = 3; i < 5; ++i) {
    EXPECT_EQ(all[i].at("module"), "backdoor");
    EXPECT_EQ(all[i].at("incident"), trip.ID);
    tagged.push_back(all[i].at("file_path"));
  }
  EXPECT_EQ(tagged, (std::vector<std::string>{web7 + "/mailer.php",
                                              web7 + "/wp-content/uploads/x.php"}));
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(all[i].contains("incident"));

  // The audit comes last, with sorted keys, the trip's severity and id, every file listed,
  // complete true, and the timestamp from the fake clock.
  const Json& audit = all[5];
  EXPECT_EQ(audit.dump(),
            Json({{"account", "site7"},
                  {"complete", true},
                  {"files", {web7 + "/mailer.php", web7 + "/wp-content/uploads/x.php"}},
                  {"files_total", 2},
                  {"id", "action-incident-" + trip.ID},
                  {"incident", trip.ID},
                  {"kind", "mail_hold"},
                  {"metric", "mail_hold"},
                  {"module", "action"},
                  {"note", "incident scan complete"},
                  {"server", "srv1"},
                  {"severity", "P1"},
                  {"state", "scanned"},
                  {"subject", "scanned: 2 suspicious files found in the account's web roots"},
                  {"target", "site7"},
                  {"ts", FormatRFC3339(UnixTime{kT0, 0})},
                  {"ts_epoch", kT0}})
                .dump());
}

// An account whose tree does not exist is audited as complete with no files. Pending accounts run
// in name order, so "nobody" comes before "site7".
TEST_F(IncidentTest, AnAccountWithoutSuspiciousFilesOrWithoutATreeIsAuditedToo) {
  writeFile(web7 + "/index.php", kClean, kT0);
  const auto m = makeIn({homes}, log_);
  ASSERT_TRUE(m->RequestIncidentScan(trip));
  ASSERT_TRUE(m->RequestIncidentScan({.Account = "nobody", .ID = "t2", .Severity = "P2"}));
  m->runIncidents({});
  const std::vector<Json> audits = withModule("action");
  ASSERT_EQ(audits.size(), 2u);  // pending accounts run in name order
  EXPECT_EQ(audits[0].at("account"), "nobody");
  EXPECT_EQ(audits[0].at("files"), Json::array());
  EXPECT_EQ(audits[0].at("complete"), true) << "the tree does not exist: nothing to find";
  EXPECT_EQ(audits[1].at("subject"),
            "scanned: no suspicious file found in the account's web roots");
  EXPECT_EQ(audits[1].at("files_total"), 0);

  // A module whose roots reach none of the account's trees still writes an audit, marked
  // incomplete with a note.
  const auto outside = makeIn({dir_.Join("srv")}, log_);
  ASSERT_TRUE(outside->RequestIncidentScan(trip));
  outside->runIncidents({});
  const std::vector<Json> after = withModule("action");
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[2].at("complete"), false);
  EXPECT_EQ(after[2].at("note"), "incident scan: no web root of the account under the scan roots");
}

// Accounts that are empty, are "." or "..", contain a slash or a NUL byte are refused and logged
// one by one; nothing is queued, so runIncidents writes nothing.
TEST_F(IncidentTest, AccountsThatNameNoDirectoryAreRefused) {
  const auto m = makeIn({homes}, log_);
  for (const std::string& a : std::vector<std::string>{"", ".", "..", "a/b", "../site8",
                                                      std::string("a\0b", 3)}) {
    SCOPED_TRACE(a);
    EXPECT_FALSE(m->RequestIncidentScan({.Account = a, .ID = "t", .Severity = "P1"}));
  }
  m->runIncidents({});
  EXPECT_TRUE(findings().empty());
  EXPECT_EQ(log_.Count("backdoor: incident scan refused; the account names no directory"), 6u);
}

// A thousand requests for one account make one pending scan: the first trip is kept, the other 999
// are logged as already pending, and the file is reported once.
TEST_F(IncidentTest, AFloodOfTripsForOneAccountIsOneScan) {
  writeFile(web7 + "/mailer.php", kEvalShell, kT0);
  const auto m = makeIn({homes}, log_);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(m->RequestIncidentScan(
        {.Account = "site7", .ID = i == 0 ? trip.ID : "later-" + std::to_string(i), .Severity = "P1"}));
  }
  m->runIncidents({});
  const std::vector<Json> audits = withModule("action");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].at("incident"), trip.ID) << "the first trip pending is the one named";
  EXPECT_EQ(withModule("backdoor").size(), 1u);
  EXPECT_EQ(log_.Count("backdoor: incident scan already pending"), 999u);
}

// The scheduled scan is held in its first hit; the request arrives meanwhile and is served between
// that file and the next. The scan in progress then skips mailer.php because the incident scan has
// just recorded it in Seen.
TEST_F(IncidentTest, RunServesAnIncidentBetweenTwoFilesOfTheScanInProgress) {
  // The scheduled scan is held inside its first hit (site1's a.php); the incident for site7
  // arrives meanwhile and is served before the scan goes on to site1's b.php.
  writeFile(homes + "/site1/public_html/a.php", kEvalShell, kT0);
  writeFile(homes + "/site1/public_html/b.php", kKnownShell, kT0);
  writeFile(web7 + "/mailer.php", kCallbackShell, kT0);
  BlockingLogger log;
  const auto m = makeIn({homes}, log);
  std::jthread run([&](std::stop_token stop) { m->Run(stop, std::chrono::hours(1)); });
  ASSERT_TRUE(testutil::WaitFor([&] { return log.Blocked(); }));
  ASSERT_TRUE(m->RequestIncidentScan(trip));
  log.Release();
  // LastScan reaching kT0 means the scheduled scan, held and then resumed, has completed.
  ASSERT_TRUE(testutil::WaitFor([&] { return m->LastScan() == kT0; }));
  std::vector<std::string> order;
  for (const Json& f : findings()) {
    order.push_back(f.contains("file_path") ? f.at("file_path").get<std::string>()
                                            : f.at("id").get<std::string>());
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       homes + "/site1/public_html/a.php", web7 + "/mailer.php",
                       "action-incident-" + trip.ID, homes + "/site1/public_html/b.php"}))
      << "the scan in progress does not report the file the incident named again";

  // Waiting for the next tick, the task wakes for an incident at once.
  const Incident again{.Account = "site7", .ID = "second", .Severity = "P2"};
  // The task is waiting out a one-hour interval, yet the request wakes it, so the second audit
  // appears within WaitFor's limit.
  ASSERT_TRUE(m->RequestIncidentScan(again));
  EXPECT_TRUE(testutil::WaitFor([&] { return withModule("action").size() == 2; }));
}

// The hash entry allows the stock content wherever it is, so site8's same-named file with other
// content is still reported. The path entry names one rule, so run.php, whose hit is a different
// rule, is reported too; the allowed count and the "file allowed" lines show two files were let
// through.
TEST_F(IncidentTest, TheAllowListScreensEveryScanAndIsReadAgainWhenChanged) {
  const std::string stock = "<?php /* stock */ eval(base64_decode('aGk=')); ?>";
  writeFile(web7 + "/wp-includes/shell.php", stock, kT0);
  writeFile(homes + "/site8/public_html/wp-includes/shell.php", kKnownShell, kT0);  // same name
  writeFile(web7 + "/vendor/lib/cmd.php", kClean, kT0);
  writeFile(web7 + "/vendor/lib/run.php", kCallbackShell, kT0);
  const std::string list = dir_.Join("allow.list");
  testutil::WriteFile(list, "sha256:" + SHA256Hex(stock) + "\n" +
                                "path:" + web7 + "/vendor/** ravlin-shell-name\n");
  AllowFile allow({.Path = list, .Module = "backdoor", .Server = "srv1"}, &emit_, log_);
  const auto m = makeIn({homes}, log_, &allow);
  m->scanOnce({});
  EXPECT_EQ(reportedPaths(),
            (std::vector<std::string>{web7 + "/vendor/lib/run.php",
                                      homes + "/site8/public_html/wp-includes/shell.php"}));
  EXPECT_EQ(allow.AllowedCount(), 2u);
  EXPECT_EQ(log_.Count("file allowed"), 2u);

  // The list loses its hash line: the next scan reads it again and reports the stock file.
  testutil::WriteFile(list + ".new", "# emptied\n");
  // The rename replaces the list in one step; the allow-list sees the change at the next scan's
  // start and drops the hash entry.
  ASSERT_EQ(::rename((list + ".new").c_str(), list.c_str()), 0);
  // Touching the stock file makes the incremental scan read it again, and with the hash entry gone
  // it is reported.
  setMtime(web7 + "/wp-includes/shell.php", kT0 + 10);
  now_ = kT0 + 20;
  m->scanOnce({});
  EXPECT_EQ(reportedPaths().back(), web7 + "/wp-includes/shell.php");
}

// The operator's scan of a tree is screened like the others: a stock file is neither listed
// nor reported, and it is counted as allowed.
TEST_F(IncidentTest, TheOperatorsScanIsScreenedToo) {
  const std::string stock = "<?php /* stock */ eval(base64_decode('aGk=')); ?>";
  writeFile(web7 + "/wp-includes/shell.php", stock, kT0);
  writeFile(web7 + "/up/x.php", kKnownShell, kT0);
  const std::string list = dir_.Join("allow.list");
  testutil::WriteFile(list, "sha256:" + SHA256Hex(stock) + "\n");
  AllowFile allow({.Path = list, .Module = "backdoor", .Server = "srv1"}, &emit_, log_);
  const auto m = makeIn({homes}, log_, &allow);
  // The operator's scan of a directory below a root, with no progress callback: only the
  // non-allowed file is listed and reported, and the allowed one is counted by the list.
  const Result<ScanReport> r = m->ScanNow({}, web7, {});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->Found.size(), 1u);
  EXPECT_EQ(r->Found[0].Path, web7 + "/up/x.php");
  EXPECT_EQ(reportedPaths(), std::vector<std::string>{web7 + "/up/x.php"});
  EXPECT_EQ(allow.AllowedCount(), 1u);
}

}  // namespace
}  // namespace ravlin::backdoor
