#include "cmd/ravlin-tripwire/watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/base/path.h"

namespace ravlin::tripwire {
namespace {

Error sysErr(std::string_view op, int errnum) {
  return Error("tripwire: " + std::string(op) + ": " + std::strerror(errnum));
}

std::chrono::steady_clock::duration windowOf(int64_t ms) {
  using D = std::chrono::steady_clock::duration;
  constexpr int64_t kMaxMS = std::chrono::duration_cast<std::chrono::milliseconds>(D::max()).count();
  if (ms >= kMaxMS) return D::max();
  return std::chrono::milliseconds(ms < 0 ? 0 : ms);
}

bool emptyRegularFile(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

Clocks withDefaults(Clocks c) {
  if (!c.Mono) c.Mono = [] { return std::chrono::steady_clock::now(); };
  c.Wall = OrSystemClock(std::move(c.Wall));
  return c;
}

uint32_t readU32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

watcher::watcher(Fd fd, Fd wakeFd, governor::Governor& gov, finding::Emitter& emit, Logger& log,
                 config cfg, Clocks clocks, Counters counters)
    : fd_(std::move(fd)),
      wakeFd_(std::move(wakeFd)),
      cfg_(std::move(cfg)),
      gov_(gov),
      emit_(emit),
      log_(log),
      clocks_(withDefaults(std::move(clocks))),
      counters_(counters),
      window_(windowOf(cfg_.DebounceMS)),
      buf_(new char[kReadBufferSize]) {}

watcher::~watcher() = default;

Result<std::unique_ptr<watcher>> watcher::newWatcher(governor::Governor& gov,
                                                     finding::Emitter& emit, Logger& log,
                                                     config cfg, Clocks clocks, Counters counters) {
  Fd fd(inotify_init1(IN_CLOEXEC));
  if (!fd.Valid()) return Fail(sysErr("inotify_init1", errno));
  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) return Fail(sysErr("eventfd", errno));
  return std::unique_ptr<watcher>(new watcher(std::move(fd), std::move(wake), gov, emit, log,
                                              std::move(cfg), std::move(clocks), counters));
}

void watcher::close() { fd_.Reset(); }

bool watcher::addWatch(const std::string& dir) {
  // A symbolic link put in place of the directory after it was listed must not be followed.
  const int wd =
      inotify_add_watch(fd_.Get(), dir.c_str(), kWatchMask | IN_DONT_FOLLOW | IN_ONLYDIR);
  return recordWatch(wd, errno, dir);
}

bool watcher::recordWatch(int wd, int errnum, const std::string& dir) {
  if (wd < 0) {
    log_.Warn("tripwire: could not watch dir (raise fs.inotify.max_user_watches?)",
              {{"dir", dir}, {"err", sysErr("inotify_add_watch", errnum)}});
    return false;
  }
  std::lock_guard lock(mu_);
  wd2p_[wd] = dir;
  return true;
}

// The walk opens each directory itself (never through a symbolic link) and checks that it is
// the same directory its parent listed, then watches it through its descriptor. A hosting user
// who swaps a directory for a link to "/" while the walk runs thus cannot make it watch, or
// walk, anything outside the tree.
int watcher::addTree(const std::string& root) {
  std::string start = CleanPath(root);
  struct stat st;
  if (lstat(start.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;

  int count = 0;
  std::vector<PendingDir> stack{{start, st.st_dev, st.st_ino}};
  while (!stack.empty()) {
    PendingDir p = std::move(stack.back());
    stack.pop_back();
    if (isIgnored(p.path + "/")) continue;

    Fd dfd(open(p.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!dfd.Valid()) continue;  // gone or unreadable: passed over
    if (fstat(dfd.Get(), &st) != 0 || st.st_dev != p.dev || st.st_ino != p.ino) continue;
    if (watchOpened(dfd.Get(), p.path)) ++count;
    // Pushed in reverse so that the walk visits names in ascending byte order.
    std::vector<PendingDir> children = subdirs(std::move(dfd), p.path);
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  }
  return count;
}

bool watcher::watchOpened(int dfd, const std::string& path) {
  const std::string procPath = "/proc/self/fd/" + std::to_string(dfd);
  const int wd = inotify_add_watch(fd_.Get(), procPath.c_str(), kWatchMask);
  const int errnum = errno;
  if (wd < 0 && errnum == ENOENT && access("/proc/self/fd", F_OK) != 0) {
    // Without /proc, watch by name; addWatch refuses links by itself.
    return addWatch(path);
  }
  return recordWatch(wd, errnum, path);
}

std::vector<watcher::PendingDir> watcher::subdirs(Fd dfd, const std::string& path) {
  std::vector<PendingDir> children;
  const int fd = dfd.Get();
  DIR* d = fdopendir(fd);
  if (d == nullptr) return children;
  (void)dfd.Release();  // closed with the DIR
  while (dirent* ent = readdir(d)) {
    const char* name = ent->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (ent->d_type != DT_DIR && ent->d_type != DT_UNKNOWN) continue;
    struct stat cst;
    if (fstatat(fd, name, &cst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(cst.st_mode)) continue;
    children.push_back({JoinClean(path, name), cst.st_dev, cst.st_ino});
  }
  closedir(d);
  std::sort(children.begin(), children.end(),
            [](const PendingDir& a, const PendingDir& b) { return a.path < b.path; });
  return children;
}

void watcher::run(std::stop_token stop) {
  uint64_t drained;
  while (read(wakeFd_.Get(), &drained, sizeof drained) > 0) {
  }
  runStop_ = stop;
  std::stop_callback wake(stop, [this] {
    uint64_t one = 1;
    while (write(wakeFd_.Get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  });

  if (!fd_.Valid()) {
    // poll() would pass over a closed instance and wait for cancellation alone.
    log_.Warn("tripwire: inotify read error", {{"err", sysErr("read", EBADF)}});
    return;
  }
  pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {wakeFd_.Get(), POLLIN, 0}};
  for (;;) {
    if (stop.stop_requested()) return;
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && fds[1].revents != 0) return;
    ssize_t got = n < 0 ? -1 : read(fd_.Get(), buf_.get(), kReadBufferSize);
    if (got < 0) {
      int e = errno;
      if (e == EINTR || e == EAGAIN) continue;
      if (stop.stop_requested()) return;
      log_.Warn("tripwire: inotify read error", {{"err", sysErr("read", e)}});
      return;
    }
    parse(buf_.get(), static_cast<size_t>(got));
  }
}

std::optional<EventRecord> nextRecord(std::string_view buf, size_t& off) {
  constexpr size_t kHeader = 16;
  if (off > buf.size() || buf.size() - off < kHeader) return std::nullopt;
  const char* p = buf.data() + off;
  const uint32_t nameLen = readU32(p + 12);
  if (nameLen > buf.size() - off - kHeader) return std::nullopt;
  std::string_view name(p + kHeader, nameLen);
  while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
  off += kHeader + nameLen;
  return EventRecord{static_cast<int32_t>(readU32(p)), readU32(p + 4), name};
}

void watcher::parse(const char* buf, size_t len) {
  const std::string_view bytes(buf, len);
  size_t off = 0;
  while (const std::optional<EventRecord> r = nextRecord(bytes, off)) {
    handle(r->Wd, r->Mask, r->Name);
  }
}

void watcher::handle(int32_t wd, uint32_t mask, std::string_view name) {
  if (mask & kInQOverflow) {
    metrics::Inc(counters_.Overflows);
    log_.Warn("tripwire: inotify queue overflow — some events were dropped");
    return;
  }
  if (mask & kInIgnored) {
    // The kernel dropped this watch (its directory is gone) and never hands the number out
    // again soon; forgetting it keeps a tree that is created and removed in a loop from
    // growing the table without end.
    std::lock_guard lock(mu_);
    wd2p_.erase(wd);
    return;
  }
  // The kernel names one entry of the directory: never "." or "..", a slash or a zero byte.
  // Anything else would make the path point somewhere the watch does not cover.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return;
  }

  std::string dir = dirOf(wd);
  if (dir.empty()) return;
  std::string path = JoinClean(dir, name);

  if (mask & kInIsDir) {
    if ((mask & kInNewDir) != 0 && !isIgnored(path + "/")) addTree(path);
    return;
  }
  if (!hasWatchedExt(path) || isIgnored(path)) return;
  if ((mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) == 0 && emptyRegularFile(path)) {
    // Files have usable content only after IN_CLOSE_WRITE. A file still empty when its
    // creation is seen is being written: inspecting it now would report the upload of a web
    // shell as plain new PHP and the debounce would then drop the close-write that follows.
    return;
  }
  if (debounced(path)) return;
  scan(path);
  // The inspection may have waited seconds for the governor and read the file as it is now:
  // the window restarts here, so the close-write that queued up meanwhile counts as the same
  // burst instead of a second report.
  restartWindow(path);
}

void watcher::restartWindow(const std::string& path) {
  SteadyTime now = clocks_.Mono();
  std::lock_guard lock(debMu_);
  auto it = seen_.find(path);
  if (it == seen_.end() || it->second == now) return;
  it->second = now;
  seenOrder_.emplace_back(now, path);
}

// The window runs from the last event let through, so a file rewritten continuously is
// inspected once per window rather than never. Expired entries are dropped only once the table
// outgrows kDebouncePruneAbove; seenOrder_ keeps them oldest first so that a prune costs only
// what it removes, even in a burst of many thousand new files.
bool watcher::debounced(const std::string& path) {
  SteadyTime now = clocks_.Mono();
  std::lock_guard lock(debMu_);
  auto it = seen_.find(path);
  if (it != seen_.end() && now - it->second < window_) return true;
  if (it != seen_.end()) {
    it->second = now;
  } else {
    seen_.emplace(path, now);
  }
  seenOrder_.emplace_back(now, path);
  pruneSeenLocked(now);
  return false;
}

void watcher::pruneSeenLocked(SteadyTime now) {
  if (seen_.size() > kDebouncePruneAbove) {
    while (!seenOrder_.empty() && now - seenOrder_.front().first > window_) {
      auto it = seen_.find(seenOrder_.front().second);
      if (it != seen_.end() && it->second == seenOrder_.front().first) seen_.erase(it);
      seenOrder_.pop_front();
    }
  }
  // Leftovers of paths let through again pile up while the table stays small; drop them once
  // they outnumber the live entries.
  if (seenOrder_.size() > 2 * std::max(seen_.size(), kDebouncePruneAbove)) {
    std::deque<std::pair<SteadyTime, std::string>> live;
    for (auto& e : seenOrder_) {
      auto it = seen_.find(e.second);
      if (it != seen_.end() && it->second == e.first) live.push_back(std::move(e));
    }
    seenOrder_ = std::move(live);
  }
}

bool watcher::hasWatchedExt(std::string_view path) const {
  for (const std::string& ext : cfg_.Exts) {
    if (ext.size() > path.size()) continue;
    std::string_view tail = path.substr(path.size() - ext.size());
    bool eq = std::equal(tail.begin(), tail.end(), ext.begin(), [](char a, char b) {
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      return a == b;
    });
    if (eq) return true;
  }
  return false;
}

bool watcher::isIgnored(std::string_view path) const {
  for (const std::string& s : cfg_.IgnoreSubstr) {
    if (path.find(s) != std::string_view::npos) return true;
  }
  return false;
}

std::string watcher::dirOf(int32_t wd) const {
  std::lock_guard lock(mu_);
  auto it = wd2p_.find(wd);
  return it == wd2p_.end() ? std::string() : it->second;
}

size_t watcher::watchCount() const {
  std::lock_guard lock(mu_);
  return wd2p_.size();
}

size_t watcher::debounceEntries() {
  std::lock_guard lock(debMu_);
  return seen_.size();
}

}  // namespace ravlin::tripwire
