/*
 * Turns replies from the agent's control socket into text for a person, one function per kind of
 * reply, each fed the body or the part of it that main's call picks out. Small helpers read
 * members so that an absent, null or wrongly typed value gives an empty or default text instead of
 * an error. Strings go through Printable, RFC 3339 times become local wall-clock text, and each
 * table is laid out by Columns with a header row first.
 */
#include "cmd/ravlinctl/show.h"

#include <cstdio>
#include <vector>

#include "cmd/ravlinctl/cli.h"
#include "cmd/ravlinctl/text.h"
#include "internal/base/timefmt.h"

namespace ravlin::ravlinctl {

namespace {

// A member as text for a person: strings made printable, numbers as written, "" for null or
// absent.
std::string str(const Json& j, const char* key) {
  // Non-string values are dumped as JSON text, so 42 shows as 42 and true as true.
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (it->is_string()) return Printable(it->get<std::string>());
  return it->dump();
}

int64_t num(const Json& j, const char* key, int64_t fallback = 0) {
  const auto it = j.find(key);
  if (it == j.end()) return fallback;
  // Any value JSONInt64 cannot turn into an integer also gives the fallback.
  return JSONInt64(*it).value_or(fallback);
}

// An RFC 3339 time of the agent as local wall-clock text; the text itself when unreadable.
std::string when(const Json& j, const char* key) {
  const std::string t = str(j, key);
  if (t.empty()) return "";
  Result<UnixTime> u = ParseRFC3339(t);
  // Only whole seconds are shown; the fraction of the parsed time is dropped.
  return u ? LocalTime(u->Sec) : t;
}

std::string fixed(double v, int decimals) {
  char buf[64];
  // The precision is passed as an argument to %.*f, so fixed(0.456, 2) gives 0.46.
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

std::string FormatStatus(const Json& s) {
  std::string out = "ravlin-agent " + str(s, "version") + " on " + str(s, "server") + " (pid " +
                    str(s, "pid") + "), up " + FormatDuration(num(s, "uptime_seconds")) +
                    " since " + when(s, "started") + "\n";
  // A reply without dry_run is shown as dry run.
  out += s.value("dry_run", true)
             ? "mode: dry run (automatic holds are only reported; operator commands act)\n"
             : "mode: enforcing (automatic holds are placed)\n";

  const Json g = s.value("governor", Json::object());
  if (g.value("available", false)) {
    const Json mem = g.value("mem_free_frac", Json());
    // mem_free_frac is a fraction, so 0.237 prints as memory free 23.7%; a value that is not a
    // number prints as memory unknown.
    out += "governor: load " + fixed(g.value("load1", 0.0), 2) + " (" +
           fixed(g.value("norm_load1", 0.0), 2) + " per CPU, " + str(g, "cpus") + " CPUs), " +
           (mem.is_number() ? "memory free " + fixed(mem.get<double>() * 100, 1) + "%"
                            : std::string("memory unknown")) +
           "\n";
  } else {
    out += "governor: load unavailable (/proc unreadable)\n";
  }
  std::string decisions;
  for (const Json& d : g.value("decisions", Json::array())) {
    if (!decisions.empty()) decisions += "; ";
    // A decision without allowed reads as deferred.
    decisions += str(d, "cost") + " work " + (d.value("allowed", false) ? "allowed" : "deferred") +
                 " (" + str(d, "reason") + ")";
  }
  if (!decisions.empty()) out += "  " + decisions + "\n";
  if (s.contains("actions_in_force") && !s["actions_in_force"].is_null()) {
    out += "actions in force: " + str(s, "actions_in_force") + " (ravlinctl list)\n";
  }

  std::vector<std::vector<std::string>> rows = {
      {"MODULE", "STATE", "LAST RUN", "RESULT", "DETAIL"}};
  for (const Json& m : s.value("modules", Json::array())) {
    std::string last = "-";
    // The presence of last_run picks the text, but the figure comes from last_run_seconds_ago,
    // zero when that is missing.
    if (m.contains("last_run")) {
      last = FormatDuration(num(m, "last_run_seconds_ago")) + " ago";
    } else if (str(m, "state") == "running") {
      last = "not yet";
    }
    rows.push_back({str(m, "name"), str(m, "state"), last, str(m, "result"), str(m, "detail")});
  }
  out += Columns(rows);
  const Json sock = s.value("socket", Json::object());
  const std::string group = str(sock, "group");
  // An empty group name means the socket is shown as root only.
  out += "control socket: " + str(sock, "path") +
         (group.empty() ? " (root only)" : " (root and group " + group + ")") + "\n";
  return out;
}

std::string FormatList(const Json& actions) {
  if (!actions.is_array() || actions.empty()) return "no blocks or holds in force\n";
  std::vector<std::vector<std::string>> rows = {
      {"KIND", "TARGET", "REASON", "APPLIED", "EXPIRES IN"}};
  for (const Json& a : actions) {
    // A missing or non-numeric expires_in_seconds reads as never.
    const Json expires = a.value("expires_in_seconds", Json());
    rows.push_back({str(a, "kind"), str(a, "target"), str(a, "reason"), when(a, "applied_at"),
                    expires.is_number() ? FormatDuration(num(a, "expires_in_seconds")) : "never"});
  }
  return Columns(rows);
}

std::string FormatDone(const std::string& target, const Json& body) {
  const std::string word = str(body, "result");
  if (body.contains("quarantine")) {
    const Json& q = body["quarantine"];
    // Any result other than restored on a reply with quarantine is shown as a quarantine.
    if (word == "restored") {
      return "restored " + str(q, "path") + " (" + str(q, "size") + " bytes, owner " +
             str(q, "uid") + ":" + str(q, "gid") + ", mode " + str(q, "mode") + ")\n";
    }
    return "quarantined " + str(q, "path") + " as " + str(q, "id") + " in " + str(q, "dir") +
           "\n  sha256 " + str(q, "sha256") + "; put it back with: ravlinctl restore " +
           str(q, "id") + "\n";
  }
  std::string out = word + " " + Printable(target);
  if (body.contains("action")) {
    const Json& a = body["action"];
    // The lifetime asked for, not the seconds left a moment later.
    const int64_t ttl = num(a, "ttl_seconds");
    // A ttl of zero, negative or missing prints as permanently.
    out += ttl > 0 ? " for " + FormatDuration(ttl) + " (until " + when(a, "revert_at") + ")"
                   : " permanently";
    out += ": " + str(a, "reason");
  }
  return out + "\n";
}

std::string FormatQuarantined(const Json& records, const Json& problems) {
  std::string out;
  if (!records.is_array() || records.empty()) {
    out = "nothing in quarantine\n";
  } else {
    std::vector<std::vector<std::string>> rows = {
        {"ID", "PATH", "SIZE", "OWNER", "QUARANTINED", "FINDING"}};
    for (const Json& r : records) {
      rows.push_back({str(r, "id"), str(r, "path"), str(r, "size"),
                      str(r, "uid") + ":" + str(r, "gid"), when(r, "quarantined_at"),
                      str(r, "finding").empty() ? "-" : str(r, "finding")});
    }
    out = Columns(rows);
  }
  // Problems follow the table or the empty note; entries that are not strings are passed over.
  if (problems.is_array()) {
    for (const Json& p : problems) {
      if (p.is_string()) out += "problem: " + Printable(p.get<std::string>()) + "\n";
    }
  }
  return out;
}

std::string FormatScan(const Json& body) {
  std::string out;
  for (const Json& f : body.value("found", Json::array())) {
    // A finding without reported is taken as newly reported.
    out += str(f, "severity") + "  " + str(f, "path") + "  " + str(f, "signature_id") + " (" +
           str(f, "description") + ")" + (f.value("reported", true) ? "" : " [reported before]") +
           "\n";
  }
  std::string paths;
  for (const Json& p : body.value("paths", Json::array())) {
    if (!paths.empty()) paths += ", ";
    // A path that is not a string adds an empty name but still its comma.
    paths += p.is_string() ? Printable(p.get<std::string>()) : "";
  }
  // The count is the length of the found array, not a number sent by the agent.
  const int64_t found = static_cast<int64_t>(body.value("found", Json::array()).size());
  out += "scanned " + paths + ": " + str(body, "inspected") + " files inspected, " +
         std::to_string(found) + (found == 1 ? " web shell" : " web shells") + " found\n";
  // A reply without complete is taken as complete.
  if (!body.value("complete", true)) out += "cut short: " + str(body, "cut_short") + "\n";
  return out;
}

}  // namespace ravlin::ravlinctl
