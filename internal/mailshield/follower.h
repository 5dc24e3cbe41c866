// Following a log that only grows (Exim's main log): the complete lines written since a byte
// offset, read in bounded chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/log.h"

namespace ravlin::mailshield {

// How the log is read: in chunks of `Chunk` bytes with a partial last line carried over, so a
// poll after a lost offset file never holds a whole multi-gigabyte log in memory. A line longer
// than `MaxLine` is consumed but not parsed (and reported once), for the same reason.
struct ReadLimits {
  size_t Chunk = size_t{4} << 20;
  size_t MaxLine = size_t{16} << 20;
};

// Reads one log file from a given offset. Owned by one task (it keeps its read buffer between
// reads); the logger must outlive it.
class LogFollower {
 public:
  // A block of complete lines, each ended by "\n", and the file offset of its first byte.
  using LineSink = std::function<void(std::string_view lines, int64_t offset)>;
  struct ReadResult {
    bool ok = false;        // the log could be opened and positioned
    bool consumed = false;  // at least one complete line was handed over
    int64_t newOffset = 0;  // just after the last line feed read; where reading began if none
  };

  LogFollower(std::string path, ReadLimits limits, Logger& log);
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;

  // Hands every complete line between `offset` and the log's size at the start of the call to
  // `sink`, in blocks. A log smaller than `offset` was truncated or replaced and is read from
  // its beginning. The partial line at the end is left for a later call, which reads it whole.
  // A line longer than MaxLine is passed over as it is read and logged as a warning. A log that
  // cannot be opened is logged as a warning once, and again only after it was opened in between.
  ReadResult ReadFrom(int64_t offset, const LineSink& sink);

 private:
  // Reads `remaining` bytes from `fd`, positioned at file offset `base`, into `res`.
  void readLines(int fd, int64_t base, int64_t remaining, const LineSink& sink, ReadResult& res);
  // Hands the complete lines of `block` (at file offset `at`) to `sink`, passing over and
  // reporting those longer than MaxLine.
  void deliver(std::string_view block, int64_t at, const LineSink& sink);

  const std::string path_;
  const ReadLimits limits_;
  Logger& log_;
  std::string buf_;          // the read buffer, kept between calls while no larger than one chunk
  bool unopenable_ = false;  // the last call could not open the log (warned already)
};

}  // namespace ravlin::mailshield
