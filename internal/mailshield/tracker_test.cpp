/*
 * Exercises the mail shield's per-account tracker through its public calls and its test-visible
 * helpers: messages go in through Observe as events built by `event`, and what the tracker holds
 * comes back through account(), accountCount() and the encoded state. Rules are checked end to
 * end, with bursts of sends crossing a threshold, and directly through evaluate and baselineDaily
 * with chosen numbers. Further tests pin the edges of the hour and recipient windows, the
 * cooldown, account exclusion, UTC day bucketing, pruning, the bound on accounts, and the state
 * file's exact text, its errors and cancellation.
 */
#include "internal/mailshield/tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/testutil.h"

namespace ravlin::mailshield {
namespace {

// Seconds per UTC day. Unix seconds divided by this give the day numbers that the tracker keys its
// daily counts by.
constexpr int64_t kDay = 86400;
constexpr int64_t kT0 = 1709647651;  // 2024-03-05 14:07:31 UTC

Event event(std::string account, int64_t sec, std::vector<std::string> rcpts = {}) {
  Event e;
  e.Account = std::move(account);
  e.Time = UnixTime{sec, 0};
  e.Recipients = std::move(rcpts);
  return e;
}

// Sends `n` messages one second apart starting at `start`; returns the trips that fired.
std::vector<Trip> send(Tracker& tr, const std::string& account, int64_t start, int n) {
  std::vector<Trip> trips;
  for (int i = 0; i < n; ++i) {
    if (std::optional<Trip> t = tr.Observe(event(account, start + i))) trips.push_back(*t);
  }
  return trips;
}

// With ColdStartTrigger at 1, a first message can still only trip rate. Cold start needs at least
// MinHistoryDays (2) past days, and a fresh account has none. The hour count is 1, so threshold 0
// or 1 fires rate and threshold 2 fires nothing.
TEST(TrackerTest, FirstMessageEverOnlyTripsRateAtThresholdOne) {
  for (int64_t threshold : {0, 1, 2}) {
    SCOPED_TRACE(threshold);
    Config cfg;
    cfg.HourlyThreshold = threshold;
    cfg.ColdStartTrigger = 1;
    Tracker tr(cfg);
    const std::optional<Trip> t = tr.Observe(event("site", kT0));
    EXPECT_EQ(t.has_value(), threshold <= 1);
    if (t) {
      EXPECT_EQ(t->Kind, "rate");
    }
  }
}

// Fifty sends one second apart fall in one hour. The count reaches the default HourlyThreshold of
// 50 only on the last send, and with no past days the baseline stays 0.
TEST(TrackerTest, RateTripsOnTheFiftiethMessageOfTheHour) {
  Tracker tr(DefaultConfig());
  const std::vector<Trip> trips = send(tr, "site", kT0, 50);
  ASSERT_EQ(trips.size(), 1u);
  EXPECT_EQ(trips[0].Kind, "rate");
  EXPECT_EQ(trips[0].Severity, "P1");
  EXPECT_EQ(trips[0].HourCount, 50);
  EXPECT_EQ(trips[0].Message, "outbound rate 50/hr \u2265 threshold 50");
  EXPECT_EQ(trips[0].Account, "site");
  EXPECT_EQ(trips[0].BaselineDaily, 0);
}

TEST(TrackerTest, QuietAccountTripsColdStartOnTheThirtiethMessage) {
  Tracker tr(DefaultConfig());
  // 3, 1 and 2 messages one, two and five days ago: three active days averaging 2.
  send(tr, "quiet", kT0 - 5 * kDay, 2);
  send(tr, "quiet", kT0 - 2 * kDay, 1);
  send(tr, "quiet", kT0 - 1 * kDay, 3);
  // The past days give 6 messages over 3 active days, an average of 2. That is below
  // ColdStartBaselinePerDay (5), and 3 days meets MinHistoryDays (2). Cold start therefore fires
  // when the hour count reaches ColdStartTrigger (30), long before rate's 50.
  const std::vector<Trip> trips = send(tr, "quiet", kT0, 30);
  ASSERT_EQ(trips.size(), 1u);
  EXPECT_EQ(trips[0].Kind, "cold_start");
  EXPECT_EQ(trips[0].Severity, "P1");
  EXPECT_EQ(trips[0].HourCount, 30);
  EXPECT_EQ(trips[0].BaselineDaily, 2);
  EXPECT_EQ(trips[0].Message, "quiet account (avg 2/day) suddenly sent 30 in the last hour");
}

TEST(TrackerTest, UniqueRecipientsTripIsP2) {
  Tracker tr(DefaultConfig());
  std::vector<std::string> rcpts;
  for (int i = 0; i < 100; ++i) rcpts.push_back("r" + std::to_string(i) + "@x");
  // The hour count of 1 is far below rate, so the distinct-recipient rule fires once the 100
  // addresses reach its threshold of 100.
  const std::optional<Trip> t = tr.Observe(event("site", kT0, rcpts));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Kind, "unique_recipients");
  EXPECT_EQ(t->Severity, "P2");
  EXPECT_EQ(t->UniqueRecipients, 100);
  EXPECT_EQ(t->HourCount, 1);
  EXPECT_EQ(t->Message, "100 distinct recipients in the last hour \u2265 100");
}

TEST(TrackerTest, EvaluateAppliesRulesInOrder) {
  Tracker tr(DefaultConfig());
  struct Case {
    const char* name;
    int64_t hour, unique, days;
    double baseline;
    const char* kind;  // nullptr: no trip
  };
  // Each row sits on one side of a rule's edge. Cold start needs at least 2 history days, a
  // baseline strictly below 5 and at least 30 in the hour. Rate and recipients fire at their
  // thresholds. The first and sixth rows show that the earlier rule wins when several match.
  const Case cases[] = {
      {"cold start before rate", 60, 200, 2, 1.0, "cold_start"},
      {"one history day is not enough", 30, 0, 1, 1.0, nullptr},
      {"average exactly at the baseline is not quiet", 30, 0, 3, 5.0, nullptr},
      {"just below the baseline", 30, 0, 3, 4.999, "cold_start"},
      {"below trigger", 29, 0, 3, 0.5, nullptr},
      {"rate before recipients", 50, 100, 0, 0, "rate"},
      {"recipients", 49, 100, 0, 0, "unique_recipients"},
      {"nothing", 49, 99, 7, 10, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Trip> t = tr.evaluate("a", c.hour, c.unique, c.days, c.baseline);
    ASSERT_EQ(t.has_value(), c.kind != nullptr);
    if (t) {
      EXPECT_EQ(t->Kind, c.kind);
      EXPECT_EQ(t->HourCount, c.hour);
      EXPECT_EQ(t->UniqueRecipients, c.unique);
      EXPECT_EQ(t->BaselineDaily, c.baseline);
    }
  }
}

// An entry stays while its time is at least now - 3600. At kT0 + 3600 the first send is exactly
// 3600 seconds old and still counts; one second later it leaves.
TEST(TrackerTest, HourWindowKeepsEntriesExactly3600SecondsOld) {
  Tracker tr(DefaultConfig());
  (void)tr.Observe(event("site", kT0));
  (void)tr.Observe(event("site", kT0 + 3600));
  EXPECT_EQ(tr.account("site")->HourCount, 2);
  (void)tr.Observe(event("site", kT0 + 3601));
  EXPECT_EQ(tr.account("site")->HourCount, 2);  // kT0 dropped, kT0 + 3600 kept
}

TEST(TrackerTest, HourWindowDropsOnlyTheLeadingRun) {
  Tracker tr(DefaultConfig());
  // Entries keep arrival order. When 5000 arrives, the cutoff is 1400 and the list reads 1000,
  // 9000, 500.
  for (int64_t t : {1000, 9000, 500}) (void)tr.Observe(event("site", kT0 + t));
  (void)tr.Observe(event("site", kT0 + 5000));
  // 1000 leaves; 9000 is recent and stops the trim, so 500 stays behind it.
  EXPECT_EQ(tr.account("site")->HourCount, 3);
}

TEST(TrackerTest, RepeatedRecipientCountsOnce) {
  Tracker tr(DefaultConfig());
  // Each of the ten sends adds to the hour count, but the one address is held once in the
  // recipient window.
  for (int i = 0; i < 10; ++i) (void)tr.Observe(event("site", kT0 + i, {"same@x"}));
  EXPECT_EQ(tr.account("site")->HourCount, 10);
  EXPECT_EQ(tr.account("site")->UniqueRecipients, 1);
}

TEST(TrackerTest, RecipientLeavesTheWindowAnHourAfterItWasLastSeen) {
  Tracker tr(DefaultConfig());
  (void)tr.Observe(event("site", kT0, {"a@x", "b@x"}));
  (void)tr.Observe(event("site", kT0 + 1000, {"a@x"}));
  (void)tr.Observe(event("site", kT0 + 3600));
  // At kT0 + 3600 the cutoff is kT0, so b@x, seen at kT0, still counts. a@x's hour runs from its
  // refresh at kT0 + 1000, so it leaves at kT0 + 4601.
  EXPECT_EQ(tr.account("site")->UniqueRecipients, 2);
  (void)tr.Observe(event("site", kT0 + 3601));
  EXPECT_EQ(tr.account("site")->UniqueRecipients, 1);  // b@x left, a@x was refreshed
  (void)tr.Observe(event("site", kT0 + 4600));
  EXPECT_EQ(tr.account("site")->UniqueRecipients, 1);
  (void)tr.Observe(event("site", kT0 + 4601));
  EXPECT_EQ(tr.account("site")->UniqueRecipients, 0);
}

// The recipient window against the rule written out directly: after every message, store each
// recipient with the message's time, then delete every recipient last seen more than an hour
// before it. Times wander back and forth, as a log's clock does around a DST change or a reset.
TEST(TrackerTest, RecipientWindowMatchesTheDirectRule) {
  // The fixed seed replays the same walk on every run.
  std::mt19937_64 rng(42);
  Tracker tr(DefaultConfig());
  std::unordered_map<std::string, int64_t> model;
  int64_t now = kT0;
  for (int i = 0; i < 20000; ++i) {
    const uint64_t r = rng() % 100;
    // The steps split 80% small forward, 15% back by up to ten minutes, and 5% jumps of up to two
    // hours either way, so the recipient window keeps meeting entries that arrive older than the
    // newest.
    if (r < 80) {
      now += static_cast<int64_t>(rng() % 120);
    } else if (r < 95) {
      now -= static_cast<int64_t>(rng() % 600);
    } else {
      now += (rng() % 2 ? 1 : -1) * static_cast<int64_t>(rng() % 7200);
    }
    std::vector<std::string> rcpts;
    const int n = static_cast<int>(rng() % 4);
    // Each message gets up to three recipients drawn from 300 addresses, so repeats are frequent.
    for (int k = 0; k < n; ++k) rcpts.push_back("r" + std::to_string(rng() % 300) + "@x");
    (void)tr.Observe(event("site", now, rcpts));
    for (const std::string& rc : rcpts) model[rc] = now;
    // The model keeps an address while its last sighting is at least now - 3600, the same cutoff
    // the hour window uses.
    std::erase_if(model, [&](const auto& kv) { return kv.second < now - 3600; });
    ASSERT_EQ(tr.account("site")->UniqueRecipients, static_cast<int64_t>(model.size()))
        << "message " << i;
  }
}

// The rate trip at fired starts a 60-minute cooldown that silences even 150 recipients at fired +
// 100. At fired + 3600 the cooldown has ended. Only four messages are then in the hour, so the new
// trip comes from the 150 recipients, and LastAlert moves to that time.
TEST(TrackerTest, CooldownCoversAllKindsUntilItsLastSecond) {
  Tracker tr(DefaultConfig());
  ASSERT_EQ(send(tr, "site", kT0, 50).size(), 1u);  // fires at kT0 + 49
  const int64_t fired = kT0 + 49;
  std::vector<std::string> many;
  for (int i = 0; i < 150; ++i) many.push_back("r" + std::to_string(i) + "@x");
  EXPECT_FALSE(tr.Observe(event("site", fired + 100, many)).has_value());
  EXPECT_FALSE(tr.Observe(event("site", fired + 3599)).has_value());
  const std::optional<Trip> again = tr.Observe(event("site", fired + 3600, many));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(tr.account("site")->LastAlert, fired + 3600);
}

TEST(TrackerTest, ExcludedAndEmptyAccountsAreNotRecorded) {
  Config cfg;
  // With a threshold of 1, every recorded message trips, so Observe's result shows whether the
  // event was recorded at all.
  cfg.HourlyThreshold = 1;
  Tracker tr(cfg);
  for (const char* name :
       {"root", "ROOT", "Mailman", "mailnull", "cpanel", "nobody", "", "  \t", " root "}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(tr.Observe(event(name, kT0)).has_value());
  }
  EXPECT_EQ(tr.accountCount(), 0u);
  EXPECT_TRUE(tr.Observe(event(" Site ", kT0)).has_value());
  EXPECT_TRUE(tr.account("Site").has_value());  // trimmed, case kept
  EXPECT_FALSE(tr.account("site").has_value());
  EXPECT_TRUE(tr.Observe(event("rooted", kT0)).has_value());
}

TEST(TrackerTest, DaysAreUTCDayNumbers) {
  // A process time zone far from UTC shows that local time plays no part. midnight - 1 lands on
  // day 19786, and both later sends land on 19787.
  testutil::ScopedTZ tz("Pacific/Chatham");
  Tracker tr(DefaultConfig());
  const int64_t midnight = 19787 * kDay;  // 2024-03-05 00:00:00 UTC
  (void)tr.Observe(event("site", midnight - 1));
  (void)tr.Observe(event("site", midnight));
  (void)tr.Observe(event("site", midnight + kDay - 1));
  EXPECT_EQ(tr.account("site")->Days, (DayCounts{{19786, 1}, {19787, 2}}));
}

TEST(TrackerTest, DaysOlderThanEightDaysArePruned) {
  Tracker tr(DefaultConfig());
  const int64_t today = kT0 / kDay;
  // Each send keeps only days from its own day minus 8 on. The day-1 send drops the day-10 entry,
  // and the send at kT0 drops day 9 while day 8 stays.
  for (int64_t back : {10, 9, 8, 1}) (void)tr.Observe(event("site", kT0 - back * kDay));
  (void)tr.Observe(event("site", kT0));
  EXPECT_EQ(tr.account("site")->Days, (DayCounts{{today - 8, 1}, {today - 1, 1}, {today, 1}}));
}

TEST(TrackerTest, EventWithoutTimeUsesTheClock) {
  Tracker tr(DefaultConfig(), [] { return FromUnix(UnixTime{kT0, 0}); });
  Event e = event("site", 0);
  // kZeroTime marks an event without a time, so the injected clock stamps it at kT0 and it lands
  // on kT0's day.
  e.Time = kZeroTime;
  (void)tr.Observe(e);
  EXPECT_EQ(tr.account("site")->Days, (DayCounts{{kT0 / kDay, 1}}));
}

TEST(TrackerTest, BaselineUsesTheSevenNewestPastActiveDays) {
  struct Case {
    const char* name;
    DayCounts days;
    int64_t historyDays;
    double average;
  };
  const int64_t today = 100;
  // The eighth day back lies outside the seven newest past days, so its 1000 messages do not lift
  // the average. Entries holding a zero count still count as active days, which gives 1 over 3
  // days.
  const Case cases[] = {
      {"no history", {}, 0, 0},
      {"today never counts", {{today, 40}}, 0, 0},
      {"documented example", {{today - 1, 3}, {today - 2, 1}, {today - 5, 2}, {today, 9}}, 3, 2},
      {"busy eighth day ignored",
       {{today - 8, 1000},
        {today - 7, 1},
        {today - 6, 1},
        {today - 5, 1},
        {today - 4, 1},
        {today - 3, 1},
        {today - 2, 1},
        {today - 1, 1}},
       7,
       1},
      {"one third", {{today - 1, 1}, {today - 2, 0}, {today - 3, 0}}, 3, 1.0 / 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Baseline b = baselineDaily(c.days, today);
    EXPECT_EQ(b.HistoryDays, c.historyDays);
    EXPECT_EQ(b.Average, c.average);
  }
}

TEST(TrackerTest, TrimFloatIsShortestPlainText) {
  struct Case {
    double x;
    std::string text;
  };
  // Negative zero keeps its sign, 1e-7 is written without an exponent, and the smallest subnormal
  // needs 323 zeros after the point before its one digit.
  const Case cases[] = {
      {4.0, "4"},
      {2.5, "2.5"},
      {1.0 / 3, "0.3333333333333333"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {9223372036854775808.0, "9223372036854776000"},  // shortest digits, zero-padded
      {1.5e300, "15" + std::string(299, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trimFloat(c.x), c.text);
  }
}

TEST(TrackerTest, SaveWritesCompactSortedStateAndLoadRestoresIt) {
  testutil::TempDir dir;
  const std::string path = dir.Join("state.json");
  Tracker tr(DefaultConfig());
  send(tr, "site", kT0 - kDay, 2);
  send(tr, "b@x", kT0, 50);  // trips at kT0 + 49
  ASSERT_TRUE(tr.Save(path).Ok());
  // The text has no whitespace, accounts sorted by name, and last_alert 0 for the account that
  // never tripped. All 50 of b@x's sends fall on day kT0 / kDay, and its trip at kT0 + 49 becomes
  // its last_alert.
  const std::string expected =
      "{\"b@x\":{\"days\":{\"19787\":50},\"last_alert\":" + std::to_string(kT0 + 49) +
      "},\"site\":{\"days\":{\"19786\":2},\"last_alert\":0}}";
  EXPECT_EQ(testutil::ReadFileOpt(path), expected);

  Tracker back(DefaultConfig());
  ASSERT_TRUE(back.Load(path).Ok());
  ASSERT_TRUE(back.account("b@x").has_value());
  EXPECT_EQ(back.account("b@x")->Days, tr.account("b@x")->Days);
  EXPECT_EQ(back.account("b@x")->LastAlert, kT0 + 49);
  EXPECT_EQ(back.account("b@x")->HourCount, 0);
  EXPECT_EQ(back.account("site")->Days, tr.account("site")->Days);
  // Re-encoding the loaded state gives back the same bytes. The 60 sends from kT0 + 60 all fall
  // inside the cooldown that runs until kT0 + 3649.
  EXPECT_EQ(back.encodeState(), expected);
  // The cooldown survives the restart.
  EXPECT_TRUE(send(back, "b@x", kT0 + 60, 60).empty());
}

TEST(TrackerTest, DayNamesSortAsText) {
  Tracker tr(DefaultConfig());
  // Day keys sort as text: "-1", "10", "9" by character, not by number.
  ASSERT_TRUE(tr.decodeState(R"({"a":{"days":{"9":1,"10":2,"-1":3}}})").Ok());
  EXPECT_EQ(tr.encodeState(), R"({"a":{"days":{"-1":3,"10":2,"9":1},"last_alert":0}})");
}

TEST(TrackerTest, LoadMissingFileIsEmptyAndNoError) {
  testutil::TempDir dir;
  Tracker tr(DefaultConfig());
  EXPECT_TRUE(tr.Load(dir.Join("none.json")).Ok());
  EXPECT_EQ(tr.accountCount(), 0u);
}

// An account is kept while any rule can still look at it: a message in the last hour, a day in
// the nine the baseline reads, or a cooldown running.
TEST(TrackerTest, PruneDropsOnlyAccountsNoRuleLooksAtAnyMore) {
  Tracker tr(DefaultConfig());
  (void)tr.Observe(event("old", kT0 - 9 * kDay));
  (void)tr.Observe(event("eightdays", kT0 - 8 * kDay));
  send(tr, "alerted", kT0 - 9 * kDay, 50);  // tripped then: its cooldown is long over
  (void)tr.Observe(event("now", kT0));
  // Before any pruning, events have been seen, so the latest event's time, kT0, is used instead of
  // 0. "old" and "alerted" were last active nine days back, and alerted's 60-minute cooldown is
  // long over, so both go. "eightdays" is still within the nine days the baseline reads.
  EXPECT_EQ(tr.Prune(0), 2u);
  EXPECT_FALSE(tr.account("old").has_value());
  EXPECT_FALSE(tr.account("alerted").has_value());
  EXPECT_TRUE(tr.account("eightdays").has_value());

  Config cfg;
  // A 30-day cooldown started nine days back is still running at kT0, so nothing is dropped.
  cfg.CooldownMinutes = 60 * 24 * 30;
  Tracker cooling(cfg);
  send(cooling, "alerted", kT0 - 9 * kDay, 50);
  (void)cooling.Observe(event("now", kT0));
  EXPECT_EQ(cooling.Prune(0), 0u);
}

// A tenant sending under ever new names (mailboxes it creates) stays within MaxAccounts, and
// the accounts with history survive it: the cold-start rule still sees their baseline.
TEST(TrackerTest, CyclingNamesStaysBoundedAndKeepsEstablishedAccounts) {
  Config cfg;
  cfg.MaxAccounts = 1000;
  Tracker tr(cfg);
  // Fifty accounts each get one message on each of the three past days, which gives them the
  // history the new names lack.
  for (int day = 3; day >= 1; --day) {
    for (int a = 0; a < 50; ++a) (void)tr.Observe(event("site" + std::to_string(a), kT0 - day * kDay));
  }
  for (int i = 0; i < 100000; ++i) {
    (void)tr.Observe(event("box" + std::to_string(i) + "@tenant.example", kT0 + i / 100));
    ASSERT_LE(tr.accountCount(), 1000u);
  }
  for (int a = 0; a < 50; ++a) {
    ASSERT_TRUE(tr.account("site" + std::to_string(a)).has_value()) << a;
  }
  // site7 has 3 history days averaging 1, so 30 sends within the hour trip cold start.
  const std::vector<Trip> trips = send(tr, "site7", kT0 + 2000, 30);
  ASSERT_EQ(trips.size(), 1u);
  EXPECT_EQ(trips[0].Kind, "cold_start");
  // The state file stays under about 120 bytes per account kept.
  EXPECT_LT(tr.encodeState().size(), 1000u * 120);
}

TEST(TrackerTest, StopDuringLoadLoadsNothing) {
  std::string text = "{";
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) text += ",";
    text += "\"a" + std::to_string(i) + "\":{\"days\":{\"1\":1},\"last_alert\":0}";
  }
  text += "}";
  std::stop_source stop;
  // The stop is requested before decoding starts. The first decode therefore returns ErrCancelled
  // and loads nothing, and the same text without a token loads all 20000 accounts.
  stop.request_stop();
  Tracker tr(DefaultConfig());
  EXPECT_TRUE(tr.decodeState(text, stop.get_token()).Is(ErrCancelled));
  EXPECT_EQ(tr.accountCount(), 0u);
  EXPECT_TRUE(tr.decodeState(text).Ok());
  EXPECT_EQ(tr.accountCount(), 20000u);
}

TEST(TrackerTest, DecodeState) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    size_t accounts;
  };
  // A file is accepted or rejected whole. One bad day name after a valid "ok" account still leaves
  // zero accounts. Null for the file, an account or a member reads as empty. Both counts and day
  // names must be integers that fit in int64.
  const Case cases[] = {
      {"empty object", "{}", true, 0},
      {"null", "null", true, 0},
      {"two accounts", R"({"a":{"days":{"1":2},"last_alert":5},"b":{}})", true, 2},
      {"null members", R"({"a":{"days":null,"last_alert":null},"b":null})", true, 2},
      {"unknown members ignored", R"({"a":{"days":{},"x":[1],"last_alert":0}})", true, 1},
      {"signed day names", R"({"a":{"days":{"+5":1,"-5":1}}})", true, 1},
      {"day name not an integer", R"({"ok":{},"a":{"days":{"x1":2}}})", false, 0},
      {"day name with fraction", R"({"a":{"days":{"1.5":2}}})", false, 0},
      {"day name with space", R"({"a":{"days":{" 1":2}}})", false, 0},
      {"day name out of range", R"({"a":{"days":{"9223372036854775808":2}}})", false, 0},
      {"fractional count", R"({"a":{"days":{"1":2.0}}})", false, 0},
      {"count too large", R"({"a":{"days":{"1":9223372036854775808}}})", false, 0},
      {"string count", R"({"a":{"days":{"1":"2"}}})", false, 0},
      {"days not an object", R"({"a":{"days":[1]}})", false, 0},
      {"last_alert not an integer", R"({"a":{"last_alert":"now"}})", false, 0},
      {"account not an object", R"({"a":3})", false, 0},
      {"not an object", "[1,2]", false, 0},
      {"truncated", R"({"a":{"days":{"1":2})", false, 0},
      {"empty file", "", false, 0},
      {"binary", "\x01\xff{", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tracker tr(DefaultConfig());
    EXPECT_EQ(tr.decodeState(c.text).Ok(), c.ok);
    EXPECT_EQ(tr.accountCount(), c.accounts);
  }
}

TEST(TrackerTest, LoadReplacesAnAccountInMemory) {
  Tracker tr(DefaultConfig());
  send(tr, "site", kT0, 10);
  // The decoded account replaces site wholesale: its ten sends today and their hour window are
  // gone.
  ASSERT_TRUE(tr.decodeState(R"({"site":{"days":{"5":1},"last_alert":7}})").Ok());
  EXPECT_EQ(tr.account("site")->Days, (DayCounts{{5, 1}}));
  EXPECT_EQ(tr.account("site")->LastAlert, 7);
  EXPECT_EQ(tr.account("site")->HourCount, 0);
}

TEST(TrackerTest, ExtremeSettingsAndStateDoNotOverflow) {
  Config cfg;
  // The largest cooldown, day count and last_alert values are all handled. The loaded account is
  // still cooling for a send at a negative time, and that send lands on another day, so day 0's
  // count stays as read. The fresh account trips once and is still cooling 100000000 seconds
  // later.
  cfg.CooldownMinutes = std::numeric_limits<int64_t>::max();
  Tracker tr(cfg);
  ASSERT_TRUE(tr.decodeState(R"({"s":{"days":{"0":9223372036854775807},)"
                             R"("last_alert":9223372036854775807}})")
                  .Ok());
  EXPECT_TRUE(send(tr, "s", -3000000000, 60).empty());  // far before the alert: still cooling
  EXPECT_EQ(tr.account("s")->Days.at(0), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(send(tr, "fresh", kT0, 50).size(), 1u);
  EXPECT_TRUE(send(tr, "fresh", kT0 + 100000000, 50).empty());
}

}  // namespace
}  // namespace ravlin::mailshield
