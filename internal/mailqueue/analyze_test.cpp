#include "internal/mailqueue/analyze.h"

#include <gtest/gtest.h>

#include <random>

#include "internal/base/files.h"
#include "internal/base/testutil.h"
#include "internal/mailqueue/testutil.h"

namespace ravlin::mailqueue {
namespace {

std::string sample() {
  Result<std::string> text = ReadFile(testutil::FixturesDir() + "/exim/queue-sample.txt");
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(AnalyzeTest, SummarizesRealListing) {
  const Summary s = Summarize(ParseQueue(sample()));
  EXPECT_EQ(s.Total, 42);
  EXPECT_EQ(s.Frozen, 10);
  ASSERT_EQ(s.Senders.size(), 9u);
  for (size_t i = 1; i < s.Senders.size(); ++i) {
    EXPECT_GE(s.Senders[i - 1].Queued, s.Senders[i].Queued);
  }
  // The sender whose mail was frozen: 8 messages, all frozen, 11 pending recipients.
  auto it = std::find_if(s.Senders.begin(), s.Senders.end(),
                         [](const SenderStat& st) { return st.Sender == "site5@vm"; });
  ASSERT_NE(it, s.Senders.end());
  EXPECT_EQ(
      *it,
      (SenderStat{
          .Sender = "site5@vm", .Queued = 8, .Frozen = 8, .Recipients = 11, .OldestMin = 7 * 60}));
  auto bounces = std::find_if(s.Senders.begin(), s.Senders.end(),
                              [](const SenderStat& st) { return st.Sender.empty(); });
  ASSERT_NE(bounces, s.Senders.end());
  EXPECT_EQ(bounces->Queued, 4);
  EXPECT_EQ(bounces->Frozen, 2);

  EXPECT_TRUE(Detect(DefaultConfig(), s).empty());
}

TEST(AnalyzeTest, GroupsSendersByTrimmedLowerCaseText) {
  const std::string listing =
      "1m 1K 1a-1 <Spam@Example.COM>\n  r1@y\n  r2@y\n\n"
      "9h 1K 1a-2 <other@x>\n  r@y\n\n"
      "3h 1K 1a-3 < spam@example.com >\n  r3@y\n\n"
      "2d 1K 1a-4 <SPAM@EXAMPLE.COM> *** frozen ***\n\n"
      "0m 1K 1a-5 <>\n  r@y\n";
  const Summary s = Summarize(ParseQueue(listing));
  EXPECT_EQ(s.Total, 5);
  EXPECT_EQ(s.Frozen, 1);
  ASSERT_EQ(s.Senders.size(), 3u);
  EXPECT_EQ(s.Senders[0], (SenderStat{.Sender = "Spam@Example.COM",
                                      .Queued = 3,
                                      .Frozen = 1,
                                      .Recipients = 3,
                                      .OldestMin = 2 * 1440}));
  // Equal counts keep the order in which the senders first appeared.
  EXPECT_EQ(s.Senders[1].Sender, "other@x");
  EXPECT_EQ(s.Senders[1].OldestMin, 9 * 60);
  EXPECT_EQ(s.Senders[2].Sender, "");
}

TEST(AnalyzeTest, EmptyListing) {
  const Summary s = Summarize(ParseQueue(""));
  EXPECT_EQ(s, Summary{});
  EXPECT_TRUE(Detect(DefaultConfig(), s).empty());
  Config warnAlways = DefaultConfig();
  warnAlways.TotalWarn = 0;
  const std::vector<Trip> trips = Detect(warnAlways, s);
  ASSERT_EQ(trips.size(), 1u);
  EXPECT_EQ(trips[0].Message, "mail queue depth 0 (0 frozen)");
}

TEST(AnalyzeTest, DetectPerSender) {
  struct Case {
    const char* name;
    std::string listing;
    std::vector<Trip> want;
  };
  const std::string dash = "\u2014";
  const Case cases[] = {
      {"half frozen is frozen_spam",
       Listing("bad@x.example", 20, 10),
       {{"bad@x.example", "frozen_spam", "P1", 20, 10,
         "20 messages queued from bad@x.example (10 frozen) " + dash +
             " likely a compromised sender"}}},
      {"fewer than half frozen is queue_spam",
       Listing("bad@x.example", 20, 9),
       {{"bad@x.example", "queue_spam", "P2", 20, 9,
         "20 messages queued from bad@x.example (9 frozen) " + dash +
             " likely a compromised sender"}}},
      {"one below the threshold", Listing("bad@x.example", 19, 19), {}},
      {"all frozen",
       Listing("bad@x.example", 21, 21),
       {{"bad@x.example", "frozen_spam", "P1", 21, 21,
         "21 messages queued from bad@x.example (21 frozen) " + dash +
             " likely a compromised sender"}}},
      {"root is excluded", Listing("root", 30), {}},
      {"ROOT is excluded", Listing("ROOT", 30), {}},
      {"Cpanel is excluded", Listing("Cpanel", 30), {}},
      {"padded nobody is excluded", Listing(" nobody ", 30), {}},
      {"mailnull is excluded", Listing("mailnull", 30), {}},
      {"bounces are excluded", Listing("", 30, 30), {}},
      {"a root address is not excluded",
       Listing("root@host.example", 20),
       {{"root@host.example", "queue_spam", "P2", 20, 0,
         "20 messages queued from root@host.example (0 frozen) " + dash +
             " likely a compromised sender"}}},
      {"mailman is not excluded",
       Listing("mailman", 20),
       {{"mailman", "queue_spam", "P2", 20, 0,
         "20 messages queued from mailman (0 frozen) " + dash + " likely a compromised sender"}}},
      {"several senders in summary order",
       Listing("a@x", 20) + Listing("b@x", 25, 20),
       {{"b@x", "frozen_spam", "P1", 25, 20,
         "25 messages queued from b@x (20 frozen) " + dash + " likely a compromised sender"},
        {"a@x", "queue_spam", "P2", 20, 0,
         "20 messages queued from a@x (0 frozen) " + dash + " likely a compromised sender"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Detect(DefaultConfig(), Summarize(ParseQueue(c.listing))), c.want);
  }
}

TEST(AnalyzeTest, DetectQueueDepthAtThreshold) {
  struct Case {
    int messages;
    bool trips;
  };
  for (const Case c : {Case{499, false}, Case{500, true}, Case{501, true}}) {
    SCOPED_TRACE(c.messages);
    // Many small senders and bounces, none of them over the per-sender threshold.
    std::string listing;
    for (int i = 0; i < c.messages; ++i) {
      const std::string sender = i % 5 == 0 ? "" : "user" + std::to_string(i % 40) + "@x";
      listing += Listing(sender, 1, i % 3 == 0 ? 1 : 0);
    }
    const Summary s = Summarize(ParseQueue(listing));
    const int64_t frozen = (c.messages + 2) / 3;
    ASSERT_EQ(s.Frozen, frozen);
    const std::vector<Trip> trips = Detect(DefaultConfig(), s);
    if (!c.trips) {
      EXPECT_TRUE(trips.empty());
      continue;
    }
    ASSERT_EQ(trips.size(), 1u);
    EXPECT_EQ(trips[0], (Trip{"", "queue_depth", "P2", c.messages, frozen,
                              "mail queue depth " + std::to_string(c.messages) + " (" +
                                  std::to_string(frozen) + " frozen)"}));
  }
}

TEST(AnalyzeTest, DepthTripComesAfterSenderTrips) {
  Config cfg = DefaultConfig();
  cfg.PerSenderQueued = 3;
  cfg.TotalWarn = 4;
  const std::vector<Trip> trips =
      Detect(cfg, Summarize(ParseQueue(Listing("a@x", 3) + Listing("b@x", 1))));
  ASSERT_EQ(trips.size(), 2u);
  EXPECT_EQ(trips[0].Kind, "queue_spam");
  EXPECT_EQ(trips[1].Kind, "queue_depth");
  EXPECT_EQ(trips[1].Queued, 4);
}

TEST(AnalyzeTest, NegativeCountsInMessagesKeepTheirSign) {
  Summary s;
  s.Total = -3;
  s.Frozen = -1;
  Config cfg = DefaultConfig();
  cfg.TotalWarn = -5;
  const std::vector<Trip> trips = Detect(cfg, s);
  ASSERT_EQ(trips.size(), 1u);
  EXPECT_EQ(trips[0].Message, "mail queue depth -3 (-1 frozen)");
}

TEST(AnalyzeTest, SummarizeListingEqualsSummarizeOfParseQueue) {
  // Real and generated listings with the shapes of an outbreak: ages in every unit, sizes with
  // and without suffix, frozen markers, delivered recipients, bounces, case variants.
  std::mt19937 rng(7);
  std::string generated;
  const char* senders[] = {"a@x", "A@X", " a@x", "b@y", "", "root", "c@z"};
  const char* ages[] = {"45s", "12m", "3h", "2d"};
  const char* sizes[] = {"725", "2.9K", "15K", "1.2M"};
  for (int i = 0; i < 3000; ++i) {
    generated += std::string(ages[rng() % 4]) + " " + sizes[rng() % 4] + " 1x" + std::to_string(i) +
                 "-0001Bk-2W <" + senders[rng() % 7] + ">";
    if (rng() % 4 == 0) generated += " *** frozen ***";
    generated += "\n";
    for (int r = static_cast<int>(rng() % 4); r > 0; --r) {
      generated += (rng() % 3 == 0 ? "        D done@y\n" : "          rcpt@y\n");
    }
    if (rng() % 5 != 0) generated += "\n";
  }
  for (const std::string& text : {sample(), generated, std::string("garbage\n\n@\n")}) {
    EXPECT_EQ(SummarizeListing(text), Summarize(ParseQueue(text)));
  }
}

// Beyond MaxSenders distinct senders, further senders count in the totals only: memory stays
// bounded, and the queue's depth is still counted in full and alerted on.
TEST(AnalyzeTest, SendersBeyondTheCapCountInTheTotalsOnly) {
  SenderFolder f(3);
  for (int i = 0; i < 10; ++i) {
    for (int k = 0; k <= i; ++k) f.Add("s" + std::to_string(i) + "@x", 5, 1, k % 2 == 0);
  }
  f.Add("S0@X", 5, 1, false);  // a known group still counts
  const Summary s = f.Finish();
  EXPECT_EQ(s.Total, 56);
  EXPECT_EQ(s.Senders.size(), 3u);
  EXPECT_EQ(s.Senders[0].Sender, "s2@x");
  EXPECT_EQ(s.Senders[2].Queued, 2);  // s0@x and S0@X
  EXPECT_EQ(s.Untracked, 56 - 1 - 2 - 3 - 1);
  Config cfg = DefaultConfig();
  cfg.TotalWarn = 50;
  const std::vector<Trip> trips = Detect(cfg, s);
  ASSERT_EQ(trips.size(), 1u);
  EXPECT_EQ(trips[0].Kind, "queue_depth");
  EXPECT_EQ(trips[0].Queued, 56);
}

}  // namespace
}  // namespace ravlin::mailqueue
