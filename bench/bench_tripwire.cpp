// Starts the real ravlin-tripwire on a sandbox tree and measures, in one run:
//   1. latency from a file's close to its finding line, p50/p99 over 1,000 files written one at
//      a time, next to inotifywait's latency from the same close to its event line;
//   2. the highest sustained rate of new PHP files inspected without a queue overflow;
//   3. a burst of 100,000 files: overflow warning, no crash, still reporting afterwards;
//   4. resident memory with 10,000 and 50,000 watched directories, next to `inotifywait -m -r`;
//   5. catch-up after an overflow: 100,000 files written while the tripwire is stopped, the
//      time from its resumption to the end of its catch-up walk, next to reading the same files
//      once in this process.
// Usage: bench_tripwire [--real-load] [--latency-files N] [--skip-rss] [--catchup-only]
// By default the tripwire runs in a private mount namespace where /proc/loadavg reads as idle, so
// its governor does not pace it on a busy build machine (the "idle machine" of the targets).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::duration;

namespace {

bool gFakeLoad = true;

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror(path.c_str());
    std::exit(1);
  }
  if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::exit(1);
  close(fd);
}

bool waitFor(const std::function<bool()>& cond, double seconds) {
  auto end = Clock::now() + duration<double>(seconds);
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

long rssKB(pid_t pid) {
  std::string s = slurp("/proc/" + std::to_string(pid) + "/status");
  size_t at = s.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(s.c_str() + at + 6);
}

// Starts the tripwire with its configuration; in a private mount namespace with an idle load
// reading unless --real-load.
pid_t startTripwire(const std::string& conf, const std::string& logPath, const std::string& tmp) {
  std::string fakeLoad = tmp + "/loadavg";
  writeFile(fakeLoad, "0.00 0.00 0.00 1/100 1\n");
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(logPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    dup2(fd, 2);
    if (gFakeLoad) {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(fakeLoad.c_str(), "/proc/loadavg", nullptr, MS_BIND, nullptr) != 0) {
        perror("bench: idle load reading (use --real-load)");
        _exit(3);
      }
    }
    setenv("RAVLIN_TRIPWIRE_CONFIG", conf.c_str(), 1);
    execl(RAVLIN_TRIPWIRE_BIN, "ravlin-tripwire", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (!waitFor([&] { return slurp(logPath).find("tripwire started") != std::string::npos; }, 120)) {
    std::fprintf(stderr, "bench: tripwire did not start:\n%s\n", slurp(logPath).c_str());
    std::exit(1);
  }
  return pid;
}

int stopProcess(pid_t pid) {
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Follows the findings file through inotify and collects the paths of new finding lines.
class FindingsTail {
 public:
  explicit FindingsTail(std::string path) : path_(std::move(path)) {
    writeFile(path_, "");
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(fd_, path_.c_str(), IN_MODIFY);
    file_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~FindingsTail() {
    close(fd_);
    close(file_);
  }
  // Waits up to `seconds` for the next batch of lines; returns the paths seen.
  std::vector<std::string> next(double seconds) {
    std::vector<std::string> out;
    auto end = Clock::now() + duration<double>(seconds);
    for (;;) {
      drainFile(out);
      if (!out.empty()) return out;
      // A wake-up may belong to a line already read: wait again until the deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
        char buf[4096];
        while (read(fd_, buf, sizeof buf) > 0) {
        }
      }
    }
  }
  size_t total() const { return total_; }

 private:
  void drainFile(std::vector<std::string>& out) {
    char buf[1 << 16];
    for (ssize_t n; (n = read(file_, buf, sizeof buf)) > 0;) pending_.append(buf, n);
    size_t start = 0, nl;
    while ((nl = pending_.find('\n', start)) != std::string::npos) {
      std::string_view line(pending_.data() + start, nl - start);
      start = nl + 1;
      size_t at = line.find("\"path\":\"");
      if (at == std::string::npos) continue;
      size_t end = line.find('"', at + 8);
      out.emplace_back(line.substr(at + 8, end - at - 8));
      ++total_;
    }
    pending_.erase(0, start);
  }
  std::string path_;
  int fd_ = -1, file_ = -1;
  std::string pending_;
  size_t total_ = 0;
};

struct Percentiles {
  double p50, p99, max;
};
Percentiles percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  return {at(0.50), at(0.99), v.back()};
}

// inotifywait's latency from a close to its event line: the raw notification path.
std::vector<double> inotifywaitLatency(const std::string& dir, int files) {
  int pipeFd[2];
  if (pipe(pipeFd) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFd[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    execlp("inotifywait", "inotifywait", "-m", "-q", "-e", "close_write", "--format", "%f",
           dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeFd[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // its watch is set up
  std::vector<double> lat;
  std::string pending;
  for (int i = 0; i < files; ++i) {
    std::string name = "iw" + std::to_string(i) + ".php";
    writeFile(dir + "/" + name, "<?php echo " + std::to_string(i) + ";\n");
    auto t0 = Clock::now();
    bool seen = false;
    while (!seen) {
      pollfd p{pipeFd[0], POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      char buf[4096];
      ssize_t n = read(pipeFd[0], buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, n);
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        if (pending.compare(0, nl, name) == 0) seen = true;
        pending.erase(0, nl + 1);
      }
    }
    if (!seen) break;
    lat.push_back(duration<double, std::milli>(Clock::now() - t0).count());
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(pipeFd[0]);
  return lat;
}

void makeTree(const std::string& root, int dirs) {
  // 100 accounts, each a public_html with (dirs/100 - 1) subdirectories in two levels.
  int perAccount = dirs / 100;
  for (int a = 0; a < 100; ++a) {
    std::string base = root + "/home/u" + std::to_string(a) + "/public_html";
    fs::create_directories(base);
    int made = 1;
    for (int i = 0; made < perAccount; ++i) {
      std::string d = base + "/d" + std::to_string(i);
      mkdir(d.c_str(), 0755);
      ++made;
      for (int j = 0; j < 9 && made < perAccount; ++j, ++made) {
        mkdir((d + "/s" + std::to_string(j)).c_str(), 0755);
      }
    }
  }
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The value of `key=` in the last line of `text` that contains `msg`.
long lastValue(const std::string& text, const std::string& msg, const std::string& key) {
  const size_t line = text.rfind(msg);
  if (line == std::string::npos) return -1;
  const size_t at = text.find(" " + key + "=", line);
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + key.size() + 2);
}

// 5. Every event past the kernel's queue is lost while the tripwire is stopped; once resumed it
// handles what was queued, reports the overflow and walks its roots for what changed since it
// last had nothing queued.
void catchUp(pid_t pid, const std::string& web, const std::string& log) {
  const std::string dir = web + "/lost";
  mkdir(dir.c_str(), 0755);
  // Past the next whole second, so that the web root's own change (this directory) is older
  // than the time the catch-up starts from, and only lost/ counts as changed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const size_t before = countOf(slurp(log), "tripwire caught up");
  kill(pid, SIGSTOP);
  std::vector<std::string> files;
  for (int i = 0; i < 100000; ++i) {
    files.push_back(dir + "/l" + std::to_string(i) + ".php");
    writeFile(files.back(), "<?php echo " + std::to_string(i) + ";\n");
  }
  const auto resumed = Clock::now();
  kill(pid, SIGCONT);
  const bool done =
      waitFor([&] { return countOf(slurp(log), "tripwire caught up") > before; }, 1200);
  const double took = duration<double>(Clock::now() - resumed).count();
  const std::string text = slurp(log);
  const auto r0 = Clock::now();
  std::string buf(4096, '\0');
  for (const std::string& f : files) {
    const int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    close(fd);
  }
  const double readAll = duration<double>(Clock::now() - r0).count();
  std::printf("catch-up after an overflow of 100000 files: %s; resumed to caught up %.2f s, the "
              "walk itself %ld ms inspecting %ld files; reading the same files here %.2f s; "
              "ratio walk/read %.1fx\n",
              done ? "caught up" : "NOT caught up within 20 min", took,
              lastValue(text, "tripwire caught up", "ms"),
              lastValue(text, "tripwire caught up", "inspected"), readAll,
              lastValue(text, "tripwire caught up", "ms") / 1000.0 / readAll);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int latencyFiles = 1000;
  bool skipRSS = false;
  bool catchupOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--real-load") gFakeLoad = false;
    if (a == "--skip-rss") skipRSS = true;
    if (a == "--latency-files" && i + 1 < argc) latencyFiles = std::atoi(argv[++i]);
    if (a == "--catchup-only") catchupOnly = true;
  }
  char tmpl[] = "/tmp/ravlin-bench-tripwire-XXXXXX";
  std::string tmp = mkdtemp(tmpl);
  std::printf("tripwire benchmark in %s; load average now: %s", tmp.c_str(),
              slurp("/proc/loadavg").c_str());
  std::printf("governor load reading: %s\n", gFakeLoad ? "idle (private /proc/loadavg)" : "real");

  std::string web = tmp + "/home/site1/public_html";
  fs::create_directories(web);
  std::string conf = tmp + "/tripwire.conf";
  writeFile(conf, "ROOTS=" + tmp + "/home/*/public_html\nFINDINGS_PATH=" + tmp +
                      "/findings.jsonl\nSERVER_NAME=bench\n");
  FindingsTail tail(tmp + "/findings.jsonl");
  std::string log = tmp + "/tripwire.log";
  pid_t pid = startTripwire(conf, log, tmp);

  if (catchupOnly) {
    catchUp(pid, web, log);
    stopProcess(pid);
    fs::remove_all(tmp);
    return 0;
  }

  // 1. Latency, one file at a time.
  std::vector<double> lat;
  for (int i = 0; i < latencyFiles; ++i) {
    std::string path = web + "/lat" + std::to_string(i) + ".php";
    writeFile(path, "<?php echo " + std::to_string(i) + ";\n");
    auto t0 = Clock::now();
    bool seen = false;
    while (!seen) {
      auto got = tail.next(10);
      if (got.empty()) break;
      for (const auto& p : got) seen |= p == path;
    }
    if (!seen) {
      std::printf("latency: no finding for %s within 10 s\n", path.c_str());
      break;
    }
    lat.push_back(duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::vector<double> base = inotifywaitLatency(tmp + "/home", latencyFiles);
  if (!lat.empty()) {
    Percentiles ours = percentiles(lat);
    std::printf("latency close->finding over %zu files: p50 %.3f ms  p99 %.3f ms  max %.3f ms\n",
                lat.size(), ours.p50, ours.p99, ours.max);
    if (!base.empty()) {
      Percentiles iw = percentiles(base);
      std::printf("inotifywait close->event line over %zu files: p50 %.3f ms  p99 %.3f ms\n",
                  base.size(), iw.p50, iw.p99);
      std::printf("ratio tripwire/inotifywait: p50 %.2fx  p99 %.2fx  (target p99 < 5 ms: %s)\n",
                  ours.p50 / iw.p50, ours.p99 / iw.p99, ours.p99 < 5 ? "met" : "MISSED");
    }
  }

  // 2. Sustained rate: each step writes its files paced over two seconds, then waits for all.
  double best = 0;
  int step = 0;
  for (int rate : {2000, 5000, 10000, 20000, 40000, 80000}) {
    int n = rate * 2;
    size_t before = tail.total();
    std::string dir = web + "/rate" + std::to_string(step++);
    mkdir(dir.c_str(), 0755);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its watch is added
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto due = start + duration<double>(static_cast<double>(i) / rate);
      if (Clock::now() < due) std::this_thread::sleep_until(due);
      writeFile(dir + "/f" + std::to_string(i) + ".php", "<?php echo 1;\n");
    }
    double wrote = duration<double>(Clock::now() - start).count();
    bool all = waitFor([&] { tail.next(0.05); return tail.total() - before >= static_cast<size_t>(n); }, 30);
    double took = duration<double>(Clock::now() - start).count();
    bool overflow = slurp(log).find("queue overflow") != std::string::npos;
    std::printf("rate %6d files/s asked, %6.0f written/s: %zu/%d inspected in %.2f s",
                rate, n / wrote, tail.total() - before, n, took);
    if (all && !overflow) std::printf(" (%.0f/s)", n / took);
    std::printf("%s\n", overflow ? ", queue overflow" : all ? "" : ", gave up waiting");
    if (!all || overflow) break;
    best = std::max(best, n / took);
  }
  std::printf("highest sustained rate without overflow: %.0f files/s (target 5000: %.2fx)\n",
              best, best / 5000);

  // 3. A burst of 100,000 files: the kernel's queue overflows; the tripwire warns and goes on.
  {
    std::string dir = web + "/burst";
    mkdir(dir.c_str(), 0755);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto start = Clock::now();
    for (int i = 0; i < 100000; ++i) writeFile(dir + "/b" + std::to_string(i) + ".php", "<?php\n");
    double wrote = duration<double>(Clock::now() - start).count();
    std::string sentinel = web + "/after-burst.php";
    bool alive = waitFor([&] { return slurp(log).find("queue overflow") != std::string::npos; }, 60);
    writeFile(sentinel, "<?php\n");
    bool after = waitFor([&] {
      for (const auto& p : tail.next(0.05)) {
        if (p == sentinel) return true;
      }
      return false;
    }, 120);
    std::printf("burst: 100000 files written in %.2f s; overflow warning %s; still reporting "
                "afterwards: %s; process %s\n",
                wrote, alive ? "logged" : "MISSING", after ? "yes" : "NO",
                kill(pid, 0) == 0 ? "alive" : "GONE");
  }
  catchUp(pid, web, log);
  int status = stopProcess(pid);
  std::printf("stopped with status %d\n", status);

  // 4. Resident memory by watched directories.
  if (!skipRSS) {
    long rss[2][2] = {};
    int counts[2] = {10000, 50000};
    int watched[2] = {};
    for (int k = 0; k < 2; ++k) {
      std::string root = tmp + "/rss" + std::to_string(counts[k]);
      makeTree(root, counts[k]);
      std::string c = root + "/tripwire.conf";
      writeFile(c, "ROOTS=" + root + "/home/*/public_html\nFINDINGS_PATH=" + root +
                       "/findings.jsonl\n");
      std::string l = root + "/tripwire.log";
      pid_t p = startTripwire(c, l, tmp);
      std::string text = slurp(l);
      size_t at = text.find("watches=");
      watched[k] = at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 8);
      rss[k][0] = rssKB(p);
      stopProcess(p);

      int errPipe[2];
      if (pipe(errPipe) != 0) return 1;
      pid_t iw = fork();
      if (iw == 0) {
        dup2(errPipe[1], 2);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        execlp("inotifywait", "inotifywait", "-m", "-r", (root + "/home").c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
      }
      close(errPipe[1]);
      std::string err;
      char buf[4096];
      for (ssize_t n; err.find("Watches established") == std::string::npos &&
                      (n = read(errPipe[0], buf, sizeof buf)) > 0;) {
        err.append(buf, n);
      }
      rss[k][1] = rssKB(iw);
      kill(iw, SIGTERM);
      waitpid(iw, nullptr, 0);
      close(errPipe[0]);
      std::printf("RSS with %d directories (tripwire watched %d): tripwire %ld KiB, "
                  "inotifywait -m -r %ld KiB\n",
                  counts[k], watched[k], rss[k][0], rss[k][1]);
    }
    double ours = (rss[1][0] - rss[0][0]) * 1024.0 / (counts[1] - counts[0]);
    double theirs = (rss[1][1] - rss[0][1]) * 1024.0 / (counts[1] - counts[0]);
    std::printf("memory per watched directory (10k -> 50k): tripwire %.0f B, inotifywait %.0f B, "
                "ratio %.2fx\n",
                ours, theirs, ours / theirs);
  }
  fs::remove_all(tmp);
  return 0;
}
