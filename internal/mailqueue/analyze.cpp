#include "internal/mailqueue/analyze.h"

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "internal/base/text.h"

namespace ravlin::mailqueue {
namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

void appendGroupKey(std::string& out, std::string_view sender) {
  for (char c : TrimASCIISpace(sender)) out += isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

// Accumulates messages into sender groups with one hash lookup per message. The sender texts
// handed to Add must stay valid until Finish: a sender already in its key form (the usual case)
// is its own key, so only case or space variants cost a copy.
class Folder {
 public:
  void Add(std::string_view sender, int64_t ageMin, size_t recipients, bool frozen) {
    ++s_.Total;
    if (frozen) ++s_.Frozen;
    SenderStat& g = s_.Senders[group(sender)];
    ++g.Queued;
    if (frozen) ++g.Frozen;
    g.Recipients += static_cast<int64_t>(recipients);
    g.OldestMin = std::max(g.OldestMin, ageMin);
  }

  // Largest first; equal counts keep the order in which the senders first appeared.
  Summary Finish() {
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

 private:
  size_t group(std::string_view sender) {
    // In an outbreak the same sender comes many times in a row.
    if (haveLast_ && sender == lastRaw_) return lastIdx_;
    std::string_view key = TrimASCIISpace(sender);
    bool copied = false;
    if (std::any_of(key.begin(), key.end(), isUpper)) {
      appendGroupKey(variants_.emplace_back(), key);
      key = variants_.back();
      copied = true;
    }
    auto [it, added] = index_.try_emplace(key, s_.Senders.size());
    if (added) {
      s_.Senders.push_back(SenderStat{.Sender = std::string(sender)});
    } else if (copied) {
      variants_.pop_back();  // the group exists under its key already
    }
    lastRaw_ = sender;
    lastIdx_ = it->second;
    haveLast_ = true;
    return lastIdx_;
  }

  Summary s_;
  std::deque<std::string> variants_;  // keys of senders written with upper case; stable
  std::unordered_map<std::string_view, size_t> index_;  // group key -> position in s_.Senders
  std::string_view lastRaw_;
  size_t lastIdx_ = 0;
  bool haveLast_ = false;
};

}  // namespace

Config DefaultConfig() {
  Config c;
  c.Exclude = {"mailnull", "root", "cpanel", "", "nobody"};
  return c;
}

Summary Summarize(const std::vector<Msg>& msgs) {
  Folder f;
  for (const Msg& m : msgs) f.Add(m.Sender, m.AgeMin, m.Recipients.size(), m.Frozen);
  return f.Finish();
}

Summary SummarizeListing(std::string_view out) {
  Folder f;
  ScanQueue(out,
            [&f](const MsgView& v) { f.Add(v.Sender, v.AgeMin, v.Recipients->size(), v.Frozen); });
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
