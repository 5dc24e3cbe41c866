// Web-root scan speed on a realistic hosting tree, against reading the same files.
//
// Builds (once) a tree of real PHP applications from Debian's wordpress, phpmyadmin and
// mediawiki packages under bench/data/tree/home/<site>/public_html (about 9,000 candidate files,
// 90 MB), plants a few web shells, and then measures in one run, each the best of --reps runs
// with a warm page cache:
//   - baseline: reading every candidate file (open, read, close), from a list;
//   - walk+read: walking the tree with the scan's own system calls (directories opened
//     relative to their parent, metadata of each candidate) and reading every candidate;
//   - a full scan by the module (governor allowing everything, findings to a temp file) with the
//     core rules alone and with the extended set, and their ratio;
//   - the scan's own work with each rule set (walk, read, InspectContent per file): the core
//     rules alone and the extended set, and their ratio;
//   - InspectContent alone on the files' contents in memory, in MB/s, with each rule set, next to
//     the eight patterns run one after another, and on 1 MB hostile buffers, each against
//     ordinary PHP with the same rule set.
// Prints times and the ratios to the baseline. Times are process CPU time (user + system), which
// a machine shared with other work disturbs less than wall time; wall time is printed beside.
//
//   backdoor_bench [--data DIR] [--reps N]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "internal/backdoor/module.h"
#include "internal/backdoor/signatures.h"
#include "internal/base/files.h"
#include "internal/governor/governor.h"

#ifndef RAVLIN_BENCH_DATA
#define RAVLIN_BENCH_DATA "bench/data"
#endif

namespace {

using ravlin::backdoor::InspectContent;

struct Sites {
  const char* package;
  int copies;
};
constexpr Sites kSites[] = {{"wordpress", 3}, {"phpmyadmin", 2}, {"mediawiki", 1}};
constexpr int64_t kMaxSize = 512 * 1024;

struct Times {
  double cpu = 0;
  double wall = 0;
};

double cpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}
double wallNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The best (least CPU time) of `reps` runs of `f`.
Times best(int reps, const std::function<void()>& f) {
  Times out{1e300, 1e300};
  for (int i = 0; i < reps; ++i) {
    const double c0 = cpuNow(), w0 = wallNow();
    f();
    const Times t{cpuNow() - c0, wallNow() - w0};
    if (t.cpu < out.cpu) out = t;
  }
  return out;
}

int run(const std::string& cmd) {
  std::fprintf(stderr, "+ %s\n", cmd.c_str());
  return std::system(cmd.c_str());
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Downloads and unpacks the packages once; later runs reuse the tree.
bool prepareTree(const std::string& data) {
  const std::string tree = data + "/tree";
  if (exists(tree + "/.complete")) return true;
  const std::string debs = data + "/debs";
  if (!ravlin::MkdirAll(debs).Ok()) return false;
  run("rm -rf '" + tree + "'");
  for (const Sites& s : kSites) {
    const std::string pattern = debs + "/" + s.package + "_*.deb";
    if (run("ls " + pattern + " >/dev/null 2>&1") != 0 &&
        run("cd '" + debs + "' && apt-get download " + s.package) != 0) {
      std::fprintf(stderr, "cannot download %s\n", s.package);
      return false;
    }
    for (int i = 1; i <= s.copies; ++i) {
      const std::string web =
          tree + "/home/" + s.package + std::to_string(i) + "/public_html";
      if (run("mkdir -p '" + web + "' && dpkg -x " + pattern + " '" + web + "'") != 0) {
        return false;
      }
    }
  }
  // A few planted shells among the real files.
  const std::string wp = tree + "/home/wordpress1/public_html/usr/share/wordpress";
  const std::string shells[][2] = {
      {wp + "/wp-content/uploads/2024/05/thumb.php", "<?php system($_POST['c']); ?>"},
      {wp + "/wp-includes/class-wp-cache.php", "<?php @eval(base64_decode($_REQUEST['x']));"},
      {tree + "/home/mediawiki1/public_html/x.php", "<?php $_GET['f']($_GET['a']); ?>"},
      {tree + "/home/phpmyadmin2/public_html/wso.php", "<?php echo 'FilesMan'; ?>"},
  };
  for (const auto& [path, content] : shells) {
    run("mkdir -p \"$(dirname '" + path + "')\"");
    if (!ravlin::WriteFileAtomic(path, content).Ok()) return false;
  }
  return ravlin::WriteFileAtomic(tree + "/.complete", "").Ok();
}

bool candidateName(const char* name) {
  static const std::set<std::string> exts = {".php", ".phtml", ".php3", ".php4",
                                             ".php5", ".php7", ".phar", ".inc"};
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr) return false;
  std::string ext(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return exts.contains(ext);
}

size_t readAll(int fd, std::string& buf) {
  struct stat st {};
  ::fstat(fd, &st);
  buf.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

size_t readFile(const std::string& path, std::string& buf) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const size_t got = readAll(fd, buf);
  ::close(fd);
  return got;
}

// Walks like the scan, with the same relative system calls (no links followed, .git,
// node_modules and .svn skipped, byte order), and calls `f` for every candidate file with its
// directory and name.
void walkAt(int dirfd, const std::string& path,
            const std::function<void(int, const char*, const std::string&)>& f) {
  DIR* d = ::fdopendir(dirfd);
  if (d == nullptr) {
    ::close(dirfd);
    return;
  }
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    entries.emplace_back(e->d_name, e->d_type);
  }
  std::sort(entries.begin(), entries.end());
  const int fd = ::dirfd(d);
  for (const auto& [name, type] : entries) {
    const std::string child = path + "/" + name;
    if (type == DT_DIR) {
      if (name == ".git" || name == "node_modules" || name == ".svn") continue;
      const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) walkAt(sub, child, f);
      continue;
    }
    if (!candidateName(name.c_str())) continue;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size == 0 || st.st_size > kMaxSize) {
      continue;
    }
    f(fd, name.c_str(), child);
  }
  ::closedir(d);
}

void walk(const std::string& root,
          const std::function<void(int, const char*, const std::string&)>& f) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) walkAt(fd, root, f);
}

std::string repeat(std::string_view unit, std::string_view head = "") {
  std::string s(head);
  while (s.size() < (1 << 20)) s += unit;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data = RAVLIN_BENCH_DATA;
  int reps = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--data") == 0) data = argv[i + 1];
    if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[i + 1]));
  }
  if (!prepareTree(data)) return 1;
  const std::string home = data + "/tree/home";
  ravlin::backdoor::InitSignatures();

  std::vector<std::string> files;
  walk(home, [&](int, const char*, const std::string& p) { files.push_back(p); });
  std::vector<std::string> contents(files.size());
  size_t bytes = 0;
  for (size_t i = 0; i < files.size(); ++i) bytes += readFile(files[i], contents[i]);
  const double mb = bytes / 1e6;
  std::printf("tree: %s\ncandidate files: %zu, %.1f MB\n\n", home.c_str(), files.size(), mb);

  std::string buf;
  size_t sink = 0;
  const Times baseline = best(reps, [&] {
    for (const std::string& f : files) sink += readFile(f, buf);
  });
  const Times walkRead = best(reps, [&] {
    walk(home, [&](int dirfd, const char* name, const std::string&) {
      const int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      sink += readAll(fd, buf);
      ::close(fd);
    });
  });

  struct IdleSource : ravlin::governor::LoadSource {
    ravlin::governor::Sample Read() override {
      return {.Load1 = 0, .NormLoad1 = 0, .MemFreeFrac = 0.5, .CPUs = 1, .Available = true};
    }
  } idle;
  ravlin::governor::Governor gov(ravlin::governor::DefaultOptions(), idle);
  gov.sampleOnce();
  char tmpl[] = "/tmp/ravlin-bench-XXXXXX";
  const std::string tmp = ::mkdtemp(tmpl);
  ravlin::finding::Emitter emit(tmp + "/findings.jsonl");
  struct NullLogger : ravlin::Logger {
    void Log(ravlin::Level, std::string_view, std::span<const ravlin::Field>) override {}
  } quiet;
  size_t findings = 0;
  // The module's full scan with each rule set (RULES_EXTENDED false and true).
  size_t coreFindings = 0;
  auto fullScan = [&](bool extended, size_t& out) {
    return best(reps, [&] {
      ::unlink(emit.Path().c_str());
      auto m = ravlin::backdoor::Module::New(
          {.Roots = {home}, .Server = "bench", .RulesExtended = extended}, gov, emit, quiet);
      m->scanOnce({});
      out = m->Seen().size();
    });
  };
  const Times coreScan = fullScan(false, coreFindings);
  const Times scan = fullScan(true, findings);

  // The scan's work per rule set: the same walk and reads, and InspectContent on each file.
  using ravlin::backdoor::RuleSet;
  const RuleSet sets[] = {RuleSet::Core, RuleSet::Extended};
  const char* setNames[] = {"core rules", "extended set"};
  Times walkInspect[2];
  for (int k = 0; k < 2; ++k) {
    walkInspect[k] = best(reps, [&] {
      walk(home, [&](int dirfd, const char* name, const std::string&) {
        const int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        readAll(fd, buf);
        ::close(fd);
        sink += InspectContent(buf, sets[k]).has_value();
      });
    });
  }

  int hits[2] = {0, 0};
  Times inspect[2];
  for (int k = 0; k < 2; ++k) {
    inspect[k] = best(reps, [&] {
      hits[k] = 0;
      for (const std::string& c : contents) hits[k] += InspectContent(c, sets[k]).has_value();
    });
  }
  // The straightforward form: the eight patterns compiled alike, run one after another.
  RE2::Options latin1;
  latin1.set_encoding(RE2::Options::EncodingLatin1);
  std::vector<std::unique_ptr<RE2>> patterns;
  for (const auto& s : ravlin::backdoor::ContentSignatures()) {
    patterns.push_back(std::make_unique<RE2>(
        re2::StringPiece(s.Pattern.data(), s.Pattern.size()), latin1));
  }
  const Times sequential = best(std::min(reps, 3), [&] {
    for (const std::string& c : contents) {
      for (const auto& re : patterns) {
        if (RE2::PartialMatch(c, *re)) break;
      }
    }
  });

  auto row = [&](const char* name, const Times& t) {
    std::printf("%-40s cpu %8.1f ms  wall %8.1f ms  %6.2fx baseline\n", name, t.cpu * 1e3,
                t.wall * 1e3, t.cpu / baseline.cpu);
  };
  row("baseline: read candidate files", baseline);
  row("walk + read candidate files", walkRead);
  row("full scan (module), core rules", coreScan);
  row("full scan (module), extended set", scan);
  std::printf("  full scan / walk+read: %.2fx; findings written: %zu (core rules: %zu)\n",
              scan.cpu / walkRead.cpu, findings, coreFindings);
  std::printf("  full scan, extended set / core rules: %.2fx cpu, %.2fx wall\n",
              scan.cpu / coreScan.cpu, scan.wall / coreScan.wall);
  row("walk + read + inspect, core rules", walkInspect[0]);
  row("walk + read + inspect, extended set", walkInspect[1]);
  std::printf("  extended set / core rules: %.2fx\n\n", walkInspect[1].cpu / walkInspect[0].cpu);

  double ordinary[2];
  for (int k = 0; k < 2; ++k) {
    ordinary[k] = mb / inspect[k].cpu;
    std::printf("InspectContent, ordinary PHP, %-12s %8.0f MB/s  (%d files with a hit)\n",
                setNames[k], ordinary[k], hits[k]);
  }
  std::printf("eight patterns one after another         %8.0f MB/s  (one pass is %.1fx faster)\n",
              mb / sequential.cpu, sequential.cpu / inspect[0].cpu);
  const std::pair<const char*, std::string> hostile[] = {
      {"1 MB of $_GET[", repeat("$_GET[")},
      {"1 MB of base64 text", repeat("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0NTY3ODkrLw")},
      {"base64_decode(' + 1 MB of base64", repeat("QUJD", "base64_decode('")},
      {"1 MB of eval(", repeat("eval(")},
      {"1 MB of exec(", repeat("exec(")},
      {"1 MB of create_function(", repeat("create_function(")},
      {"1 MB of $f($_GET[", repeat("$f($_GET[")},
      {"1 MB of eval($x);", repeat("eval($x);")},
      {"1 MB of invalid UTF-8", repeat("\xff\xfe\xc3")},
  };
  for (int k = 0; k < 2; ++k) {
    std::printf("\nhostile buffers, %s (cost per byte against ordinary PHP, same rules):\n",
                setNames[k]);
    for (const auto& [name, text] : hostile) {
      const Times t = best(reps, [&] {
        for (int i = 0; i < 10; ++i) sink += InspectContent(text, sets[k]).has_value();
      });
      const double rate = 10 * text.size() / 1e6 / t.cpu;
      std::printf("  InspectContent, %-34s %6.0f MB/s  %5.2fx\n", name, rate,
                  ordinary[k] / rate);
    }
  }
  run("rm -rf '" + tmp + "'");
  return sink == 42 ? 2 : 0;  // keeps the reads from being optimised away
}
