/*
 * Checks the rule that lets node_exporter merge the two programs' files: every family name that
 * both registries declare has identical HELP and TYPE lines. It also checks that promtool, when
 * installed, accepts each rendered file with no output.
 */
#include "internal/metrics/families.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "internal/base/process.h"
#include "internal/base/testutil.h"

namespace ravlin::metrics {
namespace {

// HELP and TYPE lines of each family in an exposition.
std::map<std::string, std::string> headers(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("# ")) continue;
    // "# HELP " and "# TYPE " are both seven characters, so the first word after them is the
    // family name; series lines do not start with "# " and were skipped above.
    std::istringstream words(line.substr(7));
    std::string name;
    words >> name;
    // Both header lines of a name gather under it in rendered order, so one comparison covers help
    // text and type together.
    out[name] += line + "\n";
  }
  return out;
}

TEST(FamiliesTest, NamesBothProgramsShareCarryTheSameHelpAndType) {
  Registry agent, tripwire;
  AgentFamilies a = DeclareAgent(agent);
  TripwireFamilies t = DeclareTripwire(tripwire);
  a.Shared.Findings.With({"backdoor", "P1"}).Inc();
  t.Shared.Findings.With({"tripwire", "P3"}).Inc();
  const auto ah = headers(agent.Render());
  const auto th = headers(tripwire.Render());
  int shared = 0;
  for (const auto& [name, lines] : th) {
    auto it = ah.find(name);
    if (it == ah.end()) continue;
    ++shared;
    EXPECT_EQ(it->second, lines) << name;
  }
  // The shared names are exactly the five Common families; any other count means a name was added
  // to, or dropped from, both files.
  EXPECT_EQ(shared, 5);
}

// promtool, from Debian's prometheus package, lints both programs' files as the fleet's
// Prometheus would see them.
TEST(FamiliesTest, PromtoolFindsNoProblemInEitherFile) {
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool not installed";
  testutil::TempDir dir;
  Registry agent, tripwire;
  AgentFamilies a = DeclareAgent(agent);
  TripwireFamilies t = DeclareTripwire(tripwire);
  a.Shared.StartTime.With({"ravlin-agent"}).Set(1783160103);
  a.Actions.With({"mail_hold", "applied"}).Inc();
  a.ActionsInForce.With({"mail_hold"}).Set(1);
  a.Shared.GovernorDecisions.With({"ravlin-agent", "heavy", "deferred"}).Inc();
  t.Shared.StartTime.With({"ravlin-tripwire"}).Set(1783160104);
  t.Watches.Set(12);
  for (auto [reg, name] :
       {std::pair{&agent, "ravlin_agent.prom"}, std::pair{&tripwire, "ravlin_tripwire.prom"}}) {
    SCOPED_TRACE(name);
    const std::string path = dir.Join(name);
    ASSERT_TRUE(WriteFile(*reg, path).Ok());
    // The path reaches the shell as $0, so it needs no quoting inside the command text.
    RunResult r = RunCommand({}, {"sh", "-c", "promtool check metrics < \"$0\"", path}, {});
    EXPECT_TRUE(r.Err.Ok()) << r.Err.Text();
    // Success alone is not enough: any text promtool prints fails the test.
    EXPECT_EQ(r.Output, "");
  }
}

}  // namespace
}  // namespace ravlin::metrics
