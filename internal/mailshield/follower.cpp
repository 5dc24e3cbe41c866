#include "internal/mailshield/follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace ravlin::mailshield {

LogFollower::LogFollower(std::string path, ReadLimits limits, Logger& log)
    : path_(std::move(path)), limits_(limits), log_(log) {}

LogFollower::ReadResult LogFollower::ReadFrom(int64_t offset, const LineSink& sink) {
  ReadResult res;
  const Fd fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) {
    // Said once per outage: a wrong MAIL_LOG_PATH otherwise means a shield that sees nothing.
    if (!unopenable_) {
      log_.Warn("mailshield: cannot open log",
                {{"path", path_}, {"err", SysError("open", path_, errno)}});
    }
    unopenable_ = true;
    return res;
  }
  unopenable_ = false;
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0) return res;
  const int64_t size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
  // A log smaller than the offset was truncated or replaced: read it from its beginning.
  if (offset > size) offset = 0;
  res.newOffset = offset;
  if (offset == size) {
    res.ok = true;
    return res;
  }
  if (lseek(fd.Get(), static_cast<off_t>(offset), SEEK_SET) < 0) return res;
  res.ok = true;
  readLines(fd.Get(), offset, size - offset, sink, res);
  // A buffer grown past one chunk by a long line or a backlog is not kept between calls.
  if (buf_.capacity() > std::max<size_t>(limits_.Chunk, 1)) std::string().swap(buf_);
  return res;
}

// Everything up to the size seen at the start is read in chunks. Complete lines go to `sink` as
// soon as a chunk ends them; the partial line at the end of a chunk is carried into the next.
// The offset returned stops after the last line feed read, so a line still being written is
// read again, whole, at a later call. A line that outgrows MaxLine is dropped as it is read
// and only its end is looked for.
void LogFollower::readLines(int fd, int64_t base, int64_t remaining, const LineSink& sink,
                            ReadResult& res) {
  const size_t chunk = std::max<size_t>(limits_.Chunk, 1);
  // `base` is the file offset of buf_[0].
  size_t carry = 0;       // bytes of an unfinished line at the front of buf_
  bool skipping = false;  // inside a line longer than MaxLine, looking for its end
  int64_t skipStart = 0;
  while (remaining > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(remaining, chunk));
    if (buf_.size() < carry + want) buf_.resize(carry + want);
    ssize_t got;
    do {
      got = read(fd, buf_.data() + carry, want);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) break;  // a read error or early end: use what was read
    remaining -= got;
    char* const fresh = buf_.data() + carry;
    const size_t have = carry + static_cast<size_t>(got);
    const char* last = static_cast<const char*>(memrchr(fresh, '\n', static_cast<size_t>(got)));
    if (last == nullptr) {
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
    const size_t end = static_cast<size_t>(last - buf_.data()) + 1;
    if (skipping) {
      const char* first = static_cast<const char*>(memchr(fresh, '\n', static_cast<size_t>(got)));
      from = static_cast<size_t>(first - buf_.data()) + 1;
      log_.Warn(
          "mailshield: skipped over-long line",
          {{"offset", skipStart}, {"bytes", base + static_cast<int64_t>(from) - 1 - skipStart}});
      skipping = false;
    }
    deliver(std::string_view(buf_.data() + from, end - from), base + static_cast<int64_t>(from),
            sink);
    res.consumed = true;
    res.newOffset = base + static_cast<int64_t>(end);
    carry = have - end;
    memmove(buf_.data(), buf_.data() + end, carry);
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
