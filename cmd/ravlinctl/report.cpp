/*
 * Summarises the findings file for the report command. ReadFindings cuts each file into lines and
 * hands them to Summary, whose Add parses one JSON object, filters it by time, severity and
 * account, and folds it into an action group keyed by kind and target or a detection group keyed
 * by account, module and metric. All lines must be added before Finish, which copies the counters
 * and sorts both group lists. FormatReport lays the result out as text tables in the local zone,
 * and ReportJSON as one JSON object.
 */
#include "cmd/ravlinctl/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "cmd/ravlinctl/text.h"
#include "internal/base/fd.h"
#include "internal/base/timefmt.h"

namespace ravlin::ravlinctl {

namespace {

// A missing member or one that is not a string reads as empty, so a numeric account counts as no
// account.
std::string text(const Json& f, const char* key) {
  const auto it = f.find(key);
  if (it == f.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The map's key order fixes the text: {reported: 1, would_hold: 2} becomes "reported 1, would_hold
// 2".
std::string outcomes(const std::map<std::string, int64_t>& m) {
  std::string out;
  for (const auto& [what, n] : m) {
    if (!out.empty()) out += ", ";
    out += Printable(what) + " " + std::to_string(n);
  }
  return out;
}

// Fixes the order of the four state columns; a state outside these is still counted in States and
// in the JSON, but has no text column.
const std::vector<std::string_view> kStateOrder = {"applied", "would_apply", "failed", "reverted"};

}  // namespace

Summary::Summary(int64_t since, std::string account, std::vector<std::string> severities)
    : account_(std::move(account)), severities_(std::move(severities)) {
  report_.Since = since;
}

// Every call counts a line; one that is not a JSON object or lacks an integer ts_epoch is counted
// as skipped, and only lines that pass every filter count as matched.
void Summary::Add(std::string_view line) {
  ++report_.Lines;
  Result<Json> parsed = ParseJSON(line, "finding");
  if (!parsed || !parsed->is_object()) {
    ++report_.Skipped;
    return;
  }
  const Json& f = *parsed;
  const auto ts = f.find("ts_epoch");
  const std::optional<int64_t> at = ts == f.end() ? std::nullopt : JSONInt64(*ts);
  if (!at) {
    ++report_.Skipped;
    return;
  }
  // Findings older than the window are dropped without being counted as skipped.
  if (*at < report_.Since) return;
  const std::string module = text(f, "module");
  const std::string severity = text(f, "severity");
  // With an empty filter every severity passes; otherwise the match is exact, so a finding with no
  // severity fails any filter.
  if (!severities_.empty() &&
      std::find(severities_.begin(), severities_.end(), severity) == severities_.end()) {
    return;
  }
  const bool action = module == "action";
  const std::string account = text(f, "account");
  const std::string target = action ? text(f, "target") : account;
  if (!account_.empty() && account != account_ && target != account_) return;
  ++report_.Matched;

  if (action) {
    ActionGroup& g = actions_[{text(f, "kind"), target}];
    g.Kind = text(f, "kind");
    g.Target = target;
    const std::string state = text(f, "state");
    ++g.States[state];
    if (text(f, "origin") == "local") ++g.Local;
    // The >= lets a later line in the same second take over the reason; "would_apply: 120 distinct
    // ..." with state would_apply keeps "120 distinct ...".
    if (*at >= g.Latest) {
      g.Latest = *at;
      std::string subject = text(f, "subject");
      if (subject.starts_with(state + ": ")) subject.erase(0, state.size() + 2);
      g.LastReason = std::move(subject);
    }
    return;
  }
  const std::string metric = text(f, "metric");
  DetectionGroup& g = detections_[{account, module, metric}];
  // A count of zero means operator[] has just made the group, so its identity and first severity
  // are set once here.
  if (g.Count == 0) {
    g.Account = account;
    g.Module = module;
    g.Metric = metric;
    g.Severity = severity;
  }
  ++g.Count;
  g.Latest = std::max(g.Latest, *at);
  // "P1" sorts before "P2": the most urgent label is the smallest text.
  if (!severity.empty() && (g.Severity.empty() || severity < g.Severity)) g.Severity = severity;
  const std::string done = text(f, "action");
  // A detection with no action member counts as reported.
  ++g.Outcomes[done.empty() ? "reported" : done];
}

// Copies rather than moves report_ and the maps, so calling Finish again returns the same groups.
Report Summary::Finish() {
  Report r = report_;
  for (auto& [key, g] : detections_) r.Detections.push_back(g);
  for (auto& [key, g] : actions_) r.Actions.push_back(g);
  // Groups come out of maps in key order; the sort keeps that order among equals.
  std::sort(r.Detections.begin(), r.Detections.end(),
            [](const DetectionGroup& a, const DetectionGroup& b) {
              // Severity compares as text, so a group with an empty severity sorts before P1.
              if (a.Severity != b.Severity) return a.Severity < b.Severity;
              if (a.Latest != b.Latest) return a.Latest > b.Latest;
              return std::tie(a.Account, a.Module, a.Metric) <
                     std::tie(b.Account, b.Module, b.Metric);
            });
  std::sort(r.Actions.begin(), r.Actions.end(), [](const ActionGroup& a, const ActionGroup& b) {
    if (a.Latest != b.Latest) return a.Latest > b.Latest;
    return std::tie(a.Kind, a.Target) < std::tie(b.Kind, b.Target);
  });
  return r;
}

// One 64 KiB buffer serves every read; line carries a partial line across reads and is cleared per
// file, so an unfinished last line of one file is never joined to the first line of the next.
Error ReadFindings(const std::vector<std::string>& files, Summary& summary,
                   std::vector<std::string>& read) {
  std::string line;
  char chunk[65536];
  for (const std::string& path : files) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.Valid()) {
      // errno is read straight after open; a missing file is passed over and left out of read,
      // while any other failure stops the whole report.
      if (errno == ENOENT) continue;
      return SysError("ravlinctl: open", path, errno);
    }
    read.push_back(path);
    line.clear();
    bool overlong = false;
    for (;;) {
      const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return SysError("ravlinctl: read", path, errno);
      if (n == 0) break;
      std::string_view data(chunk, static_cast<size_t>(n));
      // Lines are read whole up to the cap; the rest of a longer one is passed over.
      while (!data.empty()) {
        const size_t nl = data.find('\n');
        const std::string_view piece = data.substr(0, nl);
        if (!overlong) {
          // Once a line would pass kMaxFindingLine the text gathered so far is dropped and later
          // pieces are ignored until the line feed.
          if (line.size() + piece.size() > kMaxFindingLine) {
            overlong = true;
            line.clear();
          } else {
            line.append(piece);
          }
        }
        if (nl == std::string_view::npos) break;
        data.remove_prefix(nl + 1);
        // At each line feed an over-long line counts one skip, and an empty line counts as neither
        // a line nor a skip.
        if (overlong) {
          summary.Skip();
        } else if (!line.empty()) {
          summary.Add(line);
        }
        line.clear();
        overlong = false;
      }
    }
    // A last line without its line feed is still being written: left for the next report.
  }
  return Error();
}

std::string FormatReport(const Report& r) {
  std::string out = "Findings since " + LocalTime(r.Since) + ": " + std::to_string(r.Matched);
  out += r.Matched == 1 ? " finding" : " findings";
  if (r.Files.empty()) {
    out += " (no findings file yet)\n";
  } else {
    out += " in ";
    for (size_t i = 0; i < r.Files.size(); ++i) out += (i > 0 ? ", " : "") + Printable(r.Files[i]);
    out += "\n";
  }
  if (r.Skipped > 0)
    out += std::to_string(r.Skipped) + " lines were not findings and were skipped\n";

  // Lists only mail_hold groups with at least one would_apply line; TIMES counts those lines
  // alone, and with the header row in place a size above one means there was any.
  std::vector<std::vector<std::string>> wouldHold = {{"ACCOUNT", "TIMES", "LATEST", "LAST REASON"}};
  for (const ActionGroup& g : r.Actions) {
    const auto it = g.States.find("would_apply");
    if (g.Kind != "mail_hold" || it == g.States.end()) continue;
    wouldHold.push_back({Printable(g.Target), std::to_string(it->second), LocalTime(g.Latest),
                         Printable(g.LastReason)});
  }
  if (wouldHold.size() > 1) {
    out += "\nWould have been held (DRY_RUN is on; these holds were only reported)\n";
    out += Columns(wouldHold, {false, true}, "  ");
  }

  out += "\nDetections\n";
  if (r.Detections.empty()) {
    out += "  none\n";
  } else {
    std::vector<std::vector<std::string>> rows = {
        {"ACCOUNT", "SOURCE", "METRIC", "SEV", "COUNT", "LATEST", "OUTCOME"}};
    for (const DetectionGroup& g : r.Detections) {
      // A detection with no account shows as a dash.
      rows.push_back({g.Account.empty() ? "-" : Printable(g.Account), Printable(g.Module),
                      Printable(g.Metric), Printable(g.Severity), std::to_string(g.Count),
                      LocalTime(g.Latest), outcomes(g.Outcomes)});
    }
    out += Columns(rows, {false, false, false, false, true}, "  ");
  }

  out += "\nActions\n";
  if (r.Actions.empty()) {
    out += "  none\n";
  } else {
    std::vector<std::vector<std::string>> rows = {
        {"KIND", "TARGET", "APPLIED", "WOULD", "FAILED", "REVERTED", "LATEST", "LAST REASON"}};
    for (const ActionGroup& g : r.Actions) {
      std::vector<std::string> row = {Printable(g.Kind), Printable(g.Target)};
      for (std::string_view state : kStateOrder) {
        const auto it = g.States.find(std::string(state));
        row.push_back(std::to_string(it == g.States.end() ? 0 : it->second));
      }
      row.push_back(LocalTime(g.Latest));
      std::string reason = Printable(g.LastReason);
      // Marks a group if any of its lines came from a local request.
      if (g.Local > 0) reason += " (ravlinctl)";
      row.push_back(std::move(reason));
      rows.push_back(std::move(row));
    }
    out += Columns(rows, {false, false, true, true, true, true}, "  ");
  }
  return out;
}

Json ReportJSON(const Report& r) {
  Json detections = Json::array();
  for (const DetectionGroup& g : r.Detections) {
    // Strings go in as read, without Printable; times are RFC 3339 text with whole seconds.
    detections.push_back({{"account", g.Account},
                          {"module", g.Module},
                          {"metric", g.Metric},
                          {"severity", g.Severity},
                          {"count", g.Count},
                          {"latest", FormatRFC3339(UnixTime{g.Latest, 0})},
                          {"outcomes", g.Outcomes}});
  }
  Json actions = Json::array();
  for (const ActionGroup& g : r.Actions) {
    actions.push_back({{"kind", g.Kind},
                       {"target", g.Target},
                       {"states", g.States},
                       {"latest", FormatRFC3339(UnixTime{g.Latest, 0})},
                       {"last_reason", g.LastReason},
                       {"local", g.Local}});
  }
  return {{"files", r.Files},
          {"since", FormatRFC3339(UnixTime{r.Since, 0})},
          {"lines", r.Lines},
          {"matched", r.Matched},
          {"skipped", r.Skipped},
          {"detections", std::move(detections)},
          {"actions", std::move(actions)}};
}

}  // namespace ravlin::ravlinctl
