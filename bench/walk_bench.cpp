// The bounded tree walk (internal/base/walk) on the shapes a hostile tenant builds, next to a
// plain recursive walk that keeps one directory open per level (the scheduled scan's former
// way), both measured in the same run, each the best of --reps runs with a warm cache:
//   1. a chain of 20,000 directories: the walk stops 128 levels down and reports the next one;
//      the recursive baseline is given the same limit (it would need 20,000 descriptors and
//      20,000 stack frames without it). Time and peak open descriptors of each.
//   2. a comb: 128 levels, each with a file and a sibling directory holding a file, so that
//      coming back up needs every directory again (re-opened by checked steps once closed).
//   3. with --data DIR (the backdoor bench's tree of real PHP applications): a realistic tree.
// Descriptors are counted in /proc/self/fd at every directory, in a run of their own.
//
//   walk_bench [--reps N] [--dir DIR] [--data DIR]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/walk.h"

namespace {

using Clock = std::chrono::steady_clock;

int openFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;
}

struct Count {
  long dirs = 0;
  long files = 0;
  int peakFds = 0;
};

class Counter : public ravlin::WalkVisitor {
 public:
  explicit Counter(bool sample) : sample_(sample) {}
  ravlin::WalkNext Opened(const ravlin::WalkEntry&, int) override {
    ++c.dirs;
    if (sample_) c.peakFds = std::max(c.peakFds, openFds());
    return ravlin::WalkNext::Go;
  }
  ravlin::WalkNext File(const ravlin::WalkEntry&) override {
    ++c.files;
    return ravlin::WalkNext::Go;
  }
  Count c;

 private:
  const bool sample_;
};

Count boundedWalk(const std::string& root, bool sample) {
  Counter v(sample);
  ravlin::Walk(AT_FDCWD, root.c_str(), root, v);
  return v.c;
}

// The former scan's shape: one DIR open per level while the level below is walked, entries
// sorted by name, subdirectories opened relative to their parent without following links.
void recurse(int dirfd, int depth, int maxDepth, bool sample, Count& c) {
  DIR* dir = ::fdopendir(dirfd);
  if (dir == nullptr) {
    ::close(dirfd);
    return;
  }
  ++c.dirs;
  if (sample) c.peakFds = std::max(c.peakFds, openFds());
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    entries.emplace_back(e->d_name, e->d_type);
  }
  std::sort(entries.begin(), entries.end());
  const int fd = ::dirfd(dir);
  for (const auto& [name, type] : entries) {
    unsigned char t = type;
    if (t == DT_UNKNOWN || t == DT_DIR) {
      struct stat st {};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      t = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (t != DT_DIR) {
      ++c.files;
      continue;
    }
    if (depth + 1 > maxDepth) continue;
    const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) recurse(sub, depth + 1, maxDepth, sample, c);
  }
  ::closedir(dir);
}

Count recursiveWalk(const std::string& root, bool sample) {
  Count c;
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) recurse(fd, 0, ravlin::kMaxWalkDepth, sample, c);
  return c;
}

double bestMs(int reps, const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

bool makeDir(int at, const char* name) { return ::mkdirat(at, name, 0755) == 0; }

void touch(int at, const char* name) {
  const int f = ::openat(at, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (f >= 0) ::close(f);
}

// `levels` directories "d" one in another; with `comb`, each level also holds a file "f" and a
// directory "z" with a file "g" in it.
void build(const std::string& top, int levels, bool comb) {
  ::mkdir(top.c_str(), 0755);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < levels && fd >= 0; ++i) {
    makeDir(fd, "d");
    if (comb) {
      touch(fd, "f");
      makeDir(fd, "z");
      const int z = ::openat(fd, "z", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      touch(z, "g");
      ::close(z);
    }
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd >= 0) ::close(fd);
}

void compare(const char* what, const std::string& root, int reps) {
  Count walk;
  Count rec;
  const double walkMs = bestMs(reps, [&] { walk = boundedWalk(root, false); });
  const double recMs = bestMs(reps, [&] { rec = recursiveWalk(root, false); });
  const int base = openFds();
  const int walkPeak = boundedWalk(root, true).peakFds - base;
  const int recPeak = recursiveWalk(root, true).peakFds - base;
  std::printf("%-44s walk %9.3f ms  %5d fds | recursive %9.3f ms  %5d fds | time ratio %.2fx"
              "  (%ld dirs, %ld files; recursive %ld dirs, %ld files)\n",
              what, walkMs, walkPeak, recMs, recPeak, walkMs / recMs, walk.dirs, walk.files,
              rec.dirs, rec.files);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int reps = 5;
  std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string data;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--reps") reps = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--dir") base = argv[i + 1];
    if (a == "--data") data = argv[i + 1];
  }
  std::string tmpl = base + "/ravlin-walk-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string tmp = tmpl;
  std::printf("walk benchmark in %s, best of %d; descriptors counted beyond the %d open at "
              "start; depth limit %d\n",
              tmp.c_str(), reps, openFds(), ravlin::kMaxWalkDepth);

  auto t0 = Clock::now();
  build(tmp + "/chain", 20000, false);
  std::printf("chain of 20000 levels built in %.0f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  compare("chain of 20000 levels", tmp + "/chain", reps);
  build(tmp + "/comb", ravlin::kMaxWalkDepth, true);
  compare("comb of 128 levels", tmp + "/comb", reps);
  if (!data.empty()) compare(("tree " + data).c_str(), data, reps);
  // GNU rm walks any depth; on tmpfs it is quick even for 20,000 levels.
  return std::system(("rm -rf -- '" + tmp + "'").c_str()) == 0 ? 0 : 1;
}
