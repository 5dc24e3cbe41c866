// Following a log that grows and is rotated (Exim's main log) the way `tail -F` does: the
// complete lines written since a position, read in bounded chunks, across renames and
// truncations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/fd.h"
#include "internal/base/log.h"

namespace ravlin::mailshield {

// How the log is read: in chunks of `Chunk` bytes with a partial last line carried over, so a
// poll after a lost offset file never holds a whole multi-gigabyte log in memory. A line longer
// than `MaxLine` is consumed but not parsed (and reported once), for the same reason. A chunk
// small enough to stay in the core's cache beside the tracker's state reads fastest.
struct ReadLimits {
  size_t Chunk = size_t{128} << 10;
  size_t MaxLine = size_t{16} << 20;
};

// Which file: its device and inode. A rotated log keeps its identity under its new name.
struct FileID {
  uint64_t Dev = 0;
  uint64_t Ino = 0;
  bool operator==(const FileID&) const = default;
};

// Where reading stands: a byte offset in a file. Without `File`, the offset is in whatever file
// the path names when reading starts.
struct Position {
  int64_t Offset = 0;
  std::optional<FileID> File;
};

// Reads one log path. Owned by one task (it keeps the open file and its read buffer between
// reads); the logger must outlive it.
//
// The file stays open between reads. When the path comes to name another file (the log was
// renamed away and a new one created), the open file is read to its end and then the new one
// from its start; lines written to the old file after that are lost, as with `tail -F`. A file
// that shrank below the position was truncated in place (copytruncate) and is read from 0.
class LogFollower {
 public:
  // A block of complete lines, each ended by "\n", and the file offset of its first byte.
  using LineSink = std::function<void(std::string_view lines, int64_t offset)>;
  struct ReadResult {
    bool ok = false;        // a log could be opened (now or before) and read
    bool consumed = false;  // at least one complete line was handed over
    bool moved = false;     // the position changed: lines consumed, another file, or a restart at 0
    int64_t newOffset = 0;  // in the current file: just after the last line feed read
  };

  LogFollower(std::string path, ReadLimits limits, Logger& log);
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;

  // Where the next Read starts. When `pos.File` is no longer the file at the path, it is looked
  // for under another name in the log's directory and read to its end first; when it cannot be
  // found, the file at the path is read from its start.
  void Resume(Position pos);

  // Hands every complete line from the position to the log's size at the time of the call to
  // `sink`, in blocks, following a rotation as above. The partial line at the end is left for
  // a later call, which reads it whole. A line longer than MaxLine is passed over as it is read
  // and logged as a warning. A log that cannot be opened is logged as a warning once, and
  // again only after it was opened in between.
  ReadResult Read(const LineSink& sink);

  // Resume({offset}) and Read: the lines after `offset` in the file the path names now.
  ReadResult ReadFrom(int64_t offset, const LineSink& sink);

  // The file now being read; nullopt before the first successful Read.
  std::optional<FileID> Current() const;

 private:
  struct OpenFile {
    Fd fd;
    FileID id;
    int64_t offset = 0;
  };
  // Opens the path (or, with `want`, the file of that identity in the path's directory).
  std::optional<OpenFile> openPath() const;
  std::optional<OpenFile> findRotated(FileID want) const;
  // Reads the complete lines of `f` from its offset up to `size`.
  void readLines(OpenFile& f, int64_t size, const LineSink& sink, ReadResult& res);
  // Hands the complete lines of `block` (at file offset `at`) to `sink`, passing over and
  // reporting those longer than MaxLine.
  void deliver(std::string_view block, int64_t at, const LineSink& sink);

  const std::string path_;
  const ReadLimits limits_;
  Logger& log_;
  std::optional<OpenFile> cur_;  // the file being read
  std::optional<Position> start_;  // set by Resume until the next Read opens a file
  // The read buffer, kept between calls while no larger than a chunk and two pages.
  std::string buf_;
  bool unopenable_ = false;  // the last open of the path failed (warned already)
};

}  // namespace ravlin::mailshield
