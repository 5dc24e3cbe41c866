// Reading files that a hosting customer controls (web roots): the one way root opens them.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace ravlin {

struct UntrustedFile {
  std::string Data;
  int64_t StatSize = 0;  // the size fstat showed on the descriptor that was read
};

// The content of a regular file of at most `maxSize` bytes, or nothing. A tenant may swap the
// file for a symbolic link (to /dev/zero, to another account's file), a FIFO or a directory at
// any moment, so:
//  - its own status is taken first without following a link; anything but a regular file is
//    refused before it is opened (opening a device can have effects of its own);
//  - it is opened with O_NOFOLLOW (a link swapped in after that look fails to open) and
//    O_NONBLOCK (a FIFO swapped in never blocks), and its status is taken again from the
//    descriptor: only a regular file of at most `maxSize` bytes is read;
//  - reading stops at `maxSize` bytes, so a file that grows after fstat is read on only up to
//    that bound. A file that shrank gives what is there. A read error gives nothing.
// The file is never written and its times are not changed beyond the access time.
std::optional<UntrustedFile> ReadUntrustedFile(const std::string& path, int64_t maxSize);

// The same for `name` relative to the directory open as `dirfd`, so that a caller holding a
// checked directory descriptor is not exposed to a parent directory swapped for a link.
// `looked`, when given, is the caller's own status of `name`, taken without following a link
// (fstatat with AT_SYMLINK_NOFOLLOW), from which it decided to read: it stands for the first
// look and spares a second system call per file in a tree walk. The open and fstat checks stay.
std::optional<UntrustedFile> ReadUntrustedFileAt(int dirfd, const char* name, int64_t maxSize,
                                                 const struct stat* looked = nullptr);

// The directory `rel` (elements separated by '/', no "." or "..") below the directory `start`,
// opened one element at a time relative to the one before, each with O_NOFOLLOW, so no element
// below `start` can be a symbolic link, however they are swapped meanwhile. `start` itself is
// opened as named (an operator's root may be a link). "" for `rel` opens `start`. The error
// names the path up to the element that failed ("... is a symbolic link or not a directory"
// for ELOOP and ENOTDIR); it wraps ErrNotExist for a missing one.
Result<Fd> OpenDirNoFollow(const std::string& start, std::string_view rel);

}  // namespace ravlin
