// The tripwire's directory watcher: inotify watches over the web roots and the event loop that
// inspects every new or modified PHP file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cmd/ravlin-tripwire/config.h"
#include "internal/backdoor/allowlist.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/log.h"
#include "internal/base/timefmt.h"
#include "internal/finding/finding.h"
#include "internal/governor/governor.h"
#include "internal/metrics/metrics.h"

namespace ravlin::tripwire {

// The inotify values the watcher uses, as the kernel defines them.
inline constexpr uint32_t kWatchMask = 0x188;  // IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE
inline constexpr uint32_t kInCloseWrite = 0x8;
inline constexpr uint32_t kInMovedTo = 0x80;
inline constexpr uint32_t kInQOverflow = 0x4000;
inline constexpr uint32_t kInIgnored = 0x8000;
inline constexpr uint32_t kInIsDir = 0x40000000;
inline constexpr uint32_t kInNewDir = 0x180;  // IN_CREATE | IN_MOVED_TO
inline constexpr size_t kReadBufferSize = 65536;
// The debounce table is pruned of expired entries only once it holds more than this many.
inline constexpr size_t kDebouncePruneAbove = 4096;
// Over-deep directories already reported, remembered by device and inode so that a walk that
// meets one again (a catch-up, a rename) does not report it again; forgotten all at once past
// this many.
inline constexpr size_t kDeepRemembered = 4096;
// Directories whose watch was refused, kept to be tried again; past this many the next retry
// walks every root instead.
inline constexpr size_t kRefusedRemembered = 4096;
inline constexpr size_t kRefusedTracked = 65536;
// At most one finding about refused watches per this period; refusals in between are counted
// into the next one.
inline constexpr auto kRefusedReportEvery = std::chrono::minutes(1);
// Results remembered between two moments the event queue was empty; about the kernel's
// queue length (fs.inotify.max_queued_events as shipped) twice over.
inline constexpr size_t kSinceEmptyMax = 1 << 18;

using SteadyTime = std::chrono::steady_clock::time_point;

// One event record of an inotify read: the kernel's struct inotify_event (watch descriptor,
// mask, cookie, name length) followed by the name, padded with zero bytes.
struct EventRecord {
  int32_t Wd = 0;
  uint32_t Mask = 0;
  std::string_view Name;  // without its padding; points into the read's bytes
};
// The record at `off` in the bytes of one read, moving `off` past it. Empty at the end of the
// bytes and at a record whose name runs past them, which ends the read.
std::optional<EventRecord> nextRecord(std::string_view buf, size_t& off);

// Time sources; tests replace them. Empty functions select the real clocks.
struct Clocks {
  std::function<SteadyTime()> Mono;  // for the debounce window and the periodic work
  Clock Wall;                        // for findings and for comparing with file times
};

// Where the watcher counts; a null counter counts nothing.
struct Counters {
  metrics::Counter* Overflows = nullptr;    // event queue overflows the kernel reported
  metrics::Counter* Inspections = nullptr;  // files read and inspected
};

// One inotify instance and the directories it watches. The event loop, parse, handle, the walks
// and every inspection run on one task; run's cancellation may come from any thread. The
// governor, emitter and logger belong to the caller and must outlive the watcher.
class watcher {
 public:
  watcher(const watcher&) = delete;
  watcher& operator=(const watcher&) = delete;
  ~watcher();

  // Creates the inotify instance; fails when the kernel refuses one.
  static Result<std::unique_ptr<watcher>> newWatcher(governor::Governor& gov,
                                                     finding::Emitter& emit, Logger& log,
                                                     config cfg, Clocks clocks = {},
                                                     Counters counters = {});

  // Watches `root` and every directory below it (symbolic links not followed, ignored
  // directories skipped with everything below them, directories beyond kMaxWalkDepth reported
  // and not watched) and keeps it as a root. The files already there are not inspected.
  // Returns how many watches were added.
  int addTree(const std::string& root);
  // One watch on `dir`, which is not a root; logs the refusal and returns false when the
  // kernel refuses it.
  bool addWatch(const std::string& dir);
  // Expands the root patterns again: roots that no longer match (or whose directory was
  // replaced) are forgotten with their watches, new ones are watched like addTree and, when
  // `inspectNew`, the files already inside them are inspected. Returns the watches added.
  int refreshRoots(bool inspectNew);

  // Reads and handles events until `stop` fires or a read fails (logged); between events, runs
  // the inspections the debounce put off and, every RootsRefreshSeconds, refreshRoots and the
  // retry of refused watches. Returns promptly on cancellation even when no event ever comes.
  void run(std::stop_token stop);

  // Splits the bytes of one read into events and handles each in order. A record whose name
  // runs past the end of `buf` ends the buffer.
  void parse(const char* buf, size_t len);
  // Acts on one event.
  void handle(int32_t wd, uint32_t mask, std::string_view name);
  // True when an event for `path` falls within the window of the last one let through; the
  // event (reported as `name` in watch `wd`, when given) then schedules one more inspection at
  // the window's end. Otherwise records `path` as let through now.
  bool debounced(const std::string& path, int32_t wd = -1, std::string_view name = {});
  // Runs the inspections whose window has ended.
  void firePending();
  // When the first put-off inspection falls due, if any.
  std::optional<SteadyTime> nextPending();
  // The periodic work of run: roots expanded again, refused watches tried again, refusals
  // reported.
  void tick();
  // Walks every root again and inspects the files changed at or after `since` (Unix seconds),
  // and every file below a directory whose change time is; watches directories that have none.
  void catchUp(int64_t since);

  // Files the list allows give no finding; the list is refreshed once per read of events.
  // `allow` may be null (no list) and must outlive the watcher.
  void setAllowList(backdoor::AllowFile* allow) { allow_ = allow; }
  // Inspects one file by its path and writes its finding (see scan.cpp). Events do not come
  // this way: they are inspected relative to their watched directory.
  void scan(const std::string& path);

  // The directory watched under `wd`, or "" when there is none.
  std::string dirOf(int32_t wd) const;
  size_t watchCount() const;
  size_t debounceEntries();  // paths in the debounce table
  int fd() const { return fd_.Get(); }
  // Closes the inotify instance; the kernel drops every watch. Safe to call twice.
  void close();

 private:
  watcher(Fd fd, Fd wakeFd, governor::Governor& gov, finding::Emitter& emit, Logger& log,
          config cfg, Clocks clocks, Counters counters);

  // One watched directory. The device and inode are those of the directory the watch was put
  // on: an event's file is opened relative to that very directory, never through a path whose
  // components a tenant could have swapped since.
  struct Watch {
    std::string path{};
    dev_t dev = 0;
    ino_t ino = 0;
    int depth = 0;      // levels below its root
    uint32_t root = 0;  // the root it was found under; 0 for none (addWatch)
  };
  struct Root {
    std::string path{};
    dev_t dev = 0;
    ino_t ino = 0;
    uint32_t id = 0;
  };
  struct Refused {
    Watch watch{};
    int64_t since = 0;  // wall seconds of the refusal: what changed from then on is unseen
  };
  // The last inspection of a path and what the debounce put off.
  struct Recent {
    SteadyTime at{};       // when its last event was let through
    bool pending = false;  // an event came within the window: inspect again at its end
    int32_t wd = -1;       // where that event was reported
    std::string name{};
    std::string result{};  // classification and content hash of its last finding
  };
  // How an inspection came about: a let-through event is always reported; an inspection put
  // off by the debounce or made by a walk only when its result differs from the last one.
  enum class Why { Event, Trailing, Walk };
  // What a walk inspects: nothing, every file, or the files changed since a time.
  struct Inspect {
    bool files = false;
    int64_t since = 0;  // 0: every file
  };
  class TreeVisitor;

  bool hasWatchedExt(std::string_view path) const;
  bool isIgnored(std::string_view path) const;
  bool stopping() const { return runStop_.stop_requested(); }
  int64_t wallNow() const { return ToUnix(clocks_.Wall()).Sec; }

  // Watches the directory open as `dfd` (through /proc/self/fd, so not by a name that could be
  // swapped). A refusal is logged and counted the first time for each directory. Returns the
  // watch descriptor or -1.
  int32_t watchOpened(int dfd, Watch watch);
  // Keeps a refused directory to be tried again; what changes in it from `since` on is unseen.
  void rememberRefused(const Watch& watch, int64_t since);
  // Writes the refused-watch finding when there are refusals not yet reported and the last such
  // finding is at least kRefusedReportEvery old.
  void reportRefused();
  void retryRefused();
  std::optional<Watch> watchOf(int32_t wd) const;
  // The watched directory, opened and checked to be the one watched; invalid when it is gone,
  // renamed away, or a link or another directory stands in its place.
  Fd openWatched(const Watch& w) const;
  // Walks the tree `name` in `dirfd` (root: AT_FDCWD and a path) as part of root `root`.
  struct WalkCount {
    int watches = 0;
    int inspected = 0;
  };
  WalkCount walkTree(int dirfd, const char* name, const std::string& path, int depth,
                     uint32_t root, Inspect how);
  // Walks every root whose directory is still the one found, inspecting as `how` says.
  WalkCount walkRoots(Inspect how);
  int addRoot(const std::string& path, bool inspect);
  void dropRoot(const Root& r);
  // A directory created or moved in under watch `parent`.
  void newDirectory(const Watch& parent, std::string_view name, const std::string& path);
  void overflow();
  void reportDeep(const std::string& path, int depth, const struct stat& st);

  // Inspects `name` in the directory open as `dirfd` and writes its finding (see scan.cpp).
  void inspectAt(int dirfd, const char* name, const std::string& path, Why why);
  void emitFinding(finding::Finding f, const std::string& path);
  finding::Finding newFinding(std::string_view severity, std::string_view metric,
                              std::string_view subject, const std::string& path,
                              std::string_view detail);

  void pruneSeenLocked(SteadyTime now);
  void restartWindow(const std::string& path);
  // Whether `result` is that of the last finding for `path`, as far as it is remembered: in
  // the debounce table, or among the inspections since the queue was last empty.
  bool sameAsLast(const std::string& path, const std::string& result);
  void rememberResult(const std::string& path, const std::string& result);

  Fd fd_;
  const Fd wakeFd_;  // eventfd written on cancellation; polled beside fd_
  const config cfg_;
  governor::Governor& gov_;
  finding::Emitter& emit_;
  Logger& log_;
  const Clocks clocks_;
  const Counters counters_;
  const std::chrono::steady_clock::duration window_;  // DebounceMS, saturated
  std::unique_ptr<char[]> buf_;  // the one read buffer, kReadBufferSize bytes
  backdoor::AllowFile* allow_ = nullptr;
  std::stop_token runStop_;      // run's token, for pacing and walks; set and read on run's task

  // The loop task's own state.
  std::vector<Root> roots_;
  uint32_t nextRoot_ = 1;
  std::vector<Refused> refused_;  // the top-most refused directories
  // Every directory refused so far (up to kRefusedTracked), so that walking it again neither
  // logs nor counts it twice.
  std::set<std::pair<dev_t, ino_t>> refusedIds_;
  bool refusedDropped_ = false;  // kRefusedRemembered was passed: the next retry walks all roots
  int64_t refusedDroppedSince_ = 0;
  int64_t refusedCount_ = 0;  // refusals not reported yet
  std::string refusedFirst_;  // the first of them, and its error
  std::string refusedErr_;
  std::optional<SteadyTime> refusedReportedAt_;
  std::set<std::pair<dev_t, ino_t>> deepSeen_;
  // When the loop last found the kernel's queue empty (wall seconds): events lost by an
  // overflow happened after it.
  int64_t lastEmpty_ = 0;
  // Hashes of path and result of every finding since then (up to kSinceEmptyMax): a catch-up
  // after an overflow walks over the files the queued events already had inspected, and must
  // not report them all a second time. Emptied whenever the queue is.
  std::unordered_map<size_t, size_t> sinceEmpty_;

  mutable std::mutex mu_;
  std::unordered_map<int32_t, Watch> wd2p_;  // guarded by mu_

  std::mutex debMu_;
  std::unordered_map<std::string, Recent> seen_;  // guarded by debMu_
  // Paths in the order they were let through, oldest first, so pruning touches only expired
  // entries; an entry whose time no longer matches seen_ is a leftover of an earlier pass.
  std::deque<std::pair<SteadyTime, std::string>> seenOrder_;  // guarded by debMu_
  // Put-off inspections by the time they fall due; an entry whose path is no longer pending,
  // or whose window moved on, is passed over or put back.
  std::priority_queue<std::pair<SteadyTime, std::string>,
                      std::vector<std::pair<SteadyTime, std::string>>, std::greater<>>
      due_;  // guarded by debMu_
};

// The hosting account of a path under /home: the element after "/home/", "" otherwise
// (HomeAccount).
std::string accountOf(std::string_view path);
// The first 16 lower-case hex digits of the SHA-256 of `s`.
std::string shortHash(std::string_view s);
bool isUploadDir(std::string_view path);

}  // namespace ravlin::tripwire
