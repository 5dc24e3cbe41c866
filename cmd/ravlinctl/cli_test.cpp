/*
 * Checks ParseArgs on accepted command lines, with options placed before and after the command and
 * its operand, and on each kind of usage error through its exact message. It also checks
 * ParseDuration and FormatDuration on tables of texts and numbers, the 100-year limit included.
 */
#include "cmd/ravlinctl/cli.h"

#include <gtest/gtest.h>

namespace ravlin::ravlinctl {
namespace {

using Args = std::vector<std::string>;

TEST(CliTest, CommandsOperandsAndOptionsInAnyOrder) {
  // The reason keeps its spaces because it is one argument, and everything after the first = is
  // its value.
  Parsed p = ParseArgs({"hold", "alice", "--ttl", "2h", "--reason=complaint from a customer"});
  ASSERT_EQ(p.Error, "");
  EXPECT_EQ(p.Inv.Command, "hold");
  EXPECT_EQ(p.Inv.Target, "alice");
  EXPECT_EQ(p.Inv.TTLSeconds, 7200);
  EXPECT_EQ(p.Inv.Reason, "complaint from a customer");
  EXPECT_FALSE(p.Inv.JSON);

  // A global option before the command and a switch between the command and its operand show that
  // position does not matter. Without --ttl, TTLSeconds stays empty.
  p = ParseArgs({"--socket", "/tmp/a.sock", "block", "--permanent", "203.0.113.7", "--json"});
  ASSERT_EQ(p.Error, "");
  EXPECT_EQ(p.Inv.Command, "block");
  EXPECT_EQ(p.Inv.Target, "203.0.113.7");
  EXPECT_TRUE(p.Inv.Permanent);
  EXPECT_TRUE(p.Inv.JSON);
  EXPECT_EQ(p.Inv.Socket, "/tmp/a.sock");
  EXPECT_FALSE(p.Inv.TTLSeconds.has_value());

  // An account may begin with a dash: "--" ends the options.
  p = ParseArgs({"release", "--", "-odd-name"});
  ASSERT_EQ(p.Error, "");
  EXPECT_EQ(p.Inv.Target, "-odd-name");

  // Global --config and --timeout combine with report's own options, and the explicit 5s replaces
  // the 60s default.
  p = ParseArgs({"report", "--since", "7d", "--severity", "P1,P2", "--account", "bob", "--findings",
                 "/tmp/f.jsonl", "--config=/etc/x.conf", "--timeout", "5s"});
  ASSERT_EQ(p.Error, "");
  EXPECT_EQ(p.Inv.SinceSeconds, 7 * 86400);
  EXPECT_EQ(p.Inv.Severities, (Args{"P1", "P2"}));
  EXPECT_EQ(p.Inv.Account, "bob");
  EXPECT_EQ(p.Inv.Findings, "/tmp/f.jsonl");
  EXPECT_EQ(p.Inv.Config, "/etc/x.conf");
  EXPECT_EQ(p.Inv.Timeout, std::chrono::seconds(5));

  p = ParseArgs({"quarantine", "/home/alice/public_html/x.php", "--finding", "backdoor-a-b"});
  ASSERT_EQ(p.Error, "");
  EXPECT_EQ(p.Inv.Target, "/home/alice/public_html/x.php");
  EXPECT_EQ(p.Inv.Finding, "backdoor-a-b");
  // With --list, quarantine needs no operand and Target stays empty.
  p = ParseArgs({"quarantine", "--list", "--json"});
  ASSERT_EQ(p.Error, "");
  EXPECT_TRUE(p.Inv.List);
  EXPECT_EQ(p.Inv.Target, "");
  // scan alone gets kScanTimeout, while an explicit --timeout, even a shorter one, wins.
  EXPECT_EQ(ParseArgs({"scan", "alice"}).Inv.Timeout, kScanTimeout);
  EXPECT_EQ(ParseArgs({"scan", "alice", "--timeout", "10m"}).Inv.Timeout, std::chrono::minutes(10));

  // A bare report keeps the defaults: 24 hours back and the default config path.
  p = ParseArgs({"report"});
  EXPECT_EQ(p.Inv.SinceSeconds, 86400);
  EXPECT_EQ(p.Inv.Config, "/etc/ravlin/agent.conf");
  // -h maps to --help, and --help or --version replaces the command word wherever it stands.
  EXPECT_EQ(ParseArgs({"--help"}).Inv.Command, "help");
  EXPECT_EQ(ParseArgs({"status", "-h"}).Inv.Command, "help");
  EXPECT_EQ(ParseArgs({"--version"}).Inv.Command, "version");
}

TEST(CliTest, MistakesAreUsageErrors) {
  struct Case {
    Args args;
    const char* err;
  };
  // Each expected text is the whole error, and only the first error met is reported. "--since -1h"
  // shows that a value is taken even when it starts with a dash, so it fails as a duration and not
  // as an unknown option.
  const Case cases[] = {
      {{}, "no command given"},
      {{"reboot"}, "unknown command reboot"},
      {{"scan"}, "scan needs PATH or ACCOUNT"},
      {{"quarantine"}, "quarantine needs PATH"},
      {{"quarantine", "--list", "/home/a/x.php"}, "unexpected argument /home/a/x.php"},
      {{"quarantine", "--list", "--finding", "x"},
       "quarantine takes a PATH with --finding, or --list"},
      {{"restore", "q-1", "--finding", "x"}, "restore takes no option --finding"},
      {{"hold", "alice", "--list"}, "hold takes no option --list"},
      {{"hold"}, "hold needs ACCOUNT"},
      {{"block"}, "block needs IP"},
      {{"shield-enable"}, "shield-enable needs SITE"},
      {{"hold", "alice", "bob"}, "unexpected argument bob"},
      {{"status", "now"}, "unexpected argument now"},
      {{"hold", "alice", "--permanent"}, "hold takes no option --permanent"},
      {{"release", "alice", "--ttl", "1h"}, "release takes no option --ttl"},
      {{"list", "--since", "1h"}, "list takes no option --since"},
      {{"block", "203.0.113.7", "--ttl", "1h", "--permanent"},
       "block takes --ttl or --permanent, not both"},
      {{"hold", "alice", "--ttl"}, "option --ttl needs a value"},
      {{"hold", "alice", "--ttl", "soon"},
       "--ttl needs a duration such as 90m, 2h or 7d, not soon"},
      {{"hold", "alice", "--ttl", "0"}, "--ttl needs a duration such as 90m, 2h or 7d, not 0"},
      {{"report", "--severity", "P1,P4"},
       "--severity takes P1, P2 and P3, separated by commas, not P1,P4"},
      {{"report", "--severity", ""}, "--severity takes P1, P2 and P3, separated by commas, not "},
      {{"report", "--since", "-1h"}, "--since needs a duration such as 90m, 24h or 7d, not -1h"},
      {{"status", "--json=yes"}, "option --json takes no value"},
      {{"status", "--force"}, "unknown option --force"},
      {{"status", "--timeout", "0"}, "--timeout needs a duration of at least 1s, not 0"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    EXPECT_EQ(ParseArgs(c.args).Error, c.err);
  }
}

TEST(CliTest, Durations) {
  struct Case {
    const char* text;
    std::optional<int64_t> seconds;
  };
  // 36600d equals the limit of 100 years of 366 days and passes. One day more fails, as does a
  // number too large for int64.
  const Case cases[] = {
      {"90", 90},
      {"90s", 90},
      {"45m", 2700},
      {"2h", 7200},
      {"7d", 604800},
      {"1w", 604800},
      {"1h30m", 5400},
      {"1d12h", 129600},
      {"0", 0},
      {"", std::nullopt},
      {"h", std::nullopt},
      {"1h30", std::nullopt},
      {"1.5h", std::nullopt},
      {"-5m", std::nullopt},
      {"+5m", std::nullopt},
      {"5 m", std::nullopt},
      {"5M", std::nullopt},
      {"36600d", 36600 * 86400LL},
      {"36601d", std::nullopt},
      {"99999999999999999999s", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDuration(c.text), c.seconds);
  }
  // FormatDuration shows at most two units and truncates. The 3-day case, 3d 4h 0m 59s, prints as
  // 3d 4h, and 7199 prints as 1h 59m rather than rounding up to 2h.
  EXPECT_EQ(FormatDuration(0), "0s");
  EXPECT_EQ(FormatDuration(59), "59s");
  EXPECT_EQ(FormatDuration(297), "4m 57s");
  EXPECT_EQ(FormatDuration(7200), "2h");
  EXPECT_EQ(FormatDuration(7199), "1h 59m");
  EXPECT_EQ(FormatDuration(86400 * 3 + 3600 * 4 + 59), "3d 4h");
}

}  // namespace
}  // namespace ravlin::ravlinctl
