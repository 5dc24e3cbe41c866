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
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (it->is_string()) return Printable(it->get<std::string>());
  return it->dump();
}

int64_t num(const Json& j, const char* key, int64_t fallback = 0) {
  const auto it = j.find(key);
  if (it == j.end()) return fallback;
  return JSONInt64(*it).value_or(fallback);
}

// An RFC 3339 time of the agent as local wall-clock text; the text itself when unreadable.
std::string when(const Json& j, const char* key) {
  const std::string t = str(j, key);
  if (t.empty()) return "";
  Result<UnixTime> u = ParseRFC3339(t);
  return u ? LocalTime(u->Sec) : t;
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

std::string FormatStatus(const Json& s) {
  std::string out = "ravlin-agent " + str(s, "version") + " on " + str(s, "server") + " (pid " +
                    str(s, "pid") + "), up " + FormatDuration(num(s, "uptime_seconds")) +
                    " since " + when(s, "started") + "\n";
  out += s.value("dry_run", true)
             ? "mode: dry run (automatic holds are only reported; operator commands act)\n"
             : "mode: enforcing (automatic holds are placed)\n";

  const Json g = s.value("governor", Json::object());
  if (g.value("available", false)) {
    const Json mem = g.value("mem_free_frac", Json());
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
  out += "control socket: " + str(sock, "path") +
         (group.empty() ? " (root only)" : " (root and group " + group + ")") + "\n";
  return out;
}

std::string FormatList(const Json& actions) {
  if (!actions.is_array() || actions.empty()) return "no blocks or holds in force\n";
  std::vector<std::vector<std::string>> rows = {
      {"KIND", "TARGET", "REASON", "APPLIED", "EXPIRES IN"}};
  for (const Json& a : actions) {
    const Json expires = a.value("expires_in_seconds", Json());
    rows.push_back({str(a, "kind"), str(a, "target"), str(a, "reason"), when(a, "applied_at"),
                    expires.is_number() ? FormatDuration(num(a, "expires_in_seconds")) : "never"});
  }
  return Columns(rows);
}

std::string FormatDone(const std::string& target, const Json& body) {
  const std::string word = str(body, "result");
  std::string out = word + " " + Printable(target);
  if (body.contains("action")) {
    const Json& a = body["action"];
    // The lifetime asked for, not the seconds left a moment later.
    const int64_t ttl = num(a, "ttl_seconds");
    out += ttl > 0 ? " for " + FormatDuration(ttl) + " (until " + when(a, "revert_at") + ")"
                   : " permanently";
    out += ": " + str(a, "reason");
  }
  return out + "\n";
}

}  // namespace ravlin::ravlinctl
