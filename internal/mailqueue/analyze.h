// Folding queued messages into a per-sender summary, and the summary into alerts.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/mailqueue/parse.h"

namespace ravlin::mailqueue {

// The messages of one sender.
struct SenderStat {
  std::string Sender;  // as written in the first of its messages
  int64_t Queued = 0;
  int64_t Frozen = 0;
  int64_t Recipients = 0;  // pending recipients over all its messages
  int64_t OldestMin = 0;
  bool operator==(const SenderStat&) const = default;
};

struct Summary {
  int64_t Total = 0;
  int64_t Frozen = 0;
  std::vector<SenderStat> Senders;  // most messages first; equal counts in listing order
  // Messages of senders that came after MaxSenders others: counted in Total and Frozen only.
  int64_t Untracked = 0;
  bool operator==(const Summary&) const = default;
};

struct Config {
  int64_t PerSenderQueued = 20;  // messages of one sender that trip
  int64_t TotalWarn = 500;       // queue size that trips
  // Sender texts (compared trimmed and lower-cased, against the whole text) that never trip on
  // their own. Entries are expected in lower case.
  std::set<std::string, std::less<>> Exclude;
  // Distinct senders counted one by one; the messages of any further sender count only in the
  // queue's totals, so a listing of any size takes bounded memory.
  size_t MaxSenders = 20000;
};

// The system senders mailnull, root, cpanel, nobody and bounces (""); thresholds 20 and 500.
Config DefaultConfig();

// One alert.
struct Trip {
  std::string Sender;  // empty for the queue-depth trip
  std::string Kind;    // "queue_spam", "frozen_spam" or "queue_depth"
  std::string Severity;
  int64_t Queued = 0;
  int64_t Frozen = 0;
  std::string Message;
  bool operator==(const Trip&) const = default;
};

// Folds messages into sender groups, one at a time, with one hash lookup per message. Senders
// are grouped by their text trimmed and lower-cased (ASCII); all bounces form one group. At most
// `maxSenders` groups are made; later senders count in the totals only.
class SenderFolder {
 public:
  explicit SenderFolder(size_t maxSenders = Config{}.MaxSenders) : max_(maxSenders) {}
  void Add(std::string_view sender, int64_t ageMin, size_t recipients, bool frozen);
  // Largest first; equal counts keep the order in which the senders first appeared.
  Summary Finish();

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  const size_t max_;
  Summary s_;
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;  // key -> group
  std::string key_;      // scratch: the key of the sender being added
  std::string lastRaw_;  // the previous message's sender as written, and its group
  size_t lastIdx_ = 0;
  bool haveLast_ = false;
};

Summary Summarize(const std::vector<Msg>& msgs);

// Summarize(ParseQueue(out)) in one pass over the text, without building the message list:
// memory grows with the number of senders, not of messages.
Summary SummarizeListing(std::string_view out);

// Per-sender trips in the summary's order, then the queue-depth trip.
std::vector<Trip> Detect(const Config& cfg, const Summary& s);

}  // namespace ravlin::mailqueue
