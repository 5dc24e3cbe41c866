/*
 * Turns ravlinctl's argument list into an Invocation and converts durations between text and
 * seconds. ParseArgs works in three passes. It first sorts the arguments into options, checked
 * against kWithValue, kSwitches and kGlobal, and plain words. It then takes the command from the
 * first word and its operand count from kCommands. Last, it applies each option after checking it
 * against that command's own set. Duration values go through ParseDuration, and the first error
 * stops parsing and comes back as one line in Parsed::Error.
 */
#include "cmd/ravlinctl/cli.h"

#include <charconv>
#include <set>

namespace ravlin::ravlinctl {

namespace {

// The upper bound for any parsed duration is 100 years of 366 days, which is 3,162,240,000
// seconds, so 36600d passes and 36601d does not. Keeping values this small also keeps n * unit and
// the running sum far from int64 overflow.
constexpr int64_t kMaxDurationSeconds = int64_t{100} * 366 * 86400;

// One row of the command table: the name matched against the first word, the operand named in the
// "needs" error, and the options accepted besides the global ones.
struct CommandSpec {
  std::string_view name;
  const char* operand;  // what the operand is called; nullptr when the command takes none
  std::set<std::string_view> options;  // the command's own options
};

const CommandSpec kCommands[] = {
    {"status", nullptr, {"--json"}},
    {"list", nullptr, {"--json"}},
    {"hold", "ACCOUNT", {"--ttl", "--reason", "--json"}},
    {"release", "ACCOUNT", {"--json"}},
    {"block", "IP", {"--ttl", "--permanent", "--reason", "--json"}},
    {"unblock", "IP", {"--json"}},
    {"shield-disable", "SITE", {"--json"}},
    {"shield-enable", "SITE", {"--json"}},
    {"report", nullptr, {"--since", "--account", "--severity", "--findings", "--json"}},
    {"quarantine", "PATH", {"--finding", "--list", "--json"}},
    {"restore", "ID", {"--json"}},
    {"scan", "PATH or ACCOUNT", {"--json"}},
    {"help", nullptr, {}},
    {"version", nullptr, {}},
};

// Options that take a value; every other option is a switch.
const std::set<std::string_view> kWithValue = {"--socket",   "--config", "--timeout", "--ttl",
                                               "--reason",   "--since",  "--account", "--severity",
                                               "--findings", "--finding"};
// Options that take none.
const std::set<std::string_view> kSwitches = {"--json", "--permanent", "--list"};
// Options accepted with every command. --help and --version are switches because kWithValue lacks
// them, and they replace the command instead of setting a field.
const std::set<std::string_view> kGlobal = {"--socket", "--config", "--timeout", "--help",
                                            "--version"};

const CommandSpec* findCommand(std::string_view name) {
  for (const CommandSpec& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace

std::optional<int64_t> ParseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t total = 0;
  // Each round reads one number and at most one unit letter. A number may lack its unit only in
  // the first round and only when nothing follows it, which is why "90" is accepted and "1h30" is
  // not.
  for (bool first = true; !text.empty(); first = false) {
    int64_t n = 0;
    // from_chars accepts a leading minus but not a plus. So "-5m" parses to -5 and fails on n < 0,
    // while "+5m" and "h" fail with end still at the start, and a value beyond int64 gives
    // result_out_of_range.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end == text.data() || n < 0) return std::nullopt;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    int64_t unit = 1;
    if (!text.empty()) {
      switch (text.front()) {
        case 's':
          unit = 1;
          break;
        case 'm':
          unit = 60;
          break;
        case 'h':
          unit = 3600;
          break;
        case 'd':
          unit = 86400;
          break;
        case 'w':
          unit = 7 * 86400;
          break;
        default:
          return std::nullopt;
      }
      text.remove_prefix(1);
    } else if (!first) {
      return std::nullopt;  // "1h30": a bare number only stands alone
    }
    // Comparing n with the limit divided by unit before multiplying keeps n * unit from
    // overflowing. For 36601d, 36601 > 3162240000 / 86400 = 36600, so it stops here.
    if (n > kMaxDurationSeconds / unit) return std::nullopt;
    total += n * unit;
    if (total > kMaxDurationSeconds) return std::nullopt;
  }
  return total;
}

std::string FormatDuration(int64_t seconds) {
  if (seconds < 60) return std::to_string(std::max<int64_t>(seconds, 0)) + "s";
  struct Unit {
    int64_t size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{86400, "d"}, {3600, "h"}, {60, "m"}, {1, "s"}};
  // The loop ends one short of the last unit so that kUnits[i + 1] always exists. It picks the
  // first unit the value reaches and adds the next smaller one, truncated, when that is not zero.
  // For 7199, big = 1 and small = 3599 / 60 = 59, giving "1h 59m". For 7200, small is 0 and the
  // text is "2h".
  for (size_t i = 0; i + 1 < std::size(kUnits); ++i) {
    if (seconds < kUnits[i].size) continue;
    const int64_t big = seconds / kUnits[i].size;
    const int64_t small = seconds % kUnits[i].size / kUnits[i + 1].size;
    std::string out = std::to_string(big) + kUnits[i].name;
    if (small > 0) out += " " + std::to_string(small) + kUnits[i + 1].name;
    return out;
  }
  return std::to_string(seconds) + "s";
}

// Options are sorted out before the command is known, which is what lets them come before, between
// or after the command and its operand.
Parsed ParseArgs(const std::vector<std::string>& args) {
  Parsed p;
  Invocation& inv = p.Inv;
  std::vector<std::pair<std::string, std::string>> options;  // name, value ("" for switches)
  std::vector<std::string> words;
  bool optionsEnd = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (optionsEnd || a.size() < 2 || a[0] != '-') {
      words.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnd = true;
      continue;
    }
    if (a == "-h") {
      options.emplace_back("--help", "");
      continue;
    }
    std::string name = a;
    std::string value;
    bool hasValue = false;
    // Only long options may carry their value after "=". The value starts after the first "=", so
    // "--reason=a=b" has the value "a=b", and "--ttl=" counts as a value that was given, though
    // empty.
    if (const size_t eq = a.find('='); eq != std::string::npos && a.starts_with("--")) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      hasValue = true;
    }
    if (!kWithValue.contains(name) && !kGlobal.contains(name) && !kSwitches.contains(name)) {
      p.Error = "unknown option " + name;
      return p;
    }
    if (kWithValue.contains(name) && !hasValue) {
      if (i + 1 >= args.size()) {
        p.Error = "option " + name + " needs a value";
        return p;
      }
      // The next argument is taken as the value whatever it looks like, so "--since -1h" reaches
      // ParseDuration and fails there instead of as an unknown option.
      value = args[++i];
    } else if (!kWithValue.contains(name) && hasValue) {
      p.Error = "option " + name + " takes no value";
      return p;
    }
    options.emplace_back(name, value);
  }

  const CommandSpec* cmd = nullptr;
  if (!words.empty()) {
    cmd = findCommand(words[0]);
    if (cmd == nullptr) {
      p.Error = "unknown command " + words[0];
      return p;
    }
    inv.Command = words[0];
  }
  // --help or --version anywhere replaces a valid command word, so "status -h" gives help. An
  // unknown command word has already failed above.
  for (const auto& [name, value] : options) {
    if (name == "--help") inv.Command = "help";
    if (name == "--version") inv.Command = "version";
  }
  if (inv.Command.empty()) {
    p.Error = "no command given";
    return p;
  }
  // Returning here also keeps cmd from being dereferenced when the command came only from --help
  // or --version, in which case cmd is still nullptr.
  if (inv.Command == "help" || inv.Command == "version") return p;

  // "quarantine --list" lists instead of taking a path.
  for (const auto& [name, value] : options) {
    if (name == "--list" && cmd->name == "quarantine") inv.List = true;
  }
  // want counts the words expected, the command name included. It is 2 for a command with an
  // operand, except quarantine --list, and 1 otherwise. Too few words can only happen when want is
  // 2, so cmd->operand is non-null in the message.
  const size_t want = cmd->operand != nullptr && !inv.List ? 2 : 1;
  if (words.size() < want) {
    p.Error = inv.Command + " needs " + cmd->operand;
    return p;
  }
  if (words.size() > want) {
    p.Error = "unexpected argument " + words[want];
    return p;
  }
  if (want == 2) inv.Target = words[1];
  bool timeoutGiven = false;

  for (const auto& [name, value] : options) {
    if (!kGlobal.contains(name) && !cmd->options.contains(name)) {
      p.Error = inv.Command + " takes no option " + name;
      return p;
    }
    // A duration of at least a second, or the error that names the option and its examples.
    std::optional<int64_t> seconds;
    const auto positive = [&](const char* examples) {
      seconds = ParseDuration(value);
      if (seconds && *seconds >= 1) return true;
      p.Error = name + " needs a duration " + examples + ", not " + value;
      return false;
    };
    if (name == "--socket") {
      inv.Socket = value;
    } else if (name == "--config") {
      inv.Config = value;
    } else if (name == "--timeout") {
      if (!positive("of at least 1s")) return p;
      inv.Timeout = std::chrono::seconds(*seconds);
      timeoutGiven = true;
    } else if (name == "--json") {
      inv.JSON = true;
    } else if (name == "--permanent") {
      inv.Permanent = true;
    } else if (name == "--ttl") {
      if (!positive("such as 90m, 2h or 7d")) return p;
      inv.TTLSeconds = seconds;
    } else if (name == "--reason") {
      inv.Reason = value;
    } else if (name == "--since") {
      if (!positive("such as 90m, 24h or 7d")) return p;
      inv.SinceSeconds = *seconds;
    } else if (name == "--account") {
      inv.Account = value;
    } else if (name == "--findings") {
      inv.Findings = value;
    } else if (name == "--finding") {
      inv.Finding = value;
    } else if (name == "--severity") {
      inv.Severities.clear();
      std::string_view rest = value;
      while (true) {
        const size_t comma = rest.find(',');
        const std::string_view sev = rest.substr(0, comma);
        // Each comma-separated piece must be exactly P1, P2 or P3. An empty value or a trailing
        // comma yields an empty piece and fails, while P1,P1 is kept twice. Clearing the list
        // first makes a later --severity replace an earlier one.
        if (sev != "P1" && sev != "P2" && sev != "P3") {
          p.Error = "--severity takes P1, P2 and P3, separated by commas, not " + value;
          return p;
        }
        inv.Severities.emplace_back(sev);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  // These checks run after every option has been applied, so option order does not matter. Only
  // block accepts both --ttl and --permanent, which is why the message names it.
  if (inv.Permanent && inv.TTLSeconds) {
    p.Error = "block takes --ttl or --permanent, not both";
    return p;
  }
  if (inv.List && inv.Finding) {
    p.Error = "quarantine takes a PATH with --finding, or --list";
    return p;
  }
  // scan gets the longer default, but an explicit --timeout wins even when it is shorter.
  if (inv.Command == "scan" && !timeoutGiven) inv.Timeout = kScanTimeout;
  return p;
}

std::string Usage() {
  return R"(usage: ravlinctl [--socket PATH] [--config PATH] [--timeout DURATION] COMMAND

Talks to the running ravlin-agent over its local control socket.

commands:
  status                        the agent, its modules' last runs and the load governor
  list                          blocks and holds in force
  hold ACCOUNT [--ttl DURATION] [--reason TEXT]
                                hold the account's outgoing mail (default 5m)
  release ACCOUNT               release the account's mail
  block IP [--ttl DURATION | --permanent] [--reason TEXT]
                                deny the address in CSF (default 24h)
  unblock IP                    remove the address's deny
  shield-disable SITE           add the site to the shield-disable list
  shield-enable SITE            remove the site from the shield-disable list
  quarantine PATH [--finding ID]
                                move a file below BACKDOOR_ROOTS into the root-only quarantine
  quarantine --list             what is in quarantine
  restore ID                    put quarantined file ID back, with its owner, mode and times
  scan PATH|ACCOUNT             scan a path or an account's directories for web shells now
                                (default --timeout 1h)
  report [--since DURATION] [--account NAME] [--severity P1,P2] [--findings PATH]
                                summarise the findings file (default: the last 24h);
                                works without the agent
  help, version

Every command takes --json for output that scripts read. Durations: 90s, 45m, 2h, 7d, 1w, 1h30m.
The socket and the findings file come from the agent's configuration (--config, default
/etc/ravlin/agent.conf). Exit status: 0 done, 1 the agent could not do it, 2 usage, 3 agent not
running, 4 socket missing, 5 permission denied, 6 invalid target or argument, 7 no valid answer.
)";
}

}  // namespace ravlin::ravlinctl
