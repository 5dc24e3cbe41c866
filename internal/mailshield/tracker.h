// Per-account sending history: an hour window of messages and distinct recipients, messages per
// UTC day, and the three rules (cold start, rate, distinct recipients) with a cooldown.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/mailshield/parse.h"
#include "internal/mailshield/window.h"

namespace ravlin::mailshield {

// The mail shield's settings. Values are used as given, without clamping.
struct Config {
  int64_t HourlyThreshold = 50;
  double ColdStartBaselinePerDay = 5.0;
  int64_t ColdStartTrigger = 30;
  int64_t UniqueRcptThreshold = 100;
  int64_t MinHistoryDays = 2;
  int64_t HoldSeconds = 300;  // for the module's hold request; the tracker does not use it
  int64_t CooldownMinutes = 60;
  // At most this many accounts are kept (in memory and in the state file); beyond it, those
  // with the least history go first. Accounts idle past every rule's look-back go anyway.
  size_t MaxAccounts = 20000;
  // Lower-case account names that are never tracked.
  std::set<std::string, std::less<>> Exclude{"mailnull", "root", "cpanel", "nobody", "mailman", ""};
};
Config DefaultConfig();

// A rule that fired for an account.
struct Trip {
  std::string Account;
  std::string Kind;      // "cold_start", "rate" or "unique_recipients"
  std::string Severity;  // "P1" or "P2"
  int64_t HourCount = 0;
  double BaselineDaily = 0;
  int64_t UniqueRecipients = 0;
  std::string Message;
  int64_t At = 0;             // Unix seconds of the message that fired
  int64_t PreviousAlert = 0;  // the account's last alert before this trip started its cooldown
};

// Messages per UTC day number (Unix seconds / 86400, truncated).
using DayCounts = std::map<int64_t, int64_t>;
// The same, as the tracker keeps it: at most nine pairs, ascending by day.
using DayCount = std::pair<int64_t, int64_t>;

struct Baseline {
  int64_t HistoryDays = 0;  // active past days counted, at most 7
  double Average = 0;       // messages per active past day; 0 without history
};
// The newest seven days before `today` that have entries; today never counts. `days` ascending.
Baseline baselineDaily(std::span<const DayCount> days, int64_t today);
Baseline baselineDaily(const DayCounts& days, int64_t today);

// The shortest decimal text that reads back as exactly `x`, without exponent or trailing zeros
// (4 gives "4", 2.5 "2.5", 1e21 "1000000000000000000000").
std::string trimFloat(double x);

// Owned by the mail shield's one task: no lock, not thread-safe.
class Tracker {
 public:
  // `now` stamps events that carry no time; the system clock when empty.
  explicit Tracker(Config cfg, Clock now = nullptr);
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Records one message and returns the trip when a rule is crossed outside the account's
  // cooldown. Events without an account, or from an excluded account, are not recorded.
  std::optional<Trip> Observe(const Event& ev);

  // Takes back the cooldown that `trip` started (its hold failed and will be asked for again),
  // unless a later trip has started another.
  void RestoreCooldown(const Trip& trip);

  // The three rules in order, without the cooldown.
  std::optional<Trip> evaluate(std::string_view account, int64_t hourCount,
                               int64_t uniqueRecipients, int64_t historyDays,
                               double baseline) const;

  // Drops the accounts whose every record lies beyond what any rule looks back on: no message
  // in the last hour, none in the nine days the baseline reads, and no cooldown running. The
  // time is the latest event's, or `now` before any event. Returns how many went.
  size_t Prune(int64_t now);

  // The state file: daily history and last alert of every account, written atomically.
  Error Save(const std::string& path) const;
  // A missing file changes nothing and is no error; an unreadable or malformed one is an error
  // and loads no account. Loaded accounts replace those in memory, with empty hour windows.
  // A stop request ends the load at once with ErrCancelled, loading nothing. Linear in the
  // file's size.
  Error Load(const std::string& path, std::stop_token stop = {});

  // The state file's bytes, and reading them back (Save and Load without the file).
  std::string encodeState() const;
  Error decodeState(std::string_view text, std::stop_token stop = {});

  // What the tracker holds for one account, for tests and diagnostics.
  struct AccountView {
    int64_t HourCount = 0;
    int64_t UniqueRecipients = 0;
    DayCounts Days;
    int64_t LastAlert = 0;
  };
  std::optional<AccountView> account(std::string_view name) const;
  size_t accountCount() const { return accounts_.size(); }

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return hashText(s); }
  };
  template <class V>
  using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

  // The send times of the last hour, in log order: a vector read from `head`, so an account
  // that sends nothing costs no allocation (a tracker may hold many thousands).
  struct HourList {
    std::vector<int64_t> times;
    size_t head = 0;
    size_t size() const { return times.size() - head; }
    void push(int64_t t) { times.push_back(t); }
    void dropBefore(int64_t cutoff);
  };

  struct acctState {
    HourList hourEvents;
    RecipientWindow recipients;
    std::vector<DayCount> days;  // ascending by day
    int64_t lastAlert = 0;
  };

  using AccountEntry = StringMap<acctState>::value_type;
  // A flat index over accounts_ for the lookup every message makes: one probe into an array of
  // hashes instead of a bucket, the node before the one wanted and that node. Power-of-two size,
  // linear probing, at most half full; rebuilt whenever accounts leave or are loaded.
  struct IndexSlot {
    uint64_t hash = 0;
    AccountEntry* entry = nullptr;  // null: empty
  };
  AccountEntry* find(std::string_view name, uint64_t hash) const;
  void index(AccountEntry* entry, uint64_t hash);
  void reindex();

  bool coolingDown(const acctState& st, int64_t now) const;
  // Makes room for one more account at `now`: prunes, then, still at MaxAccounts, drops the
  // accounts with the least history until one in eight is free.
  void makeRoom(int64_t now);

  // Fixed after construction.
  const Config cfg_;
  const Clock now_;
  size_t longestExclude_ = 0;
  uint64_t excludeLengths_ = 0;  // bit n: an excluded name of n bytes (n < 64)

  StringMap<acctState> accounts_;
  std::vector<IndexSlot> index_;
  int64_t latest_ = 0;  // the latest event time seen, for pruning by the log's own clock
};

}  // namespace ravlin::mailshield
