#include "internal/mailshield/follower.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/error.h"

namespace ravlin::mailshield {

namespace {

FileID idOf(const struct stat& st) {
  return FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// The size to read up to: a FIFO or device named like the log counts as empty.
int64_t sizeOf(const struct stat& st) {
  return S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
}

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
constexpr size_t kPage = 4096;

}  // namespace

LogFollower::LogFollower(std::string path, ReadLimits limits, Logger& log)
    : path_(std::move(path)), limits_(limits), log_(log) {}

void LogFollower::Resume(Position pos) {
  cur_.reset();
  start_ = std::move(pos);
}

std::optional<FileID> LogFollower::Current() const {
  if (!cur_) return std::nullopt;
  return cur_->id;
}

std::optional<LogFollower::OpenFile> LogFollower::openPath() const {
  Fd fd(open(path_.c_str(), kOpenFlags));
  struct stat st {};
  if (!fd.Valid() || fstat(fd.Get(), &st) != 0) return std::nullopt;
  return OpenFile{std::move(fd), idOf(st), 0};
}

// A rotated log keeps its inode and usually its directory (exim_mainlog.1, exim_mainlog-DATE):
// one pass over the directory finds it, without following links.
std::optional<LogFollower::OpenFile> LogFollower::findRotated(FileID want) const {
  const size_t slash = path_.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
  Fd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.Valid()) return std::nullopt;
  DIR* d = fdopendir(dup(dirFd.Get()));
  if (d == nullptr) return std::nullopt;
  std::optional<OpenFile> found;
  while (dirent* e = readdir(d)) {
    if (e->d_ino != want.Ino) continue;
    struct stat st {};
    if (fstatat(dirFd.Get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || idOf(st) != want) continue;
    Fd fd(openat(dirFd.Get(), e->d_name, kOpenFlags | O_NOFOLLOW));
    if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || idOf(st) != want) continue;
    found = OpenFile{std::move(fd), want, 0};
    break;
  }
  closedir(d);
  return found;
}

LogFollower::ReadResult LogFollower::ReadFrom(int64_t offset, const LineSink& sink) {
  Resume(Position{offset, std::nullopt});
  return Read(sink);
}

// Each call: open what is to be read if nothing is open; then, as long as the path names
// another file than the open one, finish the open one and move on to the file at the path. The
// rename is looked for before the open file is read, so everything written to it until then is
// read.
LogFollower::ReadResult LogFollower::Read(const LineSink& sink) {
  ReadResult res;
  if (!cur_) {
    std::optional<OpenFile> atPath = openPath();
    if (!atPath) {
      // Said once per outage: a wrong MAIL_LOG_PATH otherwise means a shield that sees nothing.
      if (!unopenable_) {
        log_.Warn("mailshield: cannot open log",
                  {{"path", path_}, {"err", SysError("open", path_, errno)}});
      }
      unopenable_ = true;
      return res;
    }
    unopenable_ = false;
    if (start_ && start_->File && *start_->File != atPath->id) {
      // The position belongs to a file that has been rotated away since it was saved.
      cur_ = findRotated(*start_->File);
      if (cur_) {
        cur_->offset = start_->Offset;
      } else {
        log_.Warn("mailshield: saved position is in a log no longer found; reading the current "
                  "log from its start",
                  {{"offset", start_->Offset}});
        cur_ = std::move(atPath);
        res.moved = true;
      }
    } else {
      cur_ = std::move(atPath);
      if (start_) cur_->offset = start_->Offset;
    }
    start_.reset();
  }
  res.ok = true;
  for (;;) {
    struct stat atPath {};
    const bool renamed = stat(path_.c_str(), &atPath) == 0 && idOf(atPath) != cur_->id;
    struct stat st {};
    if (fstat(cur_->fd.Get(), &st) == 0) {
      const int64_t size = sizeOf(st);
      // Smaller than the position: truncated in place (or a FIFO): read from its beginning.
      if (cur_->offset > size) {
        cur_->offset = 0;
        res.moved = true;
      }
      if (cur_->offset < size) readLines(*cur_, size, sink, res);
    }
    if (!renamed) break;
    // The open file is finished: a partial last line in it never completes.
    std::optional<OpenFile> next = openPath();
    if (!next) break;  // not there yet: keep reading the old one
    cur_ = std::move(next);
    res.moved = true;
  }
  res.newOffset = cur_->offset;
  // A buffer grown by a long line past one chunk (with its alignment and a page of unfinished
  // line) is not kept between calls.
  if (buf_.capacity() > std::max<size_t>(limits_.Chunk, 1) + 2 * kPage) std::string().swap(buf_);
  return res;
}

// Everything from the file's offset up to `size` is read in chunks with pread. Complete lines
// go to `sink` as soon as a chunk ends them; the partial line at the end of a chunk is carried
// into the next. The offset stops after the last line feed read, so a line still being written
// is read again, whole, at a later call. A line that outgrows MaxLine is dropped as it is read
// and only its end is looked for.
void LogFollower::readLines(OpenFile& f, int64_t size, const LineSink& sink, ReadResult& res) {
  const size_t chunk = std::max<size_t>(limits_.Chunk, 1);
  int64_t base = f.offset;          // the file offset of the first byte held
  int64_t next = f.offset;          // the file offset of the next read
  size_t held = 0;                  // where in buf_ the bytes of an unfinished line are
  size_t carry = 0;                 // how many there are
  bool skipping = false;            // inside a line longer than MaxLine, looking for its end
  int64_t skipStart = 0;
  while (next < size) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - next, chunk));
    char* data;  // the unfinished line, then what is read after it
    if (carry <= kPage) {
      // The read lands on a page boundary of the buffer, where the kernel's copy runs fastest;
      // the unfinished line moves to just before it.
      if (buf_.size() < 2 * kPage + want) buf_.resize(2 * kPage + want);
      const size_t pad = static_cast<size_t>(-reinterpret_cast<uintptr_t>(buf_.data()) % kPage);
      data = buf_.data() + pad + kPage - carry;
      memmove(data, buf_.data() + held, carry);
    } else {
      // A long line grows where it is, moved to the front once: moving it at every chunk
      // would cost its length each time.
      if (held > 0) memmove(buf_.data(), buf_.data() + held, carry);
      held = 0;
      if (buf_.size() < carry + want) buf_.resize(carry + want);
      data = buf_.data();
    }
    char* const fresh = data + carry;
    ssize_t got;
    do {
      got = pread(f.fd.Get(), fresh, want, static_cast<off_t>(next));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) break;  // a read error or early end: use what was read
    next += got;
    const size_t have = carry + static_cast<size_t>(got);
    const char* last = static_cast<const char*>(memrchr(fresh, '\n', static_cast<size_t>(got)));
    if (last == nullptr) {
      held = static_cast<size_t>(data - buf_.data());
      carry = have;
      if (skipping || carry > limits_.MaxLine) {
        if (!skipping) skipStart = base;
        skipping = true;
        base += static_cast<int64_t>(carry);
        carry = 0;
      }
      continue;
    }
    size_t from = 0;
    const size_t end = static_cast<size_t>(last - data) + 1;
    if (skipping) {
      const char* first = static_cast<const char*>(memchr(fresh, '\n', static_cast<size_t>(got)));
      from = static_cast<size_t>(first - data) + 1;
      log_.Warn(
          "mailshield: skipped over-long line",
          {{"offset", skipStart}, {"bytes", base + static_cast<int64_t>(from) - 1 - skipStart}});
      skipping = false;
    }
    deliver(std::string_view(data + from, end - from), base + static_cast<int64_t>(from), sink);
    res.consumed = true;
    res.moved = true;
    f.offset = base + static_cast<int64_t>(end);
    held = static_cast<size_t>(data - buf_.data()) + end;
    carry = have - end;
    base += static_cast<int64_t>(end);
    if (carry > limits_.MaxLine) {
      skipStart = base;
      skipping = true;
      base += static_cast<int64_t>(carry);
      carry = 0;
    }
  }
}

// A line longer than MaxLine that fits in one chunk arrives whole in a block; it is cut out
// here, so that whether a line is passed over never depends on where the chunks fall. The last
// line feed within the next MaxLine + 1 bytes ends every line that starts before it, and all
// of them are short enough; a window without a line feed starts an over-long line. So the
// search moves MaxLine bytes at a time and costs one backward scan of the block.
void LogFollower::deliver(std::string_view block, int64_t at, const LineSink& sink) {
  const size_t maxLine = limits_.MaxLine;
  size_t start = 0;  // the first byte not yet handed over
  size_t pos = 0;    // the start of a line
  // What is left from `pos` holds an over-long line only if it is longer than MaxLine + 1.
  while (block.size() - pos > maxLine && block.size() - pos - maxLine > 1) {
    const void* nl = memrchr(block.data() + pos, '\n', maxLine + 1);
    if (nl != nullptr) {
      pos = static_cast<size_t>(static_cast<const char*>(nl) - block.data()) + 1;
      continue;
    }
    // The block ends with a line feed, so this line has its end.
    const size_t end = block.find('\n', pos + maxLine + 1);
    if (pos > start) sink(block.substr(start, pos - start), at + static_cast<int64_t>(start));
    log_.Warn("mailshield: skipped over-long line",
              {{"offset", at + static_cast<int64_t>(pos)}, {"bytes", end - pos}});
    pos = start = end + 1;
  }
  if (block.size() > start) sink(block.substr(start), at + static_cast<int64_t>(start));
}

}  // namespace ravlin::mailshield
