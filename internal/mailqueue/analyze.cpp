#include "internal/mailqueue/analyze.h"

#include <algorithm>

#include "internal/base/text.h"

namespace ravlin::mailqueue {
namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

void appendGroupKey(std::string& out, std::string_view sender) {
  for (char c : TrimASCIISpace(sender)) out += isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

Config DefaultConfig() {
  Config c;
  c.Exclude = {"mailnull", "root", "cpanel", "", "nobody"};
  return c;
}

void SenderFolder::Add(std::string_view sender, int64_t ageMin, size_t recipients,
                       bool frozen) {
  ++s_.Total;
  if (frozen) ++s_.Frozen;
  size_t idx = 0;
  // In an outbreak the same sender comes many times in a row.
  if (haveLast_ && sender == lastRaw_) {
    idx = lastIdx_;
  } else {
    key_.clear();
    appendGroupKey(key_, sender);
    auto it = index_.find(std::string_view(key_));
    if (it == index_.end()) {
      if (index_.size() >= max_) {
        ++s_.Untracked;
        haveLast_ = false;
        return;
      }
      it = index_.emplace(key_, s_.Senders.size()).first;
      s_.Senders.push_back(SenderStat{.Sender = std::string(sender)});
    }
    idx = it->second;
    lastRaw_.assign(sender);
    lastIdx_ = idx;
    haveLast_ = true;
  }
  SenderStat& g = s_.Senders[idx];
  ++g.Queued;
  if (frozen) ++g.Frozen;
  g.Recipients += static_cast<int64_t>(recipients);
  g.OldestMin = std::max(g.OldestMin, ageMin);
}

Summary SenderFolder::Finish() {
  std::vector<std::pair<int64_t, size_t>> order;  // (-Queued, first appearance)
  order.reserve(s_.Senders.size());
  for (size_t i = 0; i < s_.Senders.size(); ++i) order.emplace_back(-s_.Senders[i].Queued, i);
  std::sort(order.begin(), order.end());
  std::vector<SenderStat> sorted;
  sorted.reserve(order.size());
  for (const auto& [negQueued, i] : order) sorted.push_back(std::move(s_.Senders[i]));
  s_.Senders = std::move(sorted);
  return std::move(s_);
}

Summary Summarize(const std::vector<Msg>& msgs) {
  SenderFolder f;
  for (const Msg& m : msgs) f.Add(m.Sender, m.AgeMin, m.Recipients.size(), m.Frozen);
  return f.Finish();
}

Summary SummarizeListing(std::string_view out) {
  SenderFolder f;
  QueueScanner scan(
      [&f](const MsgView& v) { f.Add(v.Sender, v.AgeMin, v.RecipientCount, v.Frozen); }, false,
      out.size() + 1);
  scan.Feed(out);
  scan.Finish();
  return f.Finish();
}

std::vector<Trip> Detect(const Config& cfg, const Summary& s) {
  std::vector<Trip> trips;
  std::string key;
  for (const SenderStat& st : s.Senders) {
    key.clear();
    appendGroupKey(key, st.Sender);
    if (cfg.Exclude.contains(key)) continue;
    if (st.Queued < cfg.PerSenderQueued) continue;
    const bool mostlyFrozen = !(st.Frozen * 2 < st.Queued);
    trips.push_back(Trip{
        .Sender = st.Sender,
        .Kind = mostlyFrozen ? "frozen_spam" : "queue_spam",
        .Severity = mostlyFrozen ? "P1" : "P2",
        .Queued = st.Queued,
        .Frozen = st.Frozen,
        .Message = std::to_string(st.Queued) + " messages queued from " + st.Sender + " (" +
                   std::to_string(st.Frozen) + " frozen) \u2014 likely a compromised sender",
    });
  }
  if (s.Total >= cfg.TotalWarn) {
    trips.push_back(Trip{
        .Sender = "",
        .Kind = "queue_depth",
        .Severity = "P2",
        .Queued = s.Total,
        .Frozen = s.Frozen,
        .Message = "mail queue depth " + std::to_string(s.Total) + " (" + std::to_string(s.Frozen) +
                   " frozen)",
    });
  }
  return trips;
}

}  // namespace ravlin::mailqueue
