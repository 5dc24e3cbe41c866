#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/testutil.h"

namespace ravlin::config {
namespace {

using testutil::TempDir;

LoadResult loadText(const TempDir& dir, std::string_view text) {
  testutil::WriteFile(dir.Join("agent.conf"), text);
  return Load(dir.Join("agent.conf"));
}

TEST(ConfigTest, DefaultsMatchTheDocumentedTable) {
  AgentConfig c = Default();
  EXPECT_EQ(c.ServerName, "");
  EXPECT_TRUE(c.DryRun);
  EXPECT_EQ(c.LoadSoftCeiling, 0.7);
  EXPECT_EQ(c.LoadHardCeiling, 1.0);
  EXPECT_EQ(c.MinFreeMemFrac, 0.08);
  EXPECT_EQ(c.SampleSeconds, 5);
  EXPECT_EQ(c.FindingsPath, "/var/ravlin/findings/findings.jsonl");
  EXPECT_EQ(c.MailLogPath, "/var/log/exim_mainlog");
  EXPECT_EQ(c.MailStateDir, "/var/ravlin/state/mail-shield");
  EXPECT_EQ(c.MailPollSeconds, 60);
  EXPECT_EQ(c.MailHourlyThreshold, 50);
  EXPECT_EQ(c.MailColdStartBaseline, 5.0);
  EXPECT_EQ(c.MailColdStartTrigger, 30);
  EXPECT_EQ(c.MailUniqueRcptThreshold, 100);
  EXPECT_EQ(c.MailHoldSeconds, 300);
  EXPECT_EQ(c.MailCooldownMinutes, 60);
  EXPECT_EQ(c.HeldAccountsPath, "/var/ravlin/mail-held.accounts");
  EXPECT_EQ(c.ExecutorStateDir, "/var/ravlin/state/executor");
  EXPECT_EQ(c.CSFBin, "/usr/sbin/csf");
  EXPECT_TRUE(c.ExecutorUseSudo);
  EXPECT_EQ(c.ExecutorPollSeconds, 15);
  EXPECT_TRUE(c.QueueEnabled);
  EXPECT_EQ(c.EximBin, "/usr/sbin/exim");
  EXPECT_EQ(c.EximUser, "");
  EXPECT_EQ(c.EximGroup, "");
  EXPECT_EQ(c.QueuePollSeconds, 180);
  EXPECT_EQ(c.QueuePerSender, 20);
  EXPECT_EQ(c.QueueTotalWarn, 500);
  EXPECT_EQ(c.QueueCooldownMinutes, 60);
  EXPECT_TRUE(c.BackdoorEnabled);
  EXPECT_EQ(c.BackdoorRoots, "/home");
  EXPECT_EQ(c.BackdoorPollSeconds, 60);
  EXPECT_EQ(c.BackdoorMaxFileKB, 512);
  EXPECT_EQ(c.BackdoorSeenTTLDays, 14);
  EXPECT_EQ(c.BackdoorStateDir, "/var/ravlin/state/backdoor");
  EXPECT_TRUE(c.RulesExtended);
  EXPECT_EQ(c.ControlURL, "");
  EXPECT_EQ(c.ServerID, "");
  EXPECT_EQ(c.HMACSecret, "");
  EXPECT_EQ(c.CommandsPollSeconds, 30);
  EXPECT_EQ(c.ShieldDisableList, "/var/ravlin/shield-disabled.list");
  EXPECT_EQ(c.ControlSocket, "/run/ravlin/agent.sock");
  EXPECT_EQ(c.ControlGroup, "");
  EXPECT_EQ(c.QuarantineDir, "/var/ravlin/quarantine");
  EXPECT_EQ(c.FetchBin, "/usr/libexec/ravlin/ravlin-fetch");
  EXPECT_EQ(c.FetchUser, "nobody");
}

TEST(ConfigTest, MissingFileIsDefaultsWithoutErrorAndEmptyFileIsFound) {
  TempDir dir;
  LoadResult missing = Load(dir.Join("none.conf"));
  EXPECT_FALSE(missing.Found);
  EXPECT_TRUE(missing.Err.Ok());
  EXPECT_TRUE(missing.Config.DryRun);

  LoadResult empty = loadText(dir, "");
  EXPECT_TRUE(empty.Found);
  EXPECT_TRUE(empty.Err.Ok());
  EXPECT_EQ(empty.Config.MailPollSeconds, 60);
}

TEST(ConfigTest, LineGrammar) {
  TempDir dir;
  LoadResult r = loadText(dir,
                          "# comment\r\n"
                          "  DRY_RUN = \"No\"  \r\n"
                          "MAIL_POLL_SECONDS=30s\n"
                          "QUEUE_POLL_SECONDS=0\n"
                          "FINDINGS_PATH=/tmp/f.jsonl # note\n"
                          "SERVER_NAME='\"web01\"'\n"
                          "SERVER_ID=a\"b\n"
                          "mail_enabled=false\n"
                          "CONTROL_URL=https://c.example/poll?x=1&y=2\n"
                          "MIN_FREE_MEM_FRAC=1e-1\n"
                          "MAIL_HOURLY_THRESHOLD=10\n"
                          "MAIL_HOURLY_THRESHOLD=+20\n"
                          "no equals sign here\n"
                          "UNKNOWN_KEY=1\n"
                          "HMAC_SECRET=\" spaced secret \"\n"
                          "SAMPLE_SECONDS=-3\n"
                          "EXIM_USER=mailnull\n"
                          "EXIM_GROUP=\"mail\"\n"
                          "CONTROL_SOCKET=\n"
                          "CONTROL_GROUP=ravlin-ops\n"
                          "METRICS_PATH=\"/var/lib/node exporter/ravlin_agent.prom\"\n"
                          "QUARANTINE_DIR=\n"
                          "BACKDOOR_ROOTS=/home /srv/www");  // last line without line feed
  ASSERT_TRUE(r.Err.Ok()) << r.Err.Text();
  const AgentConfig& c = r.Config;
  EXPECT_FALSE(c.DryRun);
  EXPECT_EQ(c.MailPollSeconds, 60);
  EXPECT_EQ(c.QueuePollSeconds, 0);
  EXPECT_EQ(c.FindingsPath, "/tmp/f.jsonl # note");
  EXPECT_EQ(c.ServerName, "web01");
  EXPECT_EQ(c.ServerID, "a\"b");
  EXPECT_TRUE(c.MailEnabled);
  EXPECT_EQ(c.ControlURL, "https://c.example/poll?x=1&y=2");
  EXPECT_EQ(c.MinFreeMemFrac, 0.1);
  EXPECT_EQ(c.MailHourlyThreshold, 20);
  EXPECT_EQ(c.HMACSecret, " spaced secret ");
  EXPECT_EQ(c.SampleSeconds, -3);
  EXPECT_EQ(c.ControlSocket, "");  // empty turns the socket off, so it must stay empty
  EXPECT_EQ(c.ControlGroup, "ravlin-ops");
  EXPECT_EQ(c.QuarantineDir, "");  // empty: the mount points' directories only
  EXPECT_EQ(c.BackdoorRoots, "/home /srv/www");
  EXPECT_EQ(c.EximUser, "mailnull");
  EXPECT_EQ(c.EximGroup, "mail");
  EXPECT_EQ(c.MetricsPath, "/var/lib/node exporter/ravlin_agent.prom");
  EXPECT_EQ(Default().MetricsPath, "");
}

TEST(ConfigTest, ValueParsers) {
  struct B {
    const char* in;
    bool want;
  };
  for (B b : {B{"1", true}, B{"TRUE", true}, B{"Yes", true}, B{"on", true}, B{"0", false},
              B{"off", false}, B{"No", false}, B{"maybe", true}, B{"", true}}) {
    SCOPED_TRACE(b.in);
    EXPECT_EQ(parseBool(b.in, true), b.want);
  }
  struct I {
    const char* in;
    int64_t want;
  };
  for (I i : {I{"42", 42}, I{"-7", -7}, I{"+7", 7}, I{"30s", 99}, I{" 5", 99}, I{"1_000", 99},
              I{"", 99}, I{"+-1", 99}, I{"9223372036854775807", INT64_MAX},
              I{"9223372036854775808", 99}, I{"-9223372036854775808", INT64_MIN}}) {
    SCOPED_TRACE(i.in);
    EXPECT_EQ(parseInt(i.in, 99), i.want);
  }
  struct F {
    const char* in;
    double want;
  };
  for (F f : {F{"0.5", 0.5}, F{"1e-1", 0.1}, F{"-2.5E2", -250}, F{"+.5", 0.5}, F{"1e400", 9},
              F{"nan", 9}, F{"inf", 9}, F{"0x10", 9}, F{"", 9}, F{"1.5x", 9}}) {
    SCOPED_TRACE(f.in);
    EXPECT_EQ(parseFloat(f.in, 9), f.want);
  }
}

TEST(ConfigTest, OverlongLineIsAReadErrorButEarlierLinesStay) {
  TempDir dir;
  std::string okLine = "SERVER_NAME=" + std::string(65535 - 12, 'a') + "\r\n";
  LoadResult ok = loadText(dir, okLine);
  EXPECT_TRUE(ok.Err.Ok()) << "a line of exactly 65535 bytes is allowed";
  EXPECT_EQ(ok.Config.ServerName.size(), 65535u - 12);

  LoadResult r = loadText(dir, "MAIL_POLL_SECONDS=7\nSERVER_NAME=" + std::string(70000, 'x') +
                                   "\nQUEUE_POLL_SECONDS=9\n");
  EXPECT_TRUE(r.Found);
  EXPECT_FALSE(r.Err.Ok());
  EXPECT_EQ(r.Config.MailPollSeconds, 7);
  EXPECT_EQ(r.Config.QueuePollSeconds, 180);
}

TEST(ConfigTest, UnreadableFileIsAnError) {
  TempDir dir;
  // A directory opens but cannot be read.
  LoadResult r = Load(dir.Path());
  EXPECT_FALSE(r.Err.Ok());
}

TEST(ConfigTest, BinaryGarbageNeverCrashes) {
  TempDir dir;
  std::string junk;
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 131 + 7) & 0xff);
  junk += std::string("\0DRY_RUN=off\0\n", 14);
  LoadResult r = loadText(dir, junk);
  EXPECT_TRUE(r.Found);
  EXPECT_TRUE(r.Config.DryRun);  // the NUL makes the key unknown
}

}  // namespace
}  // namespace ravlin::config
