// Whole-file helpers: every write replaces a file atomically.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ravlin {

// Writes `data` to path + ".tmp" (truncated, mode 0640 or `mode`), flushes it to disk and
// renames it over `path`. On failure the file at `path` is unchanged.
Error WriteFileAtomic(const std::string& path, std::string_view data);
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Creates `path` and every missing parent with mode 0750 (as narrowed by the umask).
// An existing directory is success; an existing non-directory is an error.
Error MkdirAll(const std::string& path);

// The whole file. A missing file fails with an error that Is(ErrNotExist).
Result<std::string> ReadFile(const std::string& path);

// At most `limit` bytes of the file; `truncated` tells whether more was there.
struct LimitedRead {
  std::string Data;
  bool Truncated = false;
};
Result<LimitedRead> ReadFileLimited(const std::string& path, size_t limit);

// Everything that can still be read from `fd` (retrying EINTR) appended to `out`.
Error ReadAll(int fd, std::string& out);

}  // namespace ravlin
