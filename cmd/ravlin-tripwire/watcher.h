// The tripwire's directory watcher: inotify watches over the web roots and the event loop that
// inspects every new or modified PHP file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cmd/ravlin-tripwire/config.h"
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
inline constexpr uint32_t kInQOverflow = 0x4000;
inline constexpr uint32_t kInIgnored = 0x8000;
inline constexpr uint32_t kInIsDir = 0x40000000;
inline constexpr uint32_t kInNewDir = 0x180;  // IN_CREATE | IN_MOVED_TO
inline constexpr size_t kReadBufferSize = 65536;
// The debounce table is pruned of expired entries only once it holds more than this many.
inline constexpr size_t kDebouncePruneAbove = 4096;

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
  std::function<SteadyTime()> Mono;  // for the debounce window
  Clock Wall;                        // for the time written into findings
};

// Where the watcher counts; a null counter counts nothing.
struct Counters {
  metrics::Counter* Overflows = nullptr;    // event queue overflows the kernel reported
  metrics::Counter* Inspections = nullptr;  // files read and inspected
};

// One inotify instance and the directories it watches. The event loop, parse, handle, addTree
// and scan run on one task; run's cancellation may come from any thread. The governor, emitter
// and logger belong to the caller and must outlive the watcher.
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
  // directories skipped with everything below them). Returns how many watches were added.
  int addTree(const std::string& root);
  // One watch on `dir`; logs the refusal and returns false when the kernel refuses it.
  bool addWatch(const std::string& dir);

  // Reads and handles events until `stop` fires or a read fails (logged). Returns promptly on
  // cancellation even when no event ever comes.
  void run(std::stop_token stop);

  // Splits the bytes of one read into events and handles each in order. A record whose name
  // runs past the end of `buf` ends the buffer.
  void parse(const char* buf, size_t len);
  // Acts on one event.
  void handle(int32_t wd, uint32_t mask, std::string_view name);
  // True when an event for `path` falls within the window of the last one let through;
  // otherwise records `path` as let through now.
  bool debounced(const std::string& path);

  // Inspects one file and writes its finding (see scan.cpp).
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
  bool hasWatchedExt(std::string_view path) const;
  bool isIgnored(std::string_view path) const;
  // A directory the walk found, with the identity its parent's listing showed.
  struct PendingDir {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  // Watches the directory open as `dfd` (through /proc/self/fd, so not by a name that could be
  // swapped); logs a refusal. True when a watch was added.
  bool watchOpened(int dfd, const std::string& path);
  // Remembers the watch `wd` of `dir`, or logs its refusal (wd < 0, errno `errnum`).
  bool recordWatch(int wd, int errnum, const std::string& dir);
  // The subdirectories of the directory open as `dfd` (which it closes), in byte order of name.
  static std::vector<PendingDir> subdirs(Fd dfd, const std::string& path);
  void pruneSeenLocked(SteadyTime now);
  void restartWindow(const std::string& path);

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
  std::stop_token runStop_;      // run's token, for scan's pacing; set and read on run's task

  mutable std::mutex mu_;
  std::unordered_map<int32_t, std::string> wd2p_;  // guarded by mu_

  std::mutex debMu_;
  std::unordered_map<std::string, SteadyTime> seen_;  // guarded by debMu_
  // Paths in the order they were let through, oldest first, so pruning touches only expired
  // entries; an entry whose time no longer matches seen_ is a leftover of an earlier pass.
  std::deque<std::pair<SteadyTime, std::string>> seenOrder_;  // guarded by debMu_
};

// The hosting account of a path under /home: the element after "/home/", "" otherwise
// (HomeAccount).
std::string accountOf(std::string_view path);
// The first 16 lower-case hex digits of the SHA-256 of `s`.
std::string shortHash(std::string_view s);
bool isUploadDir(std::string_view path);

}  // namespace ravlin::tripwire
