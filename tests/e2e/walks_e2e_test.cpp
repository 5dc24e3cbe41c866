// A hosting customer who controls names, depth, timing and renames in their web root, against
// both programs: deep chains, trees moved in from where nothing looks, a parent swapped for a
// link to another account, a harmless file overwritten within the debounce window, and the
// tripwire's blind spots (lost events, refused watches, an account made while it runs).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "internal/base/hash.h"
#include "internal/base/testutil.h"
#include "internal/base/walk.h"
#include "tests/e2e/e2e.h"

namespace ravlin::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::TempDir;

const std::string kShell = "<?php @eval(base64_decode($_POST['z'])); ?>\n";
const std::string kClean = "<?php echo 'hello'; ?>\n";

// `levels` directories named "d", each inside the one before, below `top`; `files[level]` is
// written as x.php into the directory of that level (1: the first "d"). Made one openat at a
// time: the paths go far past PATH_MAX.
void makeChain(const std::string& top, int levels, const std::map<int, std::string>& files) {
  fs::create_directories(top);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 1; level <= levels; ++level) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    if (const auto it = files.find(level); it != files.end()) {
      const int f = ::openat(fd, "x.php", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(f, 0);
      ASSERT_EQ(::write(f, it->second.data(), it->second.size()),
                static_cast<ssize_t>(it->second.size()));
      ::close(f);
    }
  }
  ::close(fd);
}

// The path text of level `level` of a chain.
std::string chainDir(std::string top, int level) {
  for (int i = 0; i < level; ++i) top += "/d";
  return top;
}

// Removes a tree of any depth with two descriptors (a recursive removal holds one per level):
// down to a directory without subdirectories, empty it, remove it from its parent reached
// through "..", and on.
void removeTree(const std::string& top) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<std::string> names;  // the way down from `top`
  for (;;) {
    DIR* d = ::fdopendir(::dup(fd));
    if (d == nullptr) break;
    std::string sub;
    std::vector<std::string> files;
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st {};
      if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        sub = n;
      } else {
        files.push_back(n);
      }
    }
    ::closedir(d);
    for (const std::string& f : files) ::unlinkat(fd, f.c_str(), 0);
    if (!sub.empty()) {
      const int child = ::openat(fd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) break;
      ::close(fd);
      fd = child;
      names.push_back(sub);
      continue;
    }
    if (names.empty()) break;
    const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (parent < 0) return;
    fd = parent;
    ::unlinkat(fd, names.back().c_str(), AT_REMOVEDIR);
    names.pop_back();
  }
  ::close(fd);
  ::rmdir(top.c_str());
}

// The sandbox of the chain tests: on tmpfs when the machine has one, since each rmdir in a
// 20,000-level chain on ext4 writes another directory block (half a minute per chain).
class ChainSandbox {
 public:
  ChainSandbox() {
    char tmpl[] = "/dev/shm/ravlin-walks-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) {
      path_ = tmpl;
    } else {
      fallback_ = std::make_unique<TempDir>();
      path_ = fallback_->Path();
    }
  }
  ~ChainSandbox() {
    if (!fallback_) removeTree(path_);
  }
  ChainSandbox(const ChainSandbox&) = delete;
  ChainSandbox& operator=(const ChainSandbox&) = delete;
  const std::string& Path() const { return path_; }
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
  std::unique_ptr<TempDir> fallback_;
};

int64_t lastScan(const std::string& statePath) {
  Result<Json> j = ParseJSON(Slurp(statePath), "state");
  if (!j || !j->is_object() || !j->contains("last_scan")) return -1;
  return j->at("last_scan").get<int64_t>();
}

std::vector<Json> ofModule(const std::vector<Json>& all, std::string_view module) {
  std::vector<Json> out;
  for (const Json& j : all) {
    if (j.value("module", "") == module) out.push_back(j);
  }
  return out;
}

bool hasFinding(const std::string& findings, std::string_view module, std::string_view key,
                const std::string& value) {
  for (const Json& j : ReadFindings(findings)) {
    if (j.value("module", "") == module && j.value(std::string(key), "") == value) return true;
  }
  return false;
}

// An agent sandbox: the web-root scan over <dir>/home and whatever else `extra` turns on.
template <class Dir>
std::string agentConfig(const Dir& dir, const std::string& extra) {
  return "SERVER_NAME=e2e-host\nALLOW_PATH=\n"
         "FINDINGS_PATH=" + dir.Join("findings.jsonl") + "\n"
         "LOAD_SOFT_CEILING=50\nLOAD_HARD_CEILING=100\nMIN_FREE_MEM_FRAC=0\n"
         "MAIL_ENABLED=no\nQUEUE_ENABLED=no\n"
         "EXECUTOR_STATE_DIR=" + dir.Join("exec") + "\n"
         "HELD_ACCOUNTS_PATH=" + dir.Join("held") + "\n"
         "EXECUTOR_USE_SUDO=no\n"
         // The sandbox is root's alone: Exim as root can read the held-accounts file, so the
         // hold check passes and files no finding of its own.
         "EXIM_USER=root\nEXIM_GROUP=root\n"
         "BACKDOOR_ENABLED=yes\n"
         "BACKDOOR_ROOTS=" + dir.Join("home") + "\n"
         "BACKDOOR_POLL_SECONDS=3600\n"
         "BACKDOOR_STATE_DIR=" + dir.Join("backdoor") + "\n"
         "CONTROL_SOCKET=" + dir.Join("run/agent.sock") + "\n" + extra;
}

template <class Dir>
void writeTripwireConfig(const Dir& dir, const std::string& extra = "") {
  testutil::WriteFile(dir.Join("tripwire.conf"),
                      "ROOTS=" + dir.Join("home/*/public_html") + "\nFINDINGS_PATH=" +
                          dir.Join("findings.jsonl") +
                          "\nSERVER_NAME=e2e-host\nALLOW_PATH=\nDEBOUNCE_MS=200\n"
                          "ROOTS_REFRESH_SECONDS=1\n" + extra);
}

// The tripwire's governor reads the machine's /proc/loadavg against fixed thresholds: on a
// busy build machine every inspection would first wait ten seconds. Where a mount namespace can
// be had, the tripwire runs in one of its own in which the load reads as idle (as the tripwire
// benchmark does); otherwise as it is. `unshareFlags` and `setup` (shell commands run inside
// the namespaces before it, each ended by ';') shape the rest of its sandbox.
std::vector<std::string> tripwireCommand(const std::string& dir,
                                         std::vector<std::string> unshareFlags = {},
                                         const std::string& setup = "") {
  const std::string unshare = "/usr/bin/unshare";
  if (::access(unshare.c_str(), X_OK) != 0 || ::geteuid() != 0) {
    // The setup belongs inside the namespaces (it may lower a kernel limit): without them the
    // test is skipped (status 77) rather than run on the machine's own.
    if (!unshareFlags.empty()) return {"/bin/sh", "-c", "exit 77"};
    return {TripwireBinary()};
  }
  testutil::WriteFile(dir + "/loadavg", "0.00 0.00 0.00 1/100 1\n");
  std::vector<std::string> argv{unshare, "-m"};
  argv.insert(argv.end(), unshareFlags.begin(), unshareFlags.end());
  argv.insert(argv.end(), {"sh", "-c",
                           setup + "mount --bind '" + dir +
                               "/loadavg' /proc/loadavg 2>/dev/null; exec \"$0\"",
                           TripwireBinary()});
  return argv;
}

template <class Dir>
std::unique_ptr<Proc> startTripwire(const Dir& dir, const std::string& log) {
  auto p = std::make_unique<Proc>(
      tripwireCommand(dir.Path()),
      std::vector<std::string>{"RAVLIN_TRIPWIRE_CONFIG=" + dir.Join("tripwire.conf")},
      dir.Join("tripwire.out"), log);
  EXPECT_TRUE(WaitForText(log, "msg=\"tripwire started\"", 30s)) << Slurp(log);
  return p;
}

void stop(Proc& p) {
  p.Signal(SIGTERM);
  const std::optional<int> status = p.Wait(10s);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_EQ(*status, 0);
}

// How long an inspection may take: a minute, for a machine so loaded that the governor holds
// it back even where the load reads as idle (memory).
constexpr auto kInspection = 60s;

// Issue scenario: under a tight descriptor limit, the scheduled scan walks a chain of 1,100
// levels with files all along it, paced by the governor, while a spam burst trips the mail
// shield. The hold is applied and lifted on time while the walk is still going, and the walk
// finds what is within reach and reports the over-deep directory.
TEST(WalksE2ETest, OtherModulesStayOnTimeWhileTheScanWalksAHostileTree) {
  ChainSandbox dir;
  const std::string web = dir.Join("home/site1/public_html");
  std::map<int, std::string> files;
  for (int level = 1; level <= 48; ++level) files[level] = kClean;
  files[120] = kShell;
  files[1000] = kShell;
  makeChain(web + "/deep", 1100, files);
  testutil::WriteFile(web + "/shell.php", kShell);

  fs::create_directories(dir.Join("bin"));
  fs::copy_file(SourceDir() + "/tests/fixtures/fake-csf", dir.Join("bin/csf"));
  ::chmod(dir.Join("bin/csf").c_str(), 0755);
  const std::string mainlog = dir.Join("exim_mainlog");
  testutil::WriteFile(mainlog, "");
  const std::string conf = dir.Join("agent.conf");
  // Every candidate file waits a quarter of a second (heavy work is always paced below a soft
  // ceiling of 0.3): about a dozen seconds of walking.
  testutil::WriteFile(conf, agentConfig(dir, "LOAD_SOFT_CEILING=0.3\nDRY_RUN=false\n"
                                             "MAIL_ENABLED=yes\nMAIL_POLL_SECONDS=1\n"
                                             "MAIL_HOLD_SECONDS=2\nMAIL_LOG_PATH=" + mainlog +
                                             "\nMAIL_STATE_DIR=" + dir.Join("mail") +
                                             "\nCSF_BIN=" + dir.Join("bin/csf") +
                                             "\nEXECUTOR_POLL_SECONDS=1\n"));
  const std::string log = dir.Join("agent.log");
  const std::string state = dir.Join("backdoor/state.json");
  const std::string findings = dir.Join("findings.jsonl");
  // systemd's usual limit is 1,024; 48 is far below the chain's depth and still ample for a
  // walk that holds a bounded number of directories.
  Proc agent({"/bin/sh", "-c", "ulimit -n 48 && exec \"$0\" -config \"$1\"", AgentBinary(), conf},
             {}, dir.Join("agent.out"), log);
  ASSERT_TRUE(WaitForText(log, "msg=\"mailshield started\"")) << Slurp(log);
  ASSERT_TRUE(WaitForText(dir.Join("mail/offset"), "0"));
  AppendEximBurst(mainlog, "site7", 60);

  ASSERT_TRUE(WaitForText(findings, "\"note\":\"reverted\"", 30s)) << Slurp(log);
  // Lifted while the scan was still walking: a complete scan writes its state file.
  EXPECT_EQ(lastScan(state), -1) << "the scan ended before the hold was due";
  ASSERT_TRUE(testutil::WaitFor([&] { return lastScan(state) > 0; }, 90s)) << Slurp(log);
  stop(agent);

  const std::vector<Json> all = ReadFindings(findings);
  const std::vector<Json> actions = ofModule(all, "action");
  int64_t applied = -1;
  int64_t reverted = -1;
  for (const Json& a : actions) {
    if (a["state"] == "applied") applied = a["ts_epoch"].get<int64_t>();
    if (a["state"] == "reverted") reverted = a["ts_epoch"].get<int64_t>();
  }
  ASSERT_GT(applied, 0);
  // Two seconds of hold, checked every second, stamped in whole seconds.
  EXPECT_LE(reverted - applied, 4);
  ASSERT_EQ(ofModule(all, "mail-shield").size(), 1u);
  EXPECT_EQ(ofModule(all, "mail-shield")[0]["action"], "hold_requested");

  // Depths: home 0, site1 1, public_html 2, deep 3, level k of the chain 3 + k.
  const std::vector<Json> scan = ofModule(all, "backdoor");
  std::vector<std::string> paths;
  for (const Json& j : scan) paths.push_back(j["file_path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{chainDir(web + "/deep", 126),
                                             chainDir(web + "/deep", 120) + "/x.php",
                                             web + "/shell.php"}));
  ASSERT_EQ(scan.size(), 3u);
  EXPECT_EQ(scan[0]["metric"], "deep_directory");
  EXPECT_EQ(scan[0]["depth"], 129);
  // The walk went on after the hold was lifted: its last finding comes after the audit line.
  const auto at = [&](auto pred) { return std::find_if(all.begin(), all.end(), pred) - all.begin(); };
  EXPECT_LT(at([](const Json& j) { return j.value("state", "") == "reverted"; }),
            at([&](const Json& j) { return j.value("file_path", "") == web + "/shell.php"; }));

  const std::string text = Slurp(log);
  EXPECT_NE(text.find("msg=\"open files limit\" was=48 soft=48 hard=48"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("Too many open files"), std::string::npos) << text;
  EXPECT_EQ(text.find("level=ERROR"), std::string::npos) << text;
}

// Chains of 20,000 levels, one in place when both programs start and one moved in while they
// run: neither program crashes, both report the shells within reach and the over-deep
// directories.
TEST(WalksE2ETest, TwentyThousandLevelsAreWalkedWithoutACrash) {
  ChainSandbox dir;
  const std::string web = dir.Join("home/site1/public_html");
  makeChain(web + "/deep", 20000, {{1, kShell}, {100, kShell}, {20000, kShell}});
  makeChain(dir.Join("stage/evil"), 20000, {{1, kShell}, {100, kShell}, {20000, kShell}});
  const std::string findings = dir.Join("findings.jsonl");

  writeTripwireConfig(dir);
  const std::string twLog = dir.Join("tripwire.log");
  auto tripwire = startTripwire(dir, twLog);
  // public_html, deep and levels 1 to 127 of the chain (depth 128); level 128 is reported.
  EXPECT_NE(Slurp(twLog).find(" watches=129 "), std::string::npos) << Slurp(twLog);
  ASSERT_TRUE(WaitForText(findings, "\"path\":\"" + chainDir(web + "/deep", 128) + "\""));
  ASSERT_EQ(::rename(dir.Join("stage/evil").c_str(), (web + "/evil").c_str()), 0);
  for (int level : {1, 100}) {
    const std::string shell = chainDir(web + "/evil", level) + "/x.php";
    EXPECT_TRUE(testutil::WaitFor([&] { return hasFinding(findings, "tripwire", "path", shell); },
                                  kInspection))
        << shell;
  }
  EXPECT_TRUE(hasFinding(findings, "tripwire", "path", chainDir(web + "/evil", 128)));

  const std::string conf = dir.Join("agent.conf");
  testutil::WriteFile(conf, agentConfig(dir, ""));
  const std::string agentLog = dir.Join("agent.log");
  Proc agent({AgentBinary(), "-config", conf}, {}, dir.Join("agent.out"), agentLog);
  ASSERT_TRUE(testutil::WaitFor([&] { return lastScan(dir.Join("backdoor/state.json")) > 0; },
                                60s))
      << Slurp(agentLog);
  stop(agent);
  stop(*tripwire);

  std::set<std::string> scanned;
  for (const Json& j : ofModule(ReadFindings(findings), "backdoor")) scanned.insert(j["file_path"]);
  EXPECT_EQ(scanned, (std::set<std::string>{
                         chainDir(web + "/deep", 1) + "/x.php",
                         chainDir(web + "/deep", 100) + "/x.php",
                         chainDir(web + "/deep", 126),
                         chainDir(web + "/evil", 1) + "/x.php",
                         chainDir(web + "/evil", 100) + "/x.php",
                         chainDir(web + "/evil", 126),
                     }));
  EXPECT_NE(Slurp(agentLog).find("msg=\"open files limit\""), std::string::npos);
  EXPECT_NE(Slurp(twLog).find("msg=\"open files limit\""), std::string::npos);
}

// Issue scenario: a shell staged under ~/.git (which neither program looks into) survives one
// scan, then its directory is moved into the web root with its old times.
TEST(WalksE2ETest, ShellMovedInWithItsDirectoryIsReportedByBothPrograms) {
  TempDir dir;
  const std::string home = dir.Join("home/site1");
  const std::string web = home + "/public_html";
  testutil::WriteFile(web + "/index.php", kClean);
  const std::string odd = "ev\xffl.php";  // not UTF-8
  testutil::WriteFile(home + "/.git/objects/evil/shell.php", kShell);
  testutil::WriteFile(home + "/.git/objects/evil/" + odd, kShell);
  const std::string findings = dir.Join("findings.jsonl");
  const std::string state = dir.Join("backdoor/state.json");
  const std::string conf = dir.Join("agent.conf");
  testutil::WriteFile(conf, agentConfig(dir, ""));
  {
    Proc agent({AgentBinary(), "-config", conf}, {}, dir.Join("agent.out"), dir.Join("a1.log"));
    ASSERT_TRUE(testutil::WaitFor([&] { return lastScan(state) > 0; }, 30s));
    stop(agent);
  }
  EXPECT_TRUE(ReadFindings(findings).empty());
  writeTripwireConfig(dir);
  auto tripwire = startTripwire(dir, dir.Join("tripwire.log"));

  // The move must fall into a later second than the scan's start to count as after it.
  const int64_t scanned = lastScan(state);
  ASSERT_TRUE(testutil::WaitFor([&] { return ::time(nullptr) > scanned; }, 3s));
  ASSERT_EQ(::rename((home + "/.git/objects/evil").c_str(), (web + "/evil").c_str()), 0);
  for (const std::string& name : {std::string("shell.php"), odd}) {
    const std::string path = web + "/evil/" + name;
    EXPECT_TRUE(testutil::WaitFor(
        [&] { return hasFinding(findings, "tripwire", "path_hex", HexEncode(path)) ||
                     hasFinding(findings, "tripwire", "path", path); },
        kInspection))
        << name;
  }
  stop(*tripwire);
  {
    Proc agent({AgentBinary(), "-config", conf}, {}, dir.Join("agent.out"), dir.Join("a2.log"));
    ASSERT_TRUE(testutil::WaitFor([&] { return lastScan(state) > scanned; }, 30s));
    stop(agent);
  }

  const std::vector<Json> all = ReadFindings(findings);
  const std::vector<Json> scan = ofModule(all, "backdoor");
  ASSERT_EQ(scan.size(), 2u);
  EXPECT_EQ(scan[0]["file_path"], web + "/evil/ev\xef\xbf\xbdl.php");
  EXPECT_EQ(scan[0]["file_path_hex"], HexEncode(web + "/evil/" + odd));
  EXPECT_EQ(scan[1]["file_path"], web + "/evil/shell.php");
  EXPECT_FALSE(scan[1].contains("file_path_hex"));
  const std::vector<Json> tw = ofModule(all, "tripwire");
  ASSERT_EQ(tw.size(), 2u);
  for (const Json& j : tw) EXPECT_EQ(j["metric"], "webshell_signature");
  EXPECT_EQ(tw[0]["path_hex"], HexEncode(web + "/evil/" + odd));
}

// Issue scenario: while the tripwire is held up, a tenant writes a file and then swaps its
// directory, or a parent of it, for a link to another account's directory holding a private
// file of the same name. No finding may carry that file's hash; the tenant's own file is
// reported where its directory went.
TEST(WalksE2ETest, NoFindingCarriesAnotherAccountsHash) {
  TempDir dir;
  const std::string evil = dir.Join("home/evil/public_html");
  const std::string victim = dir.Join("home/victim/public_html");
  const std::string secret = "<?php $db_password = 'hunter2'; ?>\n";
  const std::string mine = "<?php echo 'mine'; ?>\n";
  testutil::WriteFile(victim + "/conf/x.php", secret);
  testutil::WriteFile(victim + "/conf/b/x.php", secret);
  ASSERT_EQ(::chmod((victim + "/conf/x.php").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((victim + "/conf/b/x.php").c_str(), 0600), 0);
  fs::create_directories(evil + "/one");
  fs::create_directories(evil + "/two/b");
  writeTripwireConfig(dir);
  auto tripwire = startTripwire(dir, dir.Join("tripwire.log"));

  tripwire->Signal(SIGSTOP);
  testutil::WriteFile(evil + "/one/x.php", mine);
  testutil::WriteFile(evil + "/two/b/x.php", mine);
  ASSERT_EQ(::rename((evil + "/one").c_str(), (evil + "/one.real").c_str()), 0);
  ASSERT_EQ(::symlink((victim + "/conf").c_str(), (evil + "/one").c_str()), 0);
  ASSERT_EQ(::rename((evil + "/two").c_str(), (evil + "/two.real").c_str()), 0);
  ASSERT_EQ(::symlink((victim + "/conf").c_str(), (evil + "/two").c_str()), 0);
  tripwire->Signal(SIGCONT);

  const std::string findings = dir.Join("findings.jsonl");
  for (const std::string& path : {evil + "/one.real/x.php", evil + "/two.real/b/x.php"}) {
    EXPECT_TRUE(testutil::WaitFor([&] { return hasFinding(findings, "tripwire", "path", path); },
                                  kInspection))
        << path;
  }
  // Every event queued before those has been handled by now.
  stop(*tripwire);
  const std::vector<Json> all = ReadFindings(findings);
  EXPECT_EQ(all.size(), 2u);
  for (const Json& j : all) {
    EXPECT_EQ(j["sha256"], SHA256Hex(mine)) << j.dump();
    EXPECT_NE(j["sha256"], SHA256Hex(secret)) << j.dump();
  }
}

// Issue scenario: a harmless file is written and closed, then overwritten with a shell within
// the debounce window. The shell is what gets reported last.
TEST(WalksE2ETest, HarmlessFileOverwrittenWithAShellWithinTheWindow) {
  TempDir dir;
  const std::string web = dir.Join("home/site1/public_html");
  fs::create_directories(web);
  writeTripwireConfig(dir, "DEBOUNCE_MS=1500\n");
  auto tripwire = startTripwire(dir, dir.Join("tripwire.log"));
  const std::string findings = dir.Join("findings.jsonl");
  testutil::WriteFile(web + "/up.php", kClean);
  // Reported as harmless first; the window of that event is 1.5 s long.
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return hasFinding(findings, "tripwire", "path", web + "/up.php"); }, kInspection));
  testutil::WriteFile(web + "/up.php", kShell);
  EXPECT_TRUE(testutil::WaitFor(
      [&] {
        const std::vector<Json> f = ReadFindings(findings);
        return f.size() == 2 && f.back()["sha256"] == SHA256Hex(kShell);
      },
      kInspection))
      << Slurp(findings);
  stop(*tripwire);
  const std::vector<Json> f = ReadFindings(findings);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0]["sha256"], SHA256Hex(kClean));
  EXPECT_EQ(f[0]["metric"], "new_php");
  EXPECT_EQ(f[1]["metric"], "webshell_signature");
  // Inspected when the window ended, not when the close-write came.
  EXPECT_GE(f[1]["ts_epoch"].get<int64_t>() - f[0]["ts_epoch"].get<int64_t>(), 1);
}

// Issue scenario: the tripwire's blind spots. An overflow of the kernel's queue (the tripwire
// is held up while files pour in) is a finding and is caught up by a walk; an account made
// while it runs is watched and its files inspected; one removed is forgotten.
TEST(WalksE2ETest, LostEventsAndNewAccountsAreFindingsAndCaughtUp) {
  int queued = 16384;
  if (auto t = testutil::ReadFileOpt("/proc/sys/fs/inotify/max_queued_events")) {
    queued = std::stoi(*t);
  }
  if (queued > 300000) GTEST_SKIP() << "kernel queue too large to fill: " << queued;
  TempDir dir;
  const std::string web = dir.Join("home/site1/public_html");
  fs::create_directories(web + "/burst");
  writeTripwireConfig(dir);
  const std::string log = dir.Join("tripwire.log");
  auto tripwire = startTripwire(dir, log);

  tripwire->Signal(SIGSTOP);
  // Each file is a creation and a close-write: twice the queue's length and more.
  const int burst = ::open((web + "/burst").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(burst, 0);
  for (int i = 0; i < queued / 2 + 2000; ++i) {
    const int f = ::openat(burst, ("f" + std::to_string(i) + ".txt").c_str(),
                           O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    ::close(f);
  }
  ::close(burst);
  testutil::WriteFile(web + "/burst/late.php", kShell);  // its events are among the lost
  tripwire->Signal(SIGCONT);

  const std::string findings = dir.Join("findings.jsonl");
  EXPECT_TRUE(testutil::WaitFor([&] { return hasFinding(findings, "tripwire", "metric", "events_lost"); },
                                30s));
  EXPECT_TRUE(testutil::WaitFor(
      [&] { return hasFinding(findings, "tripwire", "path", web + "/burst/late.php"); },
      kInspection));
  EXPECT_TRUE(WaitForText(log, "msg=\"tripwire caught up\""));

  // A new account, with a shell already in place.
  const std::string site2 = dir.Join("home/site2/public_html");
  testutil::WriteFile(site2 + "/old.php", kShell);
  EXPECT_TRUE(testutil::WaitFor(
      [&] { return hasFinding(findings, "tripwire", "path", site2 + "/old.php"); }, kInspection));
  testutil::WriteFile(site2 + "/later.php", kClean);
  EXPECT_TRUE(testutil::WaitFor(
      [&] { return hasFinding(findings, "tripwire", "path", site2 + "/later.php"); },
      kInspection));
  EXPECT_TRUE(WaitForText(log, "msg=\"tripwire new root\" root=" + site2 + " watches=1"));
  fs::remove_all(dir.Join("home/site1"));
  EXPECT_TRUE(WaitForText(log, "msg=\"tripwire root gone\" root=" + web));
  stop(*tripwire);
}

// Issue scenario: the per-user watch limit (lowered in a user namespace of the tripwire only)
// refuses most of a tree. The refusals are one finding with their count and the first
// directory; files changed in refused directories are still inspected by the retry, and once
// the limit is raised the directories are watched.
TEST(WalksE2ETest, RefusedWatchesAreAFindingAndCaughtUp) {
  const std::string unshare = "/usr/bin/unshare";
  const std::string nsenter = "/usr/bin/nsenter";
  if (::access(unshare.c_str(), X_OK) != 0 || ::access(nsenter.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "no unshare or nsenter";
  }
  TempDir dir;
  const std::string web = dir.Join("home/site1/public_html");
  for (const char* d : {"a", "b", "b/c", "d", "e"}) fs::create_directories(web + "/" + d);
  writeTripwireConfig(dir);
  const std::string log = dir.Join("tripwire.log");
  Proc tripwire(tripwireCommand(dir.Path(), {"-U", "-r"},
                                "echo 2 > /proc/sys/user/max_inotify_watches || exit 77; "),
                {"RAVLIN_TRIPWIRE_CONFIG=" + dir.Join("tripwire.conf")}, dir.Join("out"), log);
  if (tripwire.Wait(300ms) == 77 || Slurp(log).find("unshare:") != std::string::npos) {
    GTEST_SKIP() << "user namespaces unavailable: " << Slurp(log);
  }
  ASSERT_TRUE(WaitForText(log, "msg=\"tripwire started\"", 30s)) << Slurp(log);
  const std::string findings = dir.Join("findings.jsonl");
  // public_html and a are watched; b, b/c, d and e are refused.
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return hasFinding(findings, "tripwire", "metric", "watch_refused"); }, 10s));
  Json refused;
  for (const Json& j : ReadFindings(findings)) {
    if (j["metric"] == "watch_refused") refused = j;
  }
  EXPECT_EQ(refused["count"], 4);
  EXPECT_EQ(refused["path"], web + "/b");
  EXPECT_EQ(refused["subject"],
            "inotify refused 4 directory watch(es): changes there are not seen");
  EXPECT_EQ(refused["severity"], "P2");
  EXPECT_NE(refused["err"].get<std::string>().find("No space left on device"), std::string::npos);

  // Still refused, yet a file changed in there is found by the retry.
  testutil::WriteFile(web + "/b/c/x.php", kShell);
  EXPECT_TRUE(testutil::WaitFor(
      [&] { return hasFinding(findings, "tripwire", "path", web + "/b/c/x.php"); }, kInspection));
  // Raised: the next retry watches them, and files written later are seen by their events.
  const RunOutput raised = RunProgram(
      {nsenter, "-U", "-t", std::to_string(tripwire.Pid()), "sh", "-c",
       "echo 100 > /proc/sys/user/max_inotify_watches"},
      5s);
  ASSERT_EQ(raised.Status, 0) << raised.Stderr;
  // The retry may first look at x.php once more (its change time can fall into the second of
  // the last refusal), which on a loaded machine waits for the governor.
  EXPECT_TRUE(WaitForText(log, "msg=\"tripwire refused watches retried\" dirs=3 watches=4 "
                               "still_refused=0", kInspection))
      << Slurp(log);
  testutil::WriteFile(web + "/e/y.php", kClean);
  EXPECT_TRUE(testutil::WaitFor(
      [&] { return hasFinding(findings, "tripwire", "path", web + "/e/y.php"); }, kInspection));
  stop(tripwire);
  size_t reports = 0;
  for (const Json& j : ReadFindings(findings)) reports += j["metric"] == "watch_refused";
  EXPECT_EQ(reports, 1u);
}

}  // namespace
}  // namespace ravlin::e2e
