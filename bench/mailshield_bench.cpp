// Mail shield throughput on a generated Exim main log, against `grep -c ' <= '` on the same file
// in the same run, each timed as a user sees it: from the start of a program to its end. The
// shield's program is this one, started again with --poll-once: it builds the module (state
// loaded, offset read), polls once (reads, splits, parses, observes, writes the offset and the
// state) and exits; again with --poll-once-counted, with the metrics' line and byte counters, to
// show what counting costs. Then the cost per message of a recipient spray at two window sizes.
//
//   bench_mailshield [lines] [dir]     (defaults: 1000000 lines, a fresh directory under TMPDIR)
//
// The log imitates a busy shared host: about a quarter arrival lines (local scripts, SMTP AUTH,
// bounces, inbound mail), the rest deliveries, deferrals, failures, completions, rejections,
// connection and cwd lines; hundreds of accounts; subjects with spaces, escaped quotes and octal
// escapes; a few planted bursts. Nothing is kept: the directory is removed at the end.
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <cstdlib>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/finding/finding.h"
#include "internal/governor/governor.h"
#include "internal/governor/testutil.h"
#include "internal/mailshield/mailshield.h"
#include "internal/mailshield/tracker.h"

namespace ravlin::mailshield {
namespace {

using Steady = std::chrono::steady_clock;

class NullLogger : public Logger {
 public:
  void Log(Level, std::string_view, std::span<const Field>) override {}
};

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Wall-clock and CPU seconds of one run. The machine may be shared: CPU time says what the
// work costs on one core, wall time what it took here.
struct Timing {
  double wall = 1e9;
  double cpu = 1e9;
  void keepBest(const Timing& t) {
    wall = std::min(wall, t.wall);
    cpu = std::min(cpu, t.cpu);
  }
};

std::string stamp(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

struct Generated {
  int64_t lines = 0;
  int64_t arrivals = 0;
  size_t bytes = 0;
};

Generated generate(const std::string& path, int64_t total) {
  std::mt19937_64 rng(20260704);
  auto pick = [&](uint64_t n) { return rng() % n; };
  static const char* const kSubjects[] = {
      "Weekly report - week 6790",
      "Invoice 56969 from Site Services",
      "Caf\\303\\251 na\\303\\257ve r\\303\\251sum\\303\\251 \\342\\200\\224 update",
      "He said \\\"hi\\\" <= read this",
      "New comment on \\\"My first post\\\"",
      "Backup completed (server 50652)",
      "\\303\\234bersicht f\\303\\274r M\\303\\244rz",
      "Fwd: Re: quote for 37085 units",
      "Price check: items <= $20 this week",
      "A=login:fake U=fake S=1 for x@y.example",
  };
  static const char* const kDomains[] = {"gmail.com",   "yahoo.com",  "example.net",
                                         "outlook.com", "aol.com",    "shop.example.co.uk",
                                         "gmx.net",     "comcast.net"};
  std::string out;
  out.reserve(static_cast<size_t>(total) * 150);
  Generated g;
  int64_t t = 1797060000;  // mid-December 2026
  int id = 0;
  auto msgid = [&] {
    char buf[24];
    snprintf(buf, sizeof buf, "1xd%04X-000%c%c%c-%02X", id & 0xffff, 'A' + id % 26,
             'a' + (id / 26) % 26, '0' + id % 10, id % 64);
    ++id;
    return std::string(buf);
  };
  auto rcpt = [&] {
    std::string r = "user";
    r += std::to_string(pick(50000));
    r += '@';
    r += kDomains[pick(8)];
    return r;
  };
  auto line = [&](const std::string& text) {
    out += stamp(t);
    out += ' ';
    out += text;
    out += '\n';
    ++g.lines;
  };
  while (g.lines < total) {
    t += static_cast<int64_t>(pick(2));
    const uint64_t kind = pick(100);
    const std::string m = msgid();
    if (kind < 25) {
      ++g.arrivals;
      const uint64_t shape = pick(10);
      const std::string subject = kSubjects[pick(10)];
      std::string to;
      for (uint64_t n = 1 + pick(3); n > 0; --n) {
        to += ' ';
        to += rcpt();
      }
      if (shape < 5) {
        const std::string site = "site" + std::to_string(pick(400));
        line("cwd=/home/" + site + "/public_html 3 args: /usr/sbin/sendmail -t -i");
        line(m + " <= " + site + "@host.example U=" + site +
             " P=local S=" + std::to_string(500 + pick(20000)) + " T=\"" + subject + "\" from <" +
             site + "@host.example> for" + to);
      } else if (shape < 8) {
        const uint64_t n = pick(200);
        const std::string user =
            "info" + std::to_string(n) + "@client" + std::to_string(n * 7 % 97) + ".example";
        line(m + " <= " + user + " H=(webmail.vm) [203.0.113." + std::to_string(pick(250)) +
             "]:" + std::to_string(40000 + pick(20000)) +
             " I=[192.0.2.1]:587 P=esmtpa A=dovecot_login:" + user +
             " S=" + std::to_string(900 + pick(30000)) + " id=" + m + "@vm T=\"" + subject +
             "\" from <" + user + "> for" + to);
      } else if (shape < 9) {
        line(m + " <= <> R=" + m +
             " U=mailnull P=local S=2389 T=\"Mail delivery failed: "
             "returning message to sender\" from <> for site" +
             std::to_string(pick(400)) + "@host.example");
      } else {
        line(m + " <= sender" + std::to_string(pick(9999)) + "@remote.example H=mx" +
             std::to_string(pick(9)) + ".remote.example [198.51.100." + std::to_string(pick(250)) +
             "]:" + std::to_string(30000 + pick(30000)) +
             " I=[192.0.2.1]:25 P=esmtps X=TLS1.3:TLS_AES_256_GCM_SHA384:256 CV=no S=" +
             std::to_string(2000 + pick(50000)) + " id=x" + m + "@remote.example for site" +
             std::to_string(pick(400)) + "@host.example");
      }
    } else if (kind < 50) {
      line(m + " => " + rcpt() + " F=<site" + std::to_string(pick(400)) +
           "@host.example> R=dnslookup T=remote_smtp S=" + std::to_string(pick(30000)) +
           " H=mx.example.net [192.0.2." + std::to_string(pick(250)) +
           "] X=TLS1.3:TLS_AES_256_GCM_SHA384:256 CV=yes C=\"250 2.0.0 OK queued\"");
    } else if (kind < 60) {
      line(m + " == " + rcpt() +
           " R=dnslookup T=remote_smtp defer (-44) H=mx.example.net [192.0.2.9]: SMTP error "
           "from remote mail server after RCPT TO:<x@example.net>: 451 4.7.1 Try again later");
    } else if (kind < 62) {
      line(m + " ** " + rcpt() + " F=<site" + std::to_string(pick(400)) +
           "@host.example>: Unrouteable address");
    } else if (kind < 77) {
      line(m + " Completed");
    } else if (kind < 80) {
      line("H=(DESKTOP-4HJ2K9L) [198.51.100." + std::to_string(pick(250)) +
           "]:52232 I=[192.0.2.1]:25 F=<someone@outside.example> rejected RCPT <" + rcpt() +
           ">: relay not permitted");
    } else if (kind < 90) {
      line("SMTP connection from [198.51.100." + std::to_string(pick(250)) +
           "]:" + std::to_string(30000 + pick(30000)) +
           " I=[192.0.2.1]:25 (TCP/IP connection count = " + std::to_string(1 + pick(20)) + ")");
    } else {
      line("cwd=/var/spool/exim 3 args: /usr/sbin/exim -Mc " + m);
    }
    // A handful of spam bursts: one account sends a run of messages within a minute or two.
    if (g.lines % 200000 == 100000) {
      const std::string site = "site" + std::to_string(pick(400));
      for (int i = 0; i < 80 && g.lines < total; ++i) {
        line(msgid() + " <= " + site + "@host.example U=" + site +
             " P=local S=1900 T=\"Cheap \\\"meds\\\"\" from <" + site + "@host.example> for " +
             rcpt());
        ++g.arrivals;
      }
    }
  }
  if (Error err = WriteFileAtomic(path, out); !err.Ok()) {
    fprintf(stderr, "cannot write %s: %s\n", path.c_str(), err.Text().c_str());
    exit(1);
  }
  g.bytes = out.size();
  return g;
}

// Runs a program to its end with its output in `out` (not /dev/null: GNU grep stops at the first
// match when its output goes there); wall-clock and CPU time of the child.
Timing timeProgram(const std::vector<std::string>& argv, const std::string& out) {
  fflush(stdout);
  std::vector<char*> av;
  for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  const auto start = Steady::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (freopen(out.c_str(), "w", stdout) == nullptr) _exit(126);
    execvp(av[0], av.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  const double wall = seconds(Steady::now() - start);
  // grep -c exits 1 when it counts nothing; anything else is a failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
    fprintf(stderr, "%s failed\n", argv[0].c_str());
    exit(1);
  }
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return Timing{wall, secs(ru.ru_utime) + secs(ru.ru_stime)};
}

// The shield's whole run on the log: module built from a fresh state directory whose offset is
// 0, one poll, exit. Prints the trips and accounts for the parent's check line. `counted`: with
// the lines and bytes counters the agent hands in for its metrics.
int pollOnce(const std::string& dir, const std::string& log, bool counted = false) {
  const std::string state = dir + "/state";
  governor::FakeLoadSource src(governor::IdleSample());
  governor::Governor gov(governor::DefaultOptions(), src);
  gov.sampleOnce();
  finding::Emitter emit(state + "/findings.jsonl");
  NullLogger nolog;
  metrics::Counter lines, bytes;
  ReadLimits limits;
  if (const char* chunk = getenv("BENCH_CHUNK_KB")) limits.Chunk = size_t(atoll(chunk)) << 10;
  Module m({.LogPath = log,
            .OffsetPath = state + "/offset",
            .StatePath = state + "/state.json",
            .Server = "bench",
            .Limits = limits,
            .LogLines = counted ? &lines : nullptr,
            .LogBytes = counted ? &bytes : nullptr},
           gov, emit, nullptr, nolog);
  const int trips = m.pollOnce({});
  printf("%d trips, %zu accounts\n", trips, m.tracker().accountCount());
  return 0;
}

void freshState(const std::string& dir) {
  const std::string state = dir + "/state";
  std::filesystem::remove_all(state);
  (void)MkdirAll(state);
  (void)WriteFileAtomic(state + "/offset", "0");
}

// A spray: one account sends one message per new recipient, paced so that `window` distinct
// recipients fall in every hour, for `messages` messages. The window fills and then keeps
// expiring, so every message costs one new recipient and one expiry whatever the window size.
// Returns CPU nanoseconds per message.
double sprayNsPerMessage(const std::vector<std::string>& addrs, int64_t window, bool naive) {
  const int64_t messages = static_cast<int64_t>(addrs.size());
  const int64_t t0 = 1797060000;
  const double cpu0 = cpuSeconds();
  if (naive) {
    // The walk over every recipient on every message that the expiry queue replaced.
    std::unordered_map<std::string, int64_t> seen;
    for (int64_t i = 0; i < messages; ++i) {
      const int64_t now = t0 + i * 3600 / window;
      seen[addrs[static_cast<size_t>(i)]] = now;
      std::erase_if(seen, [&](const auto& kv) { return kv.second < now - 3600; });
    }
  } else {
    Tracker tr(DefaultConfig());
    Event ev;
    ev.Account = "sprayer";
    ev.Recipients.resize(1);
    for (int64_t i = 0; i < messages; ++i) {
      ev.Time = UnixTime{t0 + i * 3600 / window, 0};
      ev.Recipients[0] = addrs[static_cast<size_t>(i)];
      (void)tr.Observe(ev);
    }
  }
  return (cpuSeconds() - cpu0) * 1e9 / static_cast<double>(messages);
}

void sprays() {
  auto addresses = [](int64_t n) {
    std::vector<std::string> v;
    v.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) v.push_back("victim" + std::to_string(i) + "@example.net");
    return v;
  };
  const std::vector<std::string> many = addresses(300000);
  double small = 1e9, large = 1e9;
  for (int round = 0; round < 3; ++round) {
    small = std::min(small, sprayNsPerMessage(many, 100, false));
    large = std::min(large, sprayNsPerMessage(many, 100000, false));
  }
  printf("spray, 300000 messages each to a new recipient (cpu ns/message, best of 3)\n");
  printf("  100 distinct recipients per hour          %8.1f\n", small);
  printf("  100000 distinct recipients per hour       %8.1f   ratio %.2f\n", large, large / small);
  // The full walk is quadratic: measured on fewer messages, at a window of 100 and of 10000.
  const std::vector<std::string> few = addresses(30000);
  const double walkSmall = sprayNsPerMessage(few, 100, true);
  const double walkLarge = sprayNsPerMessage(few, 10000, true);
  printf("  walk over every recipient, 100 per hour   %8.1f\n", walkSmall);
  printf("  walk over every recipient, 10000 per hour %8.1f   ratio %.2f\n", walkLarge,
         walkLarge / walkSmall);
}

std::string loadAverage() {
  Result<std::string> text = ReadFile("/proc/loadavg");
  if (!text) return "unknown";
  std::string s = *text;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

int run(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--poll-once") return pollOnce(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--poll-once-counted")
    return pollOnce(argv[2], argv[3], true);
  const int64_t total = argc > 1 ? std::atoll(argv[1]) : 1000000;
  std::string dir;
  bool own = false;
  if (argc > 2) {
    dir = argv[2];
    (void)MkdirAll(dir);
  } else {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ravlin-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
    own = true;
  }
  const std::string log = dir + "/exim_mainlog";
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  if (getenv("BENCH_ONLY_SHIELD") != nullptr) {  // for profiling the module alone: reuses `dir`
    for (int i = 0; i < 10; ++i) {
      freshState(dir);
      pollOnce(dir, log);
    }
    return 0;
  }
  const Generated g = generate(log, total);
  printf("generated %lld lines (%.1f MB), %lld arrival lines (%.1f%%)\n",
         static_cast<long long>(g.lines), g.bytes / 1e6, static_cast<long long>(g.arrivals),
         100.0 * g.arrivals / g.lines);
  printf("load average before: %s\n", loadAverage().c_str());

  constexpr int kRounds = 7;
  const std::vector<std::string> grep = {"grep", "-c", " <= ", log};
  const std::vector<std::string> shield = {self, "--poll-once", dir, log};
  const std::vector<std::string> shieldCounted = {self, "--poll-once-counted", dir, log};
  Timing base, ours, counted;
  const std::string out = dir + "/out";
  timeProgram(grep, out);  // warm the page cache
  for (int i = 0; i < kRounds; ++i) {
    base.keepBest(timeProgram(grep, out));
    freshState(dir);
    ours.keepBest(timeProgram(shield, out));
    freshState(dir);
    counted.keepBest(timeProgram(shieldCounted, out));
  }
  timeProgram(grep, out);
  printf("grep counted %s", ReadFile(out).value_or("?\n").c_str());
  const double lines = static_cast<double>(g.lines);
  printf("best of %d runs, start to end       wall: M lines/s (s)    cpu: M lines/s (s)\n",
         kRounds);
  printf("grep -c ' <= ' (baseline)            %8.2f (%.3f)       %8.2f (%.3f)\n",
         lines / base.wall / 1e6, base.wall, lines / base.cpu / 1e6, base.cpu);
  printf("mail shield, one poll                %8.2f (%.3f)       %8.2f (%.3f)\n",
         lines / ours.wall / 1e6, ours.wall, lines / ours.cpu / 1e6, ours.cpu);
  printf("ratio mail shield / grep             %8.3f                %8.3f   (<= 1 is as fast)\n",
         ours.wall / base.wall, ours.cpu / base.cpu);
  printf("mail shield, lines+bytes counted     %8.2f (%.3f)       %8.2f (%.3f)\n",
         lines / counted.wall / 1e6, counted.wall, lines / counted.cpu / 1e6, counted.cpu);
  printf("ratio counted / not counted          %8.3f                %8.3f\n",
         counted.wall / ours.wall, counted.cpu / ours.cpu);
  printf("load average after: %s\n", loadAverage().c_str());
  fflush(stdout);
  freshState(dir);
  if (system(("'" + self + "' --poll-once '" + dir + "' '" + log + "'").c_str()) != 0) return 1;

  sprays();
  if (own) std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace ravlin::mailshield

int main(int argc, char** argv) { return ravlin::mailshield::run(argc, argv); }
