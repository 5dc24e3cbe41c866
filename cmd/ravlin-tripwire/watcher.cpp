#include "cmd/ravlin-tripwire/watcher.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "cmd/ravlin-tripwire/glob.h"
#include "internal/base/calendar.h"
#include "internal/base/path.h"
#include "internal/base/walk.h"

namespace ravlin::tripwire {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
// A refresh period beyond a year is taken as a year (the steady clock must not overflow).
constexpr int64_t kMaxRefreshSeconds = 365LL * 24 * 3600;

Error sysErr(std::string_view op, int errnum) {
  return Error("tripwire: " + std::string(op) + ": " + std::strerror(errnum));
}

std::chrono::steady_clock::duration windowOf(int64_t ms) {
  using D = std::chrono::steady_clock::duration;
  constexpr int64_t kMaxMS = std::chrono::duration_cast<std::chrono::milliseconds>(D::max()).count();
  if (ms >= kMaxMS) return D::max();
  return std::chrono::milliseconds(ms < 0 ? 0 : ms);
}

bool emptyRegularFileAt(int dirfd, const char* name) {
  struct stat st;
  return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         st.st_size == 0;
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

// Whether `path` is `dir` or below it.
bool inside(std::string_view path, std::string_view dir) {
  if (!path.starts_with(dir)) return false;
  return path.size() == dir.size() || dir == "/" || path[dir.size()] == '/';
}

// When the window opened at `at` ends, saturated (DEBOUNCE_MS may be absurdly large).
SteadyTime windowEnd(SteadyTime at, std::chrono::steady_clock::duration window) {
  return window < SteadyTime::max() - at ? at + window : SteadyTime::max();
}

int pollTimeoutMS(std::chrono::steady_clock::duration left) {
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

// Watches what a walk meets, reports what is too deep, and inspects the files a walk of this
// kind is for. Keeps, per level of the current path, the watch put on that directory, whether
// it changed since the walk's time, and whether its watch was refused.
class watcher::TreeVisitor final : public WalkVisitor {
 public:
  TreeVisitor(watcher& w, uint32_t root, int startDepth, Inspect how)
      : w_(w), root_(root), start_(startDepth), how_(how) {}

  WalkNext Directory(const WalkEntry& e) override {
    if (w_.stopping()) return WalkNext::Stop;
    if (w_.isIgnored(e.Path + "/")) return WalkNext::Skip;
    Level& l = level(e.Depth);  // first: it may grow the vector that `up` points into
    const Level* up = parent(e.Depth);
    // A directory that changed after `since` may have been moved in with old files, or have
    // had entries made while events were lost: everything below it counts as changed.
    l = Level{.changed = (up != nullptr && up->changed) ||
                         (how_.since > 0 && e.St->st_ctim.tv_sec >= how_.since)};
    return WalkNext::Go;
  }

  WalkNext TooDeep(const WalkEntry& e) override {
    w_.reportDeep(e.Path, e.Depth, *e.St);
    return WalkNext::Go;
  }

  WalkNext Opened(const WalkEntry& e, int fd) override {
    Level& l = level(e.Depth);
    Watch watch{e.Path, e.St->st_dev, e.St->st_ino, e.Depth, root_};
    l.wd = w_.watchOpened(fd, watch);
    if (l.wd >= 0) {
      ++count.watches;
      return WalkNext::Go;
    }
    l.refused = true;
    // Only the top of a refused subtree is kept: its retry walks the rest.
    const Level* up = parent(e.Depth);
    if (up == nullptr || !up->refused) w_.rememberRefused(watch, w_.wallNow());
    return WalkNext::Go;
  }

  WalkNext File(const WalkEntry& e) override {
    if (!how_.files || e.Type != DT_REG) return WalkNext::Go;
    if (w_.stopping()) return WalkNext::Stop;
    if (!w_.hasWatchedExt(e.Path) || w_.isIgnored(e.Path)) return WalkNext::Go;
    const Level* up = parent(e.Depth);
    if (how_.since > 0 && (up == nullptr || !up->changed)) {
      struct stat st {};
      if (fstatat(e.DirFd, e.Name, &st, AT_SYMLINK_NOFOLLOW) != 0) return WalkNext::Go;
      if (std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec) < how_.since) return WalkNext::Go;
    }
    if (w_.debounced(e.Path, up != nullptr ? up->wd : -1, e.Name)) return WalkNext::Go;
    w_.inspectAt(e.DirFd, e.Name, e.Path, Why::Walk);
    w_.restartWindow(e.Path);
    ++count.inspected;
    return WalkNext::Go;
  }

  WalkCount count;

 private:
  struct Level {
    int32_t wd = -1;
    bool changed = false;
    bool refused = false;
  };
  Level& level(int depth) {
    const size_t i = static_cast<size_t>(depth - start_);
    if (levels_.size() <= i) levels_.resize(i + 1);
    return levels_[i];
  }
  const Level* parent(int depth) const {
    return depth > start_ ? &levels_[static_cast<size_t>(depth - start_ - 1)] : nullptr;
  }

  watcher& w_;
  const uint32_t root_;
  const int start_;
  const Inspect how_;
  std::vector<Level> levels_;
};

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
      buf_(new char[kReadBufferSize]),
      lastEmpty_(ToUnix(clocks_.Wall()).Sec) {}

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
  // Opened first, without following a link, so that the watch and the identity recorded for
  // it are of one and the same directory.
  Fd dfd(open(dir.c_str(), kDirFlags));
  struct stat st {};
  if (!dfd.Valid() || fstat(dfd.Get(), &st) != 0) {
    log_.Warn("tripwire: could not watch dir (raise fs.inotify.max_user_watches?)",
              {{"dir", dir}, {"err", sysErr("open", errno)}});
    return false;
  }
  return watchOpened(dfd.Get(), Watch{dir, st.st_dev, st.st_ino, 0, 0}) >= 0;
}

int32_t watcher::watchOpened(int dfd, Watch watch) {
  const std::string procPath = "/proc/self/fd/" + std::to_string(dfd);
  int wd = inotify_add_watch(fd_.Get(), procPath.c_str(), kWatchMask);
  int errnum = errno;
  if (wd < 0 && errnum == ENOENT && access("/proc/self/fd", F_OK) != 0) {
    // Without /proc, by name; a link put in place of the directory is refused.
    wd = inotify_add_watch(fd_.Get(), watch.path.c_str(),
                           kWatchMask | IN_DONT_FOLLOW | IN_ONLYDIR);
    errnum = errno;
  }
  const std::pair<dev_t, ino_t> id{watch.dev, watch.ino};
  if (wd < 0) {
    // A directory refused before (met again by a retry or a catch-up) is neither logged nor
    // counted again.
    if (refusedIds_.contains(id)) return -1;
    if (refusedIds_.size() < kRefusedTracked) refusedIds_.insert(id);
    const Error err = sysErr("inotify_add_watch", errnum);
    log_.Warn("tripwire: could not watch dir (raise fs.inotify.max_user_watches?)",
              {{"dir", watch.path}, {"err", err}});
    if (refusedCount_++ == 0) {
      refusedFirst_ = watch.path;
      refusedErr_ = err.Text();
    }
    return -1;
  }
  if (!refusedIds_.empty()) refusedIds_.erase(id);
  std::lock_guard lock(mu_);
  wd2p_[wd] = std::move(watch);
  return wd;
}

void watcher::rememberRefused(const Watch& watch, int64_t since) {
  if (refused_.size() < kRefusedRemembered) {
    refused_.push_back({watch, since});
    return;
  }
  if (!refusedDropped_ || since < refusedDroppedSince_) refusedDroppedSince_ = since;
  refusedDropped_ = true;
}

// Each refused directory is walked again: a watch the kernel grants now (the operator raised
// the limit, other watches went away) makes it covered from here on, and the files changed in
// it since its refusal are inspected either way, so a refused directory is at worst polled
// once per period.
void watcher::retryRefused() {
  if (refusedDropped_) {
    refusedDropped_ = false;
    refused_.clear();
    walkRoots({.files = true, .since = refusedDroppedSince_});
    return;
  }
  if (refused_.empty()) return;
  std::vector<Refused> list;
  list.swap(refused_);
  WalkCount total;
  for (size_t i = 0; i < list.size(); ++i) {
    if (stopping()) {
      refused_.insert(refused_.end(), list.begin() + static_cast<ptrdiff_t>(i), list.end());
      break;
    }
    const Refused& r = list[i];
    const bool rooted = std::any_of(roots_.begin(), roots_.end(),
                                    [&](const Root& root) { return root.id == r.watch.root; });
    if (!rooted && r.watch.root != 0) continue;  // its root is gone
    Fd dir = openWatched(r.watch);
    if (!dir.Valid()) continue;  // gone or replaced: forgotten
    const WalkCount c = walkTree(dir.Get(), ".", r.watch.path, r.watch.depth, r.watch.root,
                                 {.files = true, .since = r.since});
    total.watches += c.watches;
    total.inspected += c.inspected;
  }
  if (total.watches > 0) {
    log_.Info("tripwire refused watches retried", {{"dirs", static_cast<int64_t>(list.size())},
                                                   {"watches", total.watches},
                                                   {"still_refused",
                                                    static_cast<int64_t>(refused_.size())}});
  }
}

std::optional<watcher::Watch> watcher::watchOf(int32_t wd) const {
  std::lock_guard lock(mu_);
  auto it = wd2p_.find(wd);
  if (it == wd2p_.end()) return std::nullopt;
  return it->second;
}

Fd watcher::openWatched(const Watch& w) const {
  Fd fd;
  if (w.path.size() < PATH_MAX) {
    fd.Reset(open(w.path.c_str(), kDirFlags));
  } else {
    // Too long for one open: from its root, one name at a time.
    const auto root = std::find_if(roots_.begin(), roots_.end(),
                                   [&](const Root& r) { return r.id == w.root; });
    if (root == roots_.end() || !inside(w.path, root->path)) return {};
    fd.Reset(open(root->path.c_str(), kDirFlags));
    std::string_view rest = std::string_view(w.path).substr(root->path.size());
    while (fd.Valid() && !rest.empty()) {
      const size_t start = rest.find_first_not_of('/');
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const size_t end = std::min(rest.find('/'), rest.size());
      const std::string name(rest.substr(0, end));
      rest.remove_prefix(end);
      fd.Reset(openat(fd.Get(), name.c_str(), kDirFlags));
    }
  }
  struct stat st {};
  if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || st.st_dev != w.dev || st.st_ino != w.ino) {
    return {};
  }
  return fd;
}

watcher::WalkCount watcher::walkTree(int dirfd, const char* name, const std::string& path,
                                     int depth, uint32_t root, Inspect how) {
  TreeVisitor v(*this, root, depth, how);
  Walk(dirfd, name, path, v, {.StartDepth = depth});
  return v.count;
}

watcher::WalkCount watcher::walkRoots(Inspect how) {
  WalkCount total;
  const std::vector<Root> roots = roots_;
  for (const Root& r : roots) {
    if (stopping()) break;
    struct stat st {};
    if (lstat(r.path.c_str(), &st) != 0 || st.st_dev != r.dev || st.st_ino != r.ino) continue;
    const WalkCount c = walkTree(AT_FDCWD, r.path.c_str(), r.path, 0, r.id, how);
    total.watches += c.watches;
    total.inspected += c.inspected;
  }
  return total;
}

// The walk opens each directory itself (never through a symbolic link) and checks that it is
// the same directory its parent listed, then watches it through its descriptor. A hosting user
// who swaps a directory for a link to "/" while the walk runs thus cannot make it watch, or
// walk, anything outside the tree.
int watcher::addTree(const std::string& root) { return addRoot(CleanPath(root), false); }

int watcher::addRoot(const std::string& path, bool inspect) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  auto known = std::find_if(roots_.begin(), roots_.end(),
                            [&](const Root& r) { return r.path == path; });
  uint32_t id = 0;
  if (known != roots_.end()) {
    known->dev = st.st_dev;
    known->ino = st.st_ino;
    id = known->id;
  } else {
    id = nextRoot_++;
    roots_.push_back({path, st.st_dev, st.st_ino, id});
  }
  return walkTree(AT_FDCWD, path.c_str(), path, 0, id, {.files = inspect, .since = 0}).watches;
}

int watcher::refreshRoots(bool inspectNew) {
  std::vector<std::string> matches;
  for (const std::string& pattern : cfg_.Roots) {
    for (const std::string& m : expandGlob(pattern)) {
      std::string cleaned = CleanPath(m);
      if (std::find(matches.begin(), matches.end(), cleaned) == matches.end()) {
        matches.push_back(std::move(cleaned));
      }
    }
  }
  // Forgotten first: a tree moved from one root's path to another's keeps its inodes, and the
  // watches the new root is about to get must not go with the old root's.
  for (size_t i = 0; i < roots_.size();) {
    const Root& r = roots_[i];
    struct stat st {};
    const bool keep = std::find(matches.begin(), matches.end(), r.path) != matches.end() &&
                      lstat(r.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                      st.st_dev == r.dev && st.st_ino == r.ino;
    if (keep) {
      ++i;
      continue;
    }
    const Root gone = r;
    roots_.erase(roots_.begin() + static_cast<ptrdiff_t>(i));
    dropRoot(gone);
  }
  int added = 0;
  for (const std::string& m : matches) {
    if (std::any_of(roots_.begin(), roots_.end(), [&](const Root& r) { return r.path == m; })) {
      continue;
    }
    struct stat st {};
    if (lstat(m.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const int n = addRoot(m, inspectNew);
    added += n;
    if (inspectNew) log_.Info("tripwire new root", {{"root", m}, {"watches", n}});
  }
  return added;
}

void watcher::dropRoot(const Root& gone) {
  std::vector<int32_t> drop;
  {
    std::lock_guard lock(mu_);
    for (auto it = wd2p_.begin(); it != wd2p_.end();) {
      Watch& w = it->second;
      if (w.root != gone.id) {
        ++it;
        continue;
      }
      // Roots may nest: a directory still inside another root stays watched, as that root's.
      const auto other = std::find_if(roots_.begin(), roots_.end(),
                                      [&](const Root& r) { return inside(w.path, r.path); });
      if (other != roots_.end()) {
        w.root = other->id;
        ++it;
        continue;
      }
      drop.push_back(it->first);
      it = wd2p_.erase(it);
    }
  }
  for (int32_t wd : drop) inotify_rm_watch(fd_.Get(), wd);
  std::erase_if(refused_, [&](const Refused& r) { return r.watch.root == gone.id; });
  log_.Info("tripwire root gone",
            {{"root", gone.path}, {"watches", static_cast<int64_t>(drop.size())}});
}

void watcher::newDirectory(const Watch& parent, std::string_view name, const std::string& path) {
  Fd dir = openWatched(parent);
  if (!dir.Valid()) return;
  const std::string n(name);
  walkTree(dir.Get(), n.c_str(), path, parent.depth + 1, parent.root,
           {.files = true, .since = 0});
}

void watcher::tick() {
  refreshRoots(true);
  retryRefused();
  reportRefused();
}

void watcher::catchUp(int64_t since) {
  const auto started = std::chrono::steady_clock::now();
  const WalkCount c = walkRoots({.files = true, .since = since});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  log_.Info("tripwire caught up", {{"since", since},
                                   {"inspected", c.inspected},
                                   {"watches", c.watches},
                                   {"ms", static_cast<int64_t>(took.count())}});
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
  const auto period =
      std::chrono::seconds(std::clamp<int64_t>(cfg_.RootsRefreshSeconds, 1, kMaxRefreshSeconds));
  SteadyTime nextTick = clocks_.Mono() + period;
  reportRefused();  // what the start-up walks were refused
  pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {wakeFd_.Get(), POLLIN, 0}};
  for (;;) {
    if (stop.stop_requested()) return;
    int n = poll(fds, 2, 0);
    if (n == 0) {
      // Nothing queued: every event up to now has been handled. An overflow later loses only
      // events after this moment.
      lastEmpty_ = wallNow();
      if (!sinceEmpty_.empty()) sinceEmpty_ = {};
      SteadyTime until = nextTick;
      if (std::optional<SteadyTime> due = nextPending(); due && *due < until) until = *due;
      n = poll(fds, 2, pollTimeoutMS(until - clocks_.Mono()));
    }
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && fds[1].revents != 0) return;
    if (n != 0) {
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
    firePending();
    if (clocks_.Mono() >= nextTick) {
      tick();
      nextTick = clocks_.Mono() + period;
    }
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
  if (allow_ != nullptr) allow_->Refresh();
  const std::string_view bytes(buf, len);
  size_t off = 0;
  while (const std::optional<EventRecord> r = nextRecord(bytes, off)) {
    handle(r->Wd, r->Mask, r->Name);
  }
  reportRefused();
}

void watcher::handle(int32_t wd, uint32_t mask, std::string_view name) {
  if (mask & kInQOverflow) {
    metrics::Inc(counters_.Overflows);
    overflow();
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

  const std::optional<Watch> w = watchOf(wd);
  if (!w) return;
  std::string path = JoinClean(w->path, name);

  if (mask & kInIsDir) {
    // Its subtree is watched and the files already in it inspected: a tree staged where
    // nothing looks and moved in keeps old times and would otherwise never be seen.
    if ((mask & kInNewDir) != 0 && !isIgnored(path + "/")) newDirectory(*w, name, path);
    return;
  }
  if (!hasWatchedExt(path) || isIgnored(path)) return;
  const std::string file(name);
  // The file is opened relative to the watched directory itself, never by its path: a tenant
  // who swaps a parent for a link to another account's directory before the event is handled
  // must not make root read (and report the hash of) that account's file. A directory that is
  // no longer the one watched (renamed away, or replaced) is passed over here; its arrival
  // elsewhere in the tree is an event of its own, whose walk inspects this file.
  Fd dir;
  if ((mask & (kInCloseWrite | kInMovedTo)) == 0) {
    // Files have usable content only after IN_CLOSE_WRITE. A file still empty when its
    // creation is seen is being written: inspecting it now would report the upload of a web
    // shell as plain new PHP and the debounce would then drop the close-write that follows.
    dir = openWatched(*w);
    if (!dir.Valid() || emptyRegularFileAt(dir.Get(), file.c_str())) return;
  }
  if (debounced(path, wd, file)) return;
  if (!dir.Valid()) dir = openWatched(*w);
  if (!dir.Valid()) return;
  inspectAt(dir.Get(), file.c_str(), path, Why::Event);
  // The inspection may have waited seconds for the governor and read the file as it is now:
  // the window restarts here, so the close-write that queued up meanwhile counts as the same
  // burst (and is inspected again at the window's end only if it came after the read).
  restartWindow(path);
}

void watcher::overflow() {
  log_.Warn("tripwire: inotify queue overflow — some events were dropped");
  const int64_t since = lastEmpty_;
  finding::Finding f = newFinding(
      "P2", "events_lost", "inotify queue overflow: file events were lost", "",
      "watched trees walked again for files changed since since_ts");
  f.ID = "tripwire-events_lost-" + UTCHourBucket(f.TSEpoch);
  f.RecommendedAction =
      "Raise fs.inotify.max_queued_events if this repeats. The tripwire walks its roots again "
      "and inspects every file changed since it last had no events waiting (since_ts); the "
      "agent's scheduled scan covers the rest.";
  f.Extra["since_ts"] = since;
  emitFinding(std::move(f), "");
  catchUp(since);
}

void watcher::reportDeep(const std::string& path, int depth, const struct stat& st) {
  const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
  if (deepSeen_.contains(id)) return;
  if (deepSeen_.size() >= kDeepRemembered) deepSeen_.clear();
  deepSeen_.insert(id);
  finding::Finding f =
      newFinding("P2", "deep_directory", path, path,
                 "directory nested more than " + std::to_string(kMaxWalkDepth) +
                     " levels below its watched root; not watched below");
  f.ID = "tripwire-" + shortHash(path) + "-deep";
  f.RecommendedAction =
      "Inspect this directory tree: no real application nests directories this deep, and "
      "nothing below it is watched. Look for PHP files under it and remove the tree if it has "
      "no purpose.";
  f.Extra["depth"] = depth;
  emitFinding(std::move(f), path);
}

void watcher::reportRefused() {
  if (refusedCount_ == 0) return;
  const SteadyTime now = clocks_.Mono();
  if (refusedReportedAt_ && now - *refusedReportedAt_ < kRefusedReportEvery) return;
  refusedReportedAt_ = now;
  const std::string first = std::move(refusedFirst_);
  finding::Finding f = newFinding(
      "P2", "watch_refused",
      "inotify refused " + std::to_string(refusedCount_) +
          " directory watch(es): changes there are not seen",
      first,
      std::to_string(refusedCount_) + " watch(es) refused since the last report; first: " + first);
  f.ID = "tripwire-watch_refused-" + UTCHourBucket(f.TSEpoch);
  f.RecommendedAction =
      "Raise fs.inotify.max_user_watches (see /usr/lib/sysctl.d/60-ravlin-inotify.conf). Refused "
      "directories are tried again every ROOTS_REFRESH_SECONDS and their changed files "
      "inspected meanwhile; the agent's scheduled scan also covers them.";
  f.Extra["count"] = refusedCount_;
  f.Extra["err"] = refusedErr_;
  refusedCount_ = 0;
  refusedFirst_.clear();
  refusedErr_.clear();
  emitFinding(std::move(f), first);
}

// The window runs from the last event let through, so a file rewritten continuously is
// inspected once per window rather than never. An event inside the window is not dropped: it
// puts one more inspection at the window's end, so that the last content written is always
// read (a harmless file overwritten with a shell within the window is reported as the shell).
// Expired entries are dropped only once the table outgrows kDebouncePruneAbove; seenOrder_ keeps
// them oldest first so that a prune costs only what it removes, even in a burst of many
// thousand new files.
bool watcher::debounced(const std::string& path, int32_t wd, std::string_view name) {
  SteadyTime now = clocks_.Mono();
  std::lock_guard lock(debMu_);
  auto it = seen_.find(path);
  if (it != seen_.end() && now - it->second.at < window_) {
    if (wd >= 0) {
      Recent& r = it->second;
      if (!r.pending) due_.emplace(windowEnd(r.at, window_), path);
      r.pending = true;
      r.wd = wd;
      r.name = std::string(name);
    }
    return true;
  }
  if (it != seen_.end()) {
    it->second.at = now;
    it->second.pending = false;  // this event's inspection is the later one
  } else {
    seen_.emplace(path, Recent{.at = now});
  }
  seenOrder_.emplace_back(now, path);
  pruneSeenLocked(now);
  return false;
}

void watcher::firePending() {
  for (;;) {
    if (stopping()) return;
    std::string key;
    std::string name;
    int32_t wd = -1;
    {
      std::lock_guard lock(debMu_);
      const SteadyTime now = clocks_.Mono();
      if (due_.empty() || due_.top().first > now) return;
      key = due_.top().second;
      due_.pop();
      auto it = seen_.find(key);
      if (it == seen_.end() || !it->second.pending) continue;
      Recent& r = it->second;
      if (now - r.at < window_) {  // the window moved on since: due later
        due_.emplace(windowEnd(r.at, window_), key);
        continue;
      }
      r.pending = false;
      r.at = now;
      seenOrder_.emplace_back(now, key);
      wd = r.wd;
      name = r.name;
    }
    const std::optional<Watch> w = watchOf(wd);
    if (!w) continue;
    Fd dir = openWatched(*w);
    if (!dir.Valid()) continue;
    inspectAt(dir.Get(), name.c_str(), JoinClean(w->path, name), Why::Trailing);
    restartWindow(key);
  }
}

std::optional<SteadyTime> watcher::nextPending() {
  std::lock_guard lock(debMu_);
  if (due_.empty()) return std::nullopt;
  return due_.top().first;
}

void watcher::restartWindow(const std::string& path) {
  SteadyTime now = clocks_.Mono();
  std::lock_guard lock(debMu_);
  auto it = seen_.find(path);
  if (it == seen_.end() || it->second.at == now) return;
  it->second.at = now;
  seenOrder_.emplace_back(now, path);
}

bool watcher::sameAsLast(const std::string& path, const std::string& result) {
  {
    std::lock_guard lock(debMu_);
    auto it = seen_.find(path);
    if (it != seen_.end() && !it->second.result.empty()) return it->second.result == result;
  }
  const auto it = sinceEmpty_.find(std::hash<std::string>{}(path));
  return it != sinceEmpty_.end() && it->second == std::hash<std::string>{}(result);
}

void watcher::rememberResult(const std::string& path, const std::string& result) {
  {
    std::lock_guard lock(debMu_);
    auto it = seen_.find(path);
    if (it != seen_.end()) it->second.result = result;
  }
  if (sinceEmpty_.size() < kSinceEmptyMax) {
    sinceEmpty_[std::hash<std::string>{}(path)] = std::hash<std::string>{}(result);
  }
}

void watcher::pruneSeenLocked(SteadyTime now) {
  if (seen_.size() > kDebouncePruneAbove) {
    while (!seenOrder_.empty() && now - seenOrder_.front().first > window_) {
      auto it = seen_.find(seenOrder_.front().second);
      // A path with an inspection still to come stays; firing it records it anew.
      if (it != seen_.end() && it->second.at == seenOrder_.front().first &&
          !it->second.pending) {
        seen_.erase(it);
      }
      seenOrder_.pop_front();
    }
  }
  // Leftovers of paths let through again pile up while the table stays small; drop them once
  // they outnumber the live entries.
  if (seenOrder_.size() > 2 * std::max(seen_.size(), kDebouncePruneAbove)) {
    std::deque<std::pair<SteadyTime, std::string>> live;
    for (auto& e : seenOrder_) {
      auto it = seen_.find(e.second);
      if (it != seen_.end() && it->second.at == e.first) live.push_back(std::move(e));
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
  std::optional<Watch> w = watchOf(wd);
  return w ? w->path : std::string();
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
