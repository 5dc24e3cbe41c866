#include "internal/base/process.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testutil.h"

namespace ravlin {
namespace {

using namespace std::chrono_literals;

RunOptions withTimeout(std::chrono::nanoseconds t) {
  RunOptions o;
  o.Timeout = t;
  return o;
}

RunResult runSh(const std::string& script, const RunOptions& opt = RunOptions{}) {
  return RunCommand(std::stop_token{}, {"sh", "-c", script}, opt);
}

// True once `pid` is gone or only a zombie waiting for whoever adopted it.
bool processGone(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

pid_t firstLineAsPid(const std::string& out) {
  return static_cast<pid_t>(std::stol(out.substr(0, out.find('\n'))));
}

TEST(ProcessTest, ExitStatusDecidesSuccessAndErrorText) {
  struct Case {
    const char* name;
    std::string script;
    int exitCode;
    std::string output;
    std::string err;
  };
  const Case cases[] = {
      {"success keeps output", "echo hi", 0, "hi\n", ""},
      {"silent success", "true", 0, "", ""},
      {"failure with both streams", "echo out; echo err >&2; exit 3", 3, "out\nerr\n",
       "sh failed: exit status 3: out\nerr\n"},
      {"failure without output", "exit 1", 1, "", "sh failed: exit status 1"},
      {"output without final line feed", "printf 'no newline'; exit 2", 2, "no newline",
       "sh failed: exit status 2: no newline"},
      {"killed by a signal", "echo bye; kill -KILL $$", -1, "bye\n",
       "sh failed: signal: killed: bye\n"},
      {"stdin is empty, not the agent's", "cat; exit 5", 5, "", "sh failed: exit status 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = runSh(c.script);
    EXPECT_EQ(r.ExitCode, c.exitCode);
    EXPECT_EQ(r.Output, c.output);
    EXPECT_EQ(r.Err.Text(), c.err);
    EXPECT_EQ(r.Err.Ok(), c.err.empty());
    EXPECT_FALSE(r.TimedOut);
    EXPECT_FALSE(r.Cancelled);
  }
}

// Input larger than any pipe or socket buffer arrives whole while the output is read at the same
// time; a program that exits without reading its input ends the run without an error or a hang.
TEST(ProcessTest, InputIsWrittenToStandardInput) {
  std::string big;
  for (int i = 0; big.size() < (3 << 20); ++i) big += "line " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    std::string script;
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {"echoed back", "cat", big, big},
      {"counted", "wc -c", big, std::to_string(big.size()) + "\n"},
      {"not read at all", "echo gone", big, "gone\n"},
      {"read in part", "head -c 5", big, big.substr(0, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunProgram(std::stop_token(), "sh", {"-c", c.script},
                             {.Timeout = std::chrono::seconds(20), .Input = c.input});
    EXPECT_TRUE(r.Err.Ok()) << r.Err.Text().substr(0, 200);
    EXPECT_EQ(r.Output.size(), c.output.size());
    EXPECT_TRUE(r.Output == c.output);
  }
}

TEST(ProcessTest, ProgramThatCannotStart) {
  testutil::TempDir dir;
  const std::string notExec = dir.Join("not-exec");
  testutil::WriteFile(notExec, "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(chmod(notExec.c_str(), 0644), 0);
  struct Case {
    const char* name;
    std::string program;
    std::string err;
  };
  const Case cases[] = {
      {"not in PATH", "ravlin-no-such-program",
       "ravlin-no-such-program failed: exec: \"ravlin-no-such-program\": executable file not "
       "found in $PATH"},
      {"missing path", dir.Join("missing"),
       dir.Join("missing") + " failed: fork/exec " + dir.Join("missing") +
           ": no such file or directory"},
      {"not executable", notExec,
       notExec + " failed: fork/exec " + notExec + ": permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunCommand(std::stop_token{}, {c.program, "x"}, RunOptions{});
    EXPECT_EQ(r.Err.Text(), c.err);
    EXPECT_EQ(r.ExitCode, -1);
  }
  EXPECT_FALSE(RunCommand(std::stop_token{}, {}, RunOptions{}).Err.Ok());
}

TEST(ProcessTest, LargeOutputIsReadToTheEndAndCappedInMemory) {
  // Far more than a pipe buffer: the program must never block on a full pipe.
  RunResult all = runSh("head -c 3000000 /dev/zero");
  ASSERT_TRUE(all.Err.Ok()) << all.Err.Text();
  EXPECT_EQ(all.Output.size(), 3000000u);

  RunOptions small;
  small.MaxOutput = 1000;
  RunResult capped = runSh("head -c 3000000 /dev/zero; echo tail; exit 7", small);
  EXPECT_EQ(capped.ExitCode, 7);
  EXPECT_EQ(capped.Output.size(), 1000u);
  EXPECT_EQ(capped.Err.Text().rfind("sh failed: exit status 7: ", 0), 0u);
}

// Streamed output reaches the callback whole and in order, while only its start is kept.
TEST(ProcessTest, StreamedOutputReachesTheCallbackInOrder) {
  RunOptions opt;
  opt.MaxOutput = 10;
  std::string seen;
  opt.OnOutput = [&seen](std::string_view piece) { seen.append(piece); };
  RunResult r = runSh("seq 1 200000; exit 3", opt);
  EXPECT_EQ(r.ExitCode, 3);
  std::string want;
  for (int i = 1; i <= 200000; ++i) want += std::to_string(i) + "\n";
  EXPECT_EQ(seen, want);
  EXPECT_EQ(r.Output, want.substr(0, 10));
}

TEST(ProcessTest, DeadlineKillsAHangingProgram) {
  RunResult r = RunCommand(std::stop_token{}, {"sleep", "30"}, withTimeout(100ms));
  EXPECT_TRUE(r.TimedOut);
  EXPECT_FALSE(r.Cancelled);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_TRUE(r.Err.Is(ErrDeadline));
  EXPECT_EQ(r.Err.Text(), "sleep failed: context deadline exceeded");
}

TEST(ProcessTest, DeadlineKillsAProgramIgnoringSigtermAndKeepsItsOutput) {
  RunResult r = runSh("trap '' TERM; echo started; while :; do sleep 1; done", withTimeout(200ms));
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.Output, "started\n");
  EXPECT_EQ(r.Err.Text(), "sh failed: context deadline exceeded: started\n");
}

TEST(ProcessTest, DeadlineKillsTheWholeGroup) {
  // The grandchild stands in for the program that sudo starts.
  RunResult r = runSh("sleep 30 & echo $!; wait", withTimeout(200ms));
  ASSERT_TRUE(r.TimedOut);
  pid_t grandchild = firstLineAsPid(r.Output);
  EXPECT_TRUE(testutil::WaitFor([&] { return processGone(grandchild); }));
}

TEST(ProcessTest, ProgramClosingItsOutputEarlyIsStillWaitedFor) {
  RunResult r = runSh("exec >/dev/null 2>&1; sleep 0.2; exit 4");
  EXPECT_EQ(r.ExitCode, 4);
  EXPECT_FALSE(r.TimedOut);
}

TEST(ProcessTest, BackgroundLeftoverHoldingThePipeDoesNotDelayTheResult) {
  RunResult r = runSh("sleep 30 & echo $!; echo done");
  ASSERT_TRUE(r.Err.Ok()) << r.Err.Text();
  EXPECT_FALSE(r.TimedOut);
  EXPECT_NE(r.Output.find("done\n"), std::string::npos);
  pid_t leftover = firstLineAsPid(r.Output);
  kill(leftover, SIGKILL);
}

TEST(ProcessTest, SudoPrefixesMinusNAndErrorsNameTheProgram) {
  testutil::TempDir dir;
  const std::string fakeSudo = dir.Join("fake-sudo");
  testutil::WriteFile(fakeSudo, "#!/bin/sh\nprintf '%s|' \"$@\"\necho\n[ \"$4\" = ok ]\n");
  ASSERT_EQ(chmod(fakeSudo.c_str(), 0755), 0);
  RunOptions opt;
  opt.Sudo = true;
  opt.SudoPath = fakeSudo;

  RunResult ok = RunCommand(std::stop_token{}, {"/usr/sbin/csf", "-d", "ok"}, opt);
  EXPECT_TRUE(ok.Err.Ok()) << ok.Err.Text();
  EXPECT_EQ(ok.Output, "-n|/usr/sbin/csf|-d|ok|\n");

  RunResult bad = RunCommand(std::stop_token{}, {"/usr/sbin/csf", "-d", "203.0.113.7"}, opt);
  EXPECT_EQ(bad.Err.Text(), "/usr/sbin/csf failed: exit status 1: -n|/usr/sbin/csf|-d|203.0.113.7|\n");
}

TEST(ProcessTest, ConcurrencyStopBeforeStartKillsAtOnce) {
  std::stop_source src;
  src.request_stop();
  RunResult r = RunCommand(src.get_token(), {"sleep", "30"}, RunOptions{});
  EXPECT_TRUE(r.Cancelled);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_TRUE(r.Err.Is(ErrCancelled));
  EXPECT_EQ(r.Err.Text(), "sleep failed: context canceled");
}

TEST(ProcessTest, ConcurrencyStopWhileRunningKillsTheGroup) {
  testutil::TempDir dir;
  const std::string marker = dir.Join("started");
  std::stop_source src;
  std::jthread stopper([&] {
    testutil::WaitFor([&] { return testutil::ReadFileOpt(marker).has_value(); });
    src.request_stop();
  });
  RunResult r = RunCommand(src.get_token(),
                           {"sh", "-c", "sleep 30 & echo $!; : > \"$1\"; wait", "sh", marker},
                           RunOptions{});
  EXPECT_TRUE(r.Cancelled);
  EXPECT_TRUE(r.Err.Is(ErrCancelled));
  EXPECT_FALSE(r.Err.Is(ErrDeadline));
  pid_t grandchild = firstLineAsPid(r.Output);
  EXPECT_TRUE(testutil::WaitFor([&] { return processGone(grandchild); }));
}

TEST(ProcessTest, ConcurrencyChildDoesNotInheritBlockedSignals) {
  // The agent blocks SIGTERM in every thread; a program it starts must still die of SIGTERM.
  RunResult r;
  std::thread t([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    r = runSh("kill -TERM $$; sleep 30", withTimeout(20s));
  });
  t.join();
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.Err.Text(), "sh failed: signal: terminated");
}

}  // namespace
}  // namespace ravlin
