#include "internal/mailshield/tracker.h"

#include <algorithm>
#include <charconv>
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
// A state file holds a few dozen bytes per account; anything near this is not ours.
constexpr size_t kMaxStateBytes = 64 << 20;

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

Baseline baselineDaily(const DayCounts& days, int64_t today) {
  Baseline b;
  long double total = 0;  // 64-bit mantissa: a sum of int64 counts neither wraps nor rounds early
  for (auto it = days.lower_bound(today);
       it != days.begin() && b.HistoryDays < static_cast<int64_t>(kBaselineDays);) {
    --it;
    total += it->second;
    ++b.HistoryDays;
  }
  if (b.HistoryDays > 0)
    b.Average = static_cast<double>(total) / static_cast<double>(b.HistoryDays);
  return b;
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
  for (const std::string& name : cfg_.Exclude)
    longestExclude_ = std::max(longestExclude_, name.size());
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
  if (account.size() <= longestExclude_) {
    if (cfg_.Exclude.contains(LowerASCII(account))) return std::nullopt;
  }
  const int64_t now = ev.HasTime() ? ev.Time.Sec : ToUnix(now_()).Sec;

  auto it = accounts_.find(account);
  if (it == accounts_.end()) it = accounts_.emplace(std::string(account), acctState{}).first;
  acctState& st = it->second;

  // The hour list is trimmed only at its front: it is in log order, and an entry left behind an
  // out-of-order one waits until it reaches the front.
  st.hourEvents.push_back(now);
  while (!st.hourEvents.empty() && st.hourEvents.front() < now - kWindow) {
    st.hourEvents.pop_front();
  }

  for (const std::string& r : ev.Recipients) st.recipients.See(r, now);
  st.recipients.ExpireBefore(now - kWindow);

  const int64_t today = now / kDay;
  int64_t& count = st.days[today];
  if (count < std::numeric_limits<int64_t>::max()) ++count;
  st.days.erase(st.days.begin(), st.days.lower_bound(today - kKeepDays));

  // Inside the cooldown no trip fires whatever the rules say, and evaluating them has no side
  // effect: skip them, so an account under attack costs no message texts per message.
  if (st.lastAlert > 0 &&
      !elapsedAtLeast(now, st.lastAlert, SaturatingMul(cfg_.CooldownMinutes, 60))) {
    return std::nullopt;
  }
  const int64_t hourCount = static_cast<int64_t>(st.hourEvents.size());
  const Baseline base = baselineDaily(st.days, today);
  std::optional<Trip> trip =
      evaluate(it->first, hourCount, st.recipients.Size(), base.HistoryDays, base.Average);
  if (!trip) return std::nullopt;
  trip->At = now;
  trip->PreviousAlert = st.lastAlert;
  st.lastAlert = now;
  return trip;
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

Error Tracker::decodeState(std::string_view text) {
  Result<Json> doc = ParseJSON(text, "mailshield: state file");
  if (!doc) return doc.error();
  if (doc->is_null()) return Error();
  if (!doc->is_object()) return Error("mailshield: state file: not a JSON object");

  std::vector<std::pair<std::string, acctState>> loaded;
  for (const auto& [name, v] : doc->items()) {
    acctState st;
    if (v.is_null()) {
      loaded.emplace_back(name, std::move(st));
      continue;
    }
    if (!v.is_object()) return Error("mailshield: state file: account " + name + " not an object");
    if (auto d = v.find("days"); d != v.end() && !d->is_null()) {
      if (!d->is_object())
        return Error("mailshield: state file: days of " + name + " not an object");
      for (const auto& [key, count] : d->items()) {
        const std::optional<int64_t> day = dayKey(key);
        if (!day) return Error("mailshield: state file: day number " + key + " not an integer");
        std::optional<int64_t> c = count.is_null() ? std::optional<int64_t>(0) : JSONInt64(count);
        if (!c) return Error("mailshield: state file: count of day " + key + " not an integer");
        st.days[*day] = *c;
      }
    }
    if (auto a = v.find("last_alert"); a != v.end() && !a->is_null()) {
      const std::optional<int64_t> last = JSONInt64(*a);
      if (!last) return Error("mailshield: state file: last_alert of " + name + " not an integer");
      st.lastAlert = *last;
    }
    loaded.emplace_back(name, std::move(st));
  }
  for (auto& [name, st] : loaded) {
    auto it = accounts_.find(name);
    if (it != accounts_.end()) {
      it->second = std::move(st);
    } else {
      accounts_.emplace(std::move(name), std::move(st));
    }
  }
  return Error();
}

Error Tracker::Save(const std::string& path) const { return WriteFileAtomic(path, encodeState()); }

Error Tracker::Load(const std::string& path) {
  Result<LimitedRead> data = ReadFileLimited(path, kMaxStateBytes);
  if (!data) {
    if (data.error().Is(ErrNotExist)) return Error();
    return data.error();
  }
  if (data->Truncated) return Error("mailshield: state file larger than 64 MiB");
  return decodeState(data->Data);
}

std::optional<Tracker::AccountView> Tracker::account(std::string_view name) const {
  auto it = accounts_.find(name);
  if (it == accounts_.end()) return std::nullopt;
  const acctState& st = it->second;
  return AccountView{static_cast<int64_t>(st.hourEvents.size()), st.recipients.Size(), st.days,
                     st.lastAlert};
}

}  // namespace ravlin::mailshield
