#include "internal/mailshield/tracker.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <chrono>
#include <cmath>
#include <limits>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/saturate.h"
#include "internal/base/text.h"

namespace ravlin::mailshield {

namespace {

constexpr int64_t kWindow = 3600;
constexpr int64_t kDay = 86400;
constexpr int64_t kKeepDays = 8;  // today and the 8 days before it
constexpr size_t kBaselineDays = 7;
// A state file holds about a hundred bytes per account and at most MaxAccounts of them; a file
// from before that bound may hold more, and still loads.
constexpr size_t kMaxStateBytes = size_t{256} << 20;

// now - then >= span, for any values (state files may hold anything).
bool elapsedAtLeast(int64_t now, int64_t then, int64_t span) {
  int64_t d = 0;
  // On overflow `now` is far after `then` when `then` is negative, far before it otherwise.
  if (__builtin_sub_overflow(now, then, &d)) return then < 0;
  return d >= span;
}

// A day-number member name: optional sign and decimal digits, in range.
std::optional<int64_t> dayKey(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  }
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Config DefaultConfig() { return Config{}; }

Baseline baselineDaily(std::span<const DayCount> days, int64_t today) {
  Baseline b;
  long double total = 0;  // 64-bit mantissa: a sum of int64 counts neither wraps nor rounds early
  auto it = std::lower_bound(days.begin(), days.end(), today,
                             [](const DayCount& d, int64_t t) { return d.first < t; });
  for (; it != days.begin() && b.HistoryDays < static_cast<int64_t>(kBaselineDays);) {
    --it;
    total += it->second;
    ++b.HistoryDays;
  }
  if (b.HistoryDays > 0)
    b.Average = static_cast<double>(total) / static_cast<double>(b.HistoryDays);
  return b;
}

Baseline baselineDaily(const DayCounts& days, int64_t today) {
  const std::vector<DayCount> flat(days.begin(), days.end());
  return baselineDaily(std::span<const DayCount>(flat), today);
}

std::string trimFloat(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));  // [-]d[.ddd]e[+-]xx
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  const int point = exp + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

Tracker::Tracker(Config cfg, Clock now)
    : cfg_(std::move(cfg)), now_(OrSystemClock(std::move(now))) {
  for (const std::string& name : cfg_.Exclude) {
    longestExclude_ = std::max(longestExclude_, name.size());
    if (name.size() < 64) excludeLengths_ |= uint64_t{1} << name.size();
  }
}

std::optional<Trip> Tracker::evaluate(std::string_view account, int64_t hourCount,
                                      int64_t uniqueRecipients, int64_t historyDays,
                                      double baseline) const {
  Trip t;
  if (historyDays >= cfg_.MinHistoryDays && baseline < cfg_.ColdStartBaselinePerDay &&
      hourCount >= cfg_.ColdStartTrigger) {
    t.Kind = "cold_start";
    t.Severity = "P1";
    t.Message = "quiet account (avg " + trimFloat(baseline) + "/day) suddenly sent " +
                std::to_string(hourCount) + " in the last hour";
  } else if (hourCount >= cfg_.HourlyThreshold) {
    t.Kind = "rate";
    t.Severity = "P1";
    t.Message = "outbound rate " + std::to_string(hourCount) + "/hr \u2265 threshold " +
                std::to_string(cfg_.HourlyThreshold);
  } else if (uniqueRecipients >= cfg_.UniqueRcptThreshold) {
    t.Kind = "unique_recipients";
    t.Severity = "P2";
    t.Message = std::to_string(uniqueRecipients) + " distinct recipients in the last hour \u2265 " +
                std::to_string(cfg_.UniqueRcptThreshold);
  } else {
    return std::nullopt;
  }
  t.Account = std::string(account);
  t.HourCount = hourCount;
  t.BaselineDaily = baseline;
  t.UniqueRecipients = uniqueRecipients;
  return t;
}

std::optional<Trip> Tracker::Observe(const Event& ev) {
  const std::string_view account = TrimASCIISpace(ev.Account);
  if (account.empty()) return std::nullopt;
  // Only a name as long as an excluded one can be one.
  const bool maybeExcluded = account.size() < 64 ? (excludeLengths_ >> account.size() & 1) != 0
                                                 : account.size() <= longestExclude_;
  if (maybeExcluded) {
    // Lower-cased on the stack: this runs for every message, and most names are short.
    char buf[64];
    if (account.size() <= sizeof buf) {
      for (size_t i = 0; i < account.size(); ++i) {
        const char c = account[i];
        buf[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      }
      if (cfg_.Exclude.contains(std::string_view(buf, account.size()))) return std::nullopt;
    } else if (cfg_.Exclude.contains(LowerASCII(account))) {
      return std::nullopt;
    }
  }
  const int64_t now = ev.HasTime() ? ev.Time.Sec : ToUnix(now_()).Sec;

  latest_ = std::max(latest_, now);
  const uint64_t hash = hashText(account);
  AccountEntry* entry = find(account, hash);
  if (entry == nullptr) {
    if (accounts_.size() >= std::max<size_t>(cfg_.MaxAccounts, 1)) makeRoom(now);
    entry = &*accounts_.emplace(std::string(account), acctState{}).first;
    index(entry, hash);
  }
  acctState& st = entry->second;

  // The hour list is trimmed only at its front: it is in log order, and an entry left behind an
  // out-of-order one waits until it reaches the front.
  st.hourEvents.push(now);
  st.hourEvents.dropBefore(now - kWindow);

  for (const std::string& r : ev.Recipients) st.recipients.See(r, now);
  st.recipients.ExpireBefore(now - kWindow);

  const int64_t today = now / kDay;
  std::vector<DayCount>& days = st.days;
  auto day = std::lower_bound(days.begin(), days.end(), today,
                              [](const DayCount& d, int64_t t) { return d.first < t; });
  if (day == days.end() || day->first != today) day = days.insert(day, {today, 0});
  if (day->second < std::numeric_limits<int64_t>::max()) ++day->second;
  days.erase(days.begin(),
             std::lower_bound(days.begin(), days.end(), today - kKeepDays,
                              [](const DayCount& d, int64_t t) { return d.first < t; }));

  // Inside the cooldown no trip fires whatever the rules say, and evaluating them has no side
  // effect: skip them, so an account under attack costs no message texts per message.
  if (coolingDown(st, now)) return std::nullopt;
  const int64_t hourCount = static_cast<int64_t>(st.hourEvents.size());
  const Baseline base = baselineDaily(std::span<const DayCount>(st.days), today);
  std::optional<Trip> trip =
      evaluate(entry->first, hourCount, st.recipients.Size(), base.HistoryDays, base.Average);
  if (!trip) return std::nullopt;
  trip->At = now;
  trip->PreviousAlert = st.lastAlert;
  st.lastAlert = now;
  return trip;
}

Tracker::AccountEntry* Tracker::find(std::string_view name, uint64_t hash) const {
  if (index_.empty()) return nullptr;
  const size_t mask = index_.size() - 1;
  for (size_t i = hash & mask; index_[i].entry != nullptr; i = (i + 1) & mask) {
    if (index_[i].hash == hash && index_[i].entry->first == name) return index_[i].entry;
  }
  return nullptr;
}

void Tracker::index(AccountEntry* entry, uint64_t hash) {
  if (accounts_.size() * 2 > index_.size()) {
    reindex();  // the new entry is in accounts_ already, so the rebuild takes it in
    return;
  }
  const size_t mask = index_.size() - 1;
  size_t i = hash & mask;
  while (index_[i].entry != nullptr) i = (i + 1) & mask;
  index_[i] = {hash, entry};
}

void Tracker::reindex() {
  size_t cap = 16;
  while (cap < accounts_.size() * 4) cap *= 2;
  index_.assign(cap, IndexSlot{});
  for (AccountEntry& entry : accounts_) index(&entry, hashText(entry.first));
}

void Tracker::HourList::dropBefore(int64_t cutoff) {
  while (head < times.size() && times[head] < cutoff) ++head;
  // The dropped front is given back once it is half the list: amortised constant per entry.
  if (head == times.size()) {
    times.clear();
    head = 0;
  } else if (head > 32 && head * 2 > times.size()) {
    times.erase(times.begin(), times.begin() + static_cast<ptrdiff_t>(head));
    head = 0;
  }
}

bool Tracker::coolingDown(const acctState& st, int64_t now) const {
  return st.lastAlert > 0 &&
         !elapsedAtLeast(now, st.lastAlert, SaturatingMul(cfg_.CooldownMinutes, 60));
}

size_t Tracker::Prune(int64_t now) {
  // The log's own clock once it has shown one: a backlog read late must not look idle.
  if (latest_ != 0) now = latest_;
  const int64_t oldestDay = now / kDay - kKeepDays;
  size_t dropped = 0;
  for (auto it = accounts_.begin(); it != accounts_.end();) {
    const acctState& st = it->second;
    // Every recipient was seen with a message, so no recent message means no recent recipient.
    const bool recent =
        st.hourEvents.size() > 0 && st.hourEvents.times.back() >= now - kWindow;
    if (!recent && (st.days.empty() || st.days.back().first < oldestDay) &&
        !coolingDown(st, now)) {
      it = accounts_.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  if (dropped > 0) reindex();
  return dropped;
}

// A tenant who sends under ever new names (mailboxes it creates) must not grow the state
// without bound, nor push out the history that the cold-start rule needs. So the idle go first,
// then those with the fewest active days, the oldest last activity and the fewest messages in
// the hour; an account in its cooldown is kept. One in eight goes at a time, so the sort is
// paid once per many new accounts.
void Tracker::makeRoom(int64_t now) {
  Prune(now);
  const size_t cap = std::max<size_t>(cfg_.MaxAccounts, 1);
  if (accounts_.size() < cap) return;
  const size_t target = cap - std::max<size_t>(cap / 8, 1);
  struct Candidate {
    bool cooling;
    size_t days;
    int64_t newestDay;
    size_t hour;
    StringMap<acctState>::iterator it;
  };
  std::vector<Candidate> all;
  all.reserve(accounts_.size());
  for (auto it = accounts_.begin(); it != accounts_.end(); ++it) {
    const acctState& st = it->second;
    all.push_back({coolingDown(st, now), st.days.size(),
                   st.days.empty() ? 0 : st.days.back().first, st.hourEvents.size(), it});
  }
  const size_t drop = accounts_.size() - target;
  auto less = [](const Candidate& a, const Candidate& b) {
    return std::tie(a.cooling, a.days, a.newestDay, a.hour) <
           std::tie(b.cooling, b.days, b.newestDay, b.hour);
  };
  std::nth_element(all.begin(), all.begin() + static_cast<ptrdiff_t>(drop), all.end(), less);
  for (size_t i = 0; i < drop; ++i) accounts_.erase(all[i].it);
  reindex();
}

void Tracker::RestoreCooldown(const Trip& trip) {
  auto it = accounts_.find(trip.Account);
  if (it == accounts_.end() || it->second.lastAlert != trip.At) return;
  it->second.lastAlert = trip.PreviousAlert;
}

std::string Tracker::encodeState() const {
  std::vector<const StringMap<acctState>::value_type*> order;
  order.reserve(accounts_.size());
  for (const auto& kv : accounts_) order.push_back(&kv);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });

  std::string out = "{";
  std::vector<std::pair<std::string, int64_t>> days;
  for (auto* kv : order) {
    if (out.size() > 1) out.push_back(',');
    AppendJSONString(out, kv->first);
    out += ":{\"days\":{";
    days.clear();
    for (const auto& [day, count] : kv->second.days) days.emplace_back(std::to_string(day), count);
    std::sort(days.begin(), days.end());  // member names in byte order, as text
    for (size_t i = 0; i < days.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += '"' + days[i].first + "\":" + std::to_string(days[i].second);
    }
    out += "},\"last_alert\":" + std::to_string(kv->second.lastAlert) + "}";
  }
  out.push_back('}');
  return out;
}

namespace {

// Reads the state file as a stream of parse events straight into account records: no document
// tree, so the time is linear in the file's size and small per account, and a stop request is
// seen every few thousand members.
//
// Levels: 1 the file's object (members: accounts), 2 an account (members "days", "last_alert",
// others ignored whatever they hold), 3 the days (members: day numbers). A JSON null stands for
// an empty account, no days, no alert or a zero count.
template <class Record>
class StateReader : public nlohmann::json_sax<Json> {
 public:
  using Accounts = std::vector<std::pair<std::string, Record>>;
  StateReader(Accounts& out, std::stop_token stop) : out_(out), stop_(std::move(stop)) {}

  Error err;
  bool cancelled = false;

  bool null() override { return scalar(Value::Null, 0); }
  bool boolean(bool) override { return scalar(Value::Other, 0); }
  bool number_integer(number_integer_t v) override { return scalar(Value::Int, v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return scalar(Value::Other, 0);
    }
    return scalar(Value::Int, static_cast<int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Value::Other, 0); }
  bool string(string_t&) override { return scalar(Value::Other, 0); }
  bool binary(binary_t&) override { return scalar(Value::Other, 0); }
  bool start_array(std::size_t) override {
    if (skip_ > 0) return ++skip_, true;
    if (!open(false)) return false;
    skip_ = 1;
    return true;
  }
  bool end_array() override {
    --skip_;
    return true;
  }
  bool start_object(std::size_t) override {
    if (skip_ > 0) return ++skip_, true;
    if (!open(true)) return false;
    if (depth_ > 0 && member_ == Member::Other) {
      skip_ = 1;
    } else {
      ++depth_;
    }
    return true;
  }
  bool end_object() override {
    if (skip_ > 0) return --skip_, true;
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    if (depth_ == 1) {
      if ((++members_ & 4095) == 0 && stop_.stop_requested()) {
        cancelled = true;
        return false;
      }
      out_.emplace_back(std::move(k), Record{});
      member_ = Member::Account;
    } else if (depth_ == 2) {
      member_ = k == "days" ? Member::Days : k == "last_alert" ? Member::LastAlert : Member::Other;
    } else {
      const std::optional<int64_t> day = dayKey(k);
      if (!day) return fail("day number " + k + " not an integer");
      day_ = *day;
      dayName_ = std::move(k);
      member_ = Member::Count;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // The library's "[json.exception.parse_error.101] " tag dropped; position and reason kept.
    std::string_view msg = ex.what();
    if (msg.starts_with("[json.exception.")) {
      if (const size_t close = msg.find("] "); close != std::string_view::npos) {
        msg.remove_prefix(close + 2);
      }
    }
    return fail(std::string(msg));
  }

 private:
  enum class Value { Null, Int, Other };
  enum class Member { None, Account, Days, LastAlert, Count, Other };

  std::string& name() { return out_.back().first; }
  Record& acct() { return out_.back().second; }

  // A value that is an object (or an array) where the member expects one.
  bool open(bool object) {
    switch (depth_ == 0 ? Member::None : member_) {
      case Member::None:
        if (!object) return fail("not a JSON object");
        return true;
      case Member::Account:
        if (!object) return fail("account " + name() + " not an object");
        return true;
      case Member::Days:
        if (!object) return fail("days of " + name() + " not an object");
        acct().days.clear();
        return true;
      case Member::LastAlert:
        return fail("last_alert of " + name() + " not an integer");
      case Member::Count:
        return fail("count of day " + dayName_ + " not an integer");
      case Member::Other:
        return true;  // skipped whole
    }
    return true;
  }

  bool scalar(Value v, int64_t n) {
    if (skip_ > 0) return true;
    switch (depth_ == 0 ? Member::None : member_) {
      case Member::None:
        if (v == Value::Null) return true;
        return fail("not a JSON object");
      case Member::Account:
        if (v == Value::Null) return true;
        return fail("account " + name() + " not an object");
      case Member::Days:
        if (v == Value::Null) return true;
        return fail("days of " + name() + " not an object");
      case Member::LastAlert:
        if (v == Value::Other) return fail("last_alert of " + name() + " not an integer");
        acct().lastAlert = n;
        return true;
      case Member::Count: {
        if (v == Value::Other) return fail("count of day " + dayName_ + " not an integer");
        auto& days = acct().days;
        auto it = std::lower_bound(days.begin(), days.end(), day_,
                                   [](const DayCount& d, int64_t t) { return d.first < t; });
        if (it != days.end() && it->first == day_) {
          it->second = n;  // a repeated member: the last one counts
        } else {
          days.insert(it, {day_, n});
        }
        return true;
      }
      case Member::Other:
        return true;
    }
    return true;
  }

  bool fail(std::string text) {
    if (err.Ok()) err = Error("mailshield: state file: " + text);
    return false;
  }

  Accounts& out_;
  const std::stop_token stop_;
  int depth_ = 0;          // objects open at the levels above
  int skip_ = 0;           // inside an ignored member's value: its nesting
  Member member_ = Member::None;
  int64_t day_ = 0;
  std::string dayName_;
  uint64_t members_ = 0;
};

}  // namespace

Error Tracker::decodeState(std::string_view text, std::stop_token stop) {
  std::vector<std::pair<std::string, acctState>> loaded;
  StateReader<acctState> reader(loaded, std::move(stop));
  const bool ok = Json::sax_parse(text.begin(), text.end(), &reader);
  if (reader.cancelled) return ErrCancelled;
  if (!ok) return reader.err.Ok() ? Error("mailshield: state file: not parsable") : reader.err;
  accounts_.reserve(accounts_.size() + loaded.size());
  for (auto& [name, st] : loaded) accounts_.insert_or_assign(std::move(name), std::move(st));
  reindex();
  return Error();
}

Error Tracker::Save(const std::string& path) const { return WriteFileAtomic(path, encodeState()); }

Error Tracker::Load(const std::string& path, std::stop_token stop) {
  Result<LimitedRead> data = ReadFileLimited(path, kMaxStateBytes);
  if (!data) {
    if (data.error().Is(ErrNotExist)) return Error();
    return data.error();
  }
  if (data->Truncated) return Error("mailshield: state file larger than 256 MiB");
  return decodeState(data->Data, std::move(stop));
}

std::optional<Tracker::AccountView> Tracker::account(std::string_view name) const {
  auto it = accounts_.find(name);
  if (it == accounts_.end()) return std::nullopt;
  const acctState& st = it->second;
  return AccountView{static_cast<int64_t>(st.hourEvents.size()), st.recipients.Size(),
                     DayCounts(st.days.begin(), st.days.end()), st.lastAlert};
}

}  // namespace ravlin::mailshield
