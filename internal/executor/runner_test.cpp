#include "internal/executor/runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/process.h"
#include "internal/base/testutil.h"
#include "internal/executor/executor.h"
#include "internal/executor/testutil.h"

namespace ravlin::executor {
namespace {

using namespace std::chrono_literals;

// A private copy of the shared fake CSF; its call log, deny list and mode live beside it.
struct FakeCSF {
  explicit FakeCSF(const testutil::TempDir& dir) : path(dir.Join("csf")) {
    std::filesystem::copy_file(std::string(RAVLIN_SOURCE_DIR) + "/tests/fixtures/fake-csf", path);
    chmod(path.c_str(), 0755);
  }
  void mode(const std::string& m) const {
    testutil::WriteFile(std::filesystem::path(path).parent_path() / "fake-csf.mode", m);
  }
  std::string calls() const {
    return testutil::ReadFileOpt(std::filesystem::path(path).parent_path() / "fake-csf.calls")
        .value_or("");
  }
  std::string deny() const {
    return testutil::ReadFileOpt(std::filesystem::path(path).parent_path() / "fake-csf.deny")
        .value_or("");
  }
  std::string path;
};

std::chrono::steady_clock::time_point in(std::chrono::nanoseconds d) {
  return std::chrono::steady_clock::now() + d;
}

TEST(RunnerTest, RunsTheProgramDirectly) {
  testutil::TempDir dir;
  FakeCSF csf(dir);
  SudoRunner r;
  ASSERT_TRUE(r.Run(in(20s), csf.path, {"-d", "203.0.113.7", "ravlin-ip_block"}).Ok());
  ASSERT_TRUE(r.Run(in(20s), csf.path, {"-dr", "203.0.113.7"}).Ok());
  EXPECT_EQ(csf.calls(), "-d 203.0.113.7 ravlin-ip_block\n-dr 203.0.113.7\n");
  EXPECT_EQ(csf.deny(), "");
}

TEST(RunnerTest, FailuresNameTheConfiguredProgram) {
  testutil::TempDir dir;
  FakeCSF csf(dir);
  SudoRunner r;

  csf.mode("fail 3");
  EXPECT_EQ(r.Run(in(20s), csf.path, {"-d", "203.0.113.7", "ravlin-ip_block"}).Text(),
            csf.path + " failed: exit status 3: csf: simulated failure\n");

  csf.mode("hang");
  Error hung = r.Run(in(200ms), csf.path, {"-dr", "203.0.113.7"});
  EXPECT_TRUE(hung.Is(ErrDeadline));
  EXPECT_EQ(hung.Text(), csf.path + " failed: context deadline exceeded");

  csf.mode("flood");
  Error flood = r.Run(in(20s), csf.path, {"-dr", "203.0.113.7"});
  EXPECT_EQ(flood.Text().rfind(csf.path + " failed: exit status 1: xxx", 0), 0u);
  EXPECT_LE(flood.Text().size(), csf.path.size() + 64 + r.MaxOutput);
}

TEST(RunnerTest, SudoStartsSudoWithMinusNAndTheProgramPath) {
  testutil::TempDir dir;
  const std::string fakeSudo = dir.Join("sudo");
  testutil::WriteFile(fakeSudo,
                      "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname "
                      "\"$0\")/sudo.args\"\n");
  ASSERT_EQ(chmod(fakeSudo.c_str(), 0755), 0);
  auto runner = std::make_shared<SudoRunner>();
  runner->Sudo = true;
  runner->SudoPath = fakeSudo;
  testutil::RecordingLogger log;
  Executor ex({.DryRun = false, .HeldPath = dir.Join("held"), .Server = "srv1"}, runner, nullptr,
              log);
  ASSERT_TRUE(ex.BlockIP("203.0.113.7", "r", false).Ok());
  EXPECT_EQ(testutil::ReadFileOpt(dir.Join("sudo.args")),
            "-n\n/usr/sbin/csf\n-d\n203.0.113.7\nravlin-ip_block\n");
}

// Whatever CSF does, the store and both files stay as they were and the failure is audited.
TEST(RunnerTest, MisbehavingCSFLeavesEverythingConsistent) {
  ExecutorEnv env;
  FakeCSF csf(env.dir);
  auto runner = std::make_shared<SudoRunner>();
  testutil::WriteFile(env.heldPath, "bob\n");
  Executor ex(env.options(false, csf.path), runner, &env.emitter, env.log);
  ASSERT_TRUE(ex.BlockIP("198.51.100.1", "r", false).Ok());
  const std::string active = testutil::ReadFileOpt(env.actPath).value_or("");
  EXPECT_EQ(csf.deny(), "198.51.100.1 # ravlin-ip_block\n");

  for (const char* m : {"fail 1", "flood"}) {
    SCOPED_TRACE(m);
    csf.mode(m);
    Error err = ex.BlockIP("203.0.113.7", "r", false);
    EXPECT_EQ(err.Text().rfind(csf.path + " failed: exit status 1: ", 0), 0u);
    EXPECT_FALSE(ex.UnblockIP("198.51.100.1").Ok());
    EXPECT_EQ(ex.Active().size(), 1u);
    EXPECT_EQ(testutil::ReadFileOpt(env.actPath), active);
    EXPECT_EQ(testutil::ReadFileOpt(env.heldPath), "bob\n");
    Json last = env.findings().back();
    EXPECT_EQ(last["state"], "failed");
    EXPECT_EQ(last["error"], err.Text());
  }
  csf.mode("");
  ASSERT_TRUE(ex.UnblockIP("198.51.100.1").Ok());
  EXPECT_TRUE(ex.Active().empty());
  EXPECT_EQ(csf.deny(), "");
}

// csf killed half-way can leave the firewall half-written, so stopping the agent lets a running
// csf finish, waits for it, and starts no other: the expiry task is stopped while the first of
// two due reverts is still in csf.
TEST(RunnerTest, ConcurrencyStopLetsARunningCSFFinishAndStartsNoOther) {
  ExecutorEnv env;
  FakeCSF csf(env.dir);
  Executor ex(env.options(false, csf.path), std::make_shared<SudoRunner>(), &env.emitter, env.log);
  ASSERT_TRUE(ex.BlockIP("198.51.100.9", "r", false).Ok());
  ASSERT_TRUE(ex.BlockIP("203.0.113.7", "r", false).Ok());
  env.advance(25h);  // past both blocks' 24-hour lifetime
  csf.mode("slow 1");
  const std::string before = csf.calls();

  std::jthread expiry([&ex](std::stop_token stop) { ex.Run(stop, 10ms); });
  ASSERT_TRUE(testutil::WaitFor([&] { return csf.calls().find("-dr") != std::string::npos; }));
  expiry.request_stop();
  EXPECT_FALSE(ex.DrainCSF(in(0s)));  // still running
  EXPECT_TRUE(ex.DrainCSF(in(kStepTimeout + 1s)));
  expiry.join();

  // The revert that was running went through, was stored and audited; the other was never
  // started and stays stored for the next start.
  const std::string calls = csf.calls().substr(before.size());
  EXPECT_EQ(calls, "-dr 198.51.100.9\n");
  EXPECT_EQ(csf.deny(), "203.0.113.7 # ravlin-ip_block\n");
  const std::vector<Action> left = ex.Active();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Target, "203.0.113.7");
  EXPECT_EQ(env.findings().back()["state"], "reverted");
  EXPECT_EQ(env.findings().back()["target"], "198.51.100.9");

  // Once drained, nothing starts csf: a request fails, is taken back and audited.
  const Error err = ex.BlockIP("192.0.2.1", "r", false);
  EXPECT_EQ(err.Text(), "executor: csf not started: the agent is stopping");
  EXPECT_EQ(csf.calls().substr(before.size()), calls);
  EXPECT_EQ(ex.Active().size(), 1u);
  EXPECT_EQ(env.findings().back()["state"], "failed");
}

}  // namespace
}  // namespace ravlin::executor
