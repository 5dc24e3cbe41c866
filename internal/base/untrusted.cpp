#include "internal/base/untrusted.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/fd.h"

namespace ravlin {

std::optional<UntrustedFile> ReadUntrustedFileAt(int dirfd, const char* name, int64_t maxSize,
                                                 const struct stat* looked) {
  if (maxSize < 0) return std::nullopt;
  struct stat st {};
  if (looked == nullptr && ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  if (!S_ISREG((looked != nullptr ? *looked : st).st_mode)) return std::nullopt;
  const Fd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.Valid()) return std::nullopt;
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxSize) {
    return std::nullopt;
  }

  UntrustedFile out;
  out.StatSize = static_cast<int64_t>(st.st_size);
  const size_t cap = static_cast<size_t>(maxSize);
  // Sized for what fstat saw plus one byte, so that a file of the size it showed ends with one
  // read of 0 bytes; grown only when it turns out to be larger, never past `cap`. Filled by
  // read(2) directly: no zeroing of a buffer about to be overwritten.
  size_t have = 0;
  bool failed = false;
  size_t size = std::min(static_cast<size_t>(st.st_size) + 1, cap);
  for (;;) {
    // The count handed to the callback is not used: libstdc++ 12 passes the grown capacity
    // there (30 for a request of 16 from an empty string), which would read past `cap`.
    out.Data.resize_and_overwrite(size, [&](char* buf, size_t) {
      while (have < size) {
        const ssize_t r = ::read(fd.Get(), buf + have, size - have);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {  // the end of the file, or an error
          failed = r < 0;
          break;
        }
        have += static_cast<size_t>(r);
      }
      return have;
    });
    if (failed) return std::nullopt;
    if (have < size || size >= cap) break;  // at the end, or at the bound
    size = std::min(cap, std::max<size_t>(size * 2, 4096));
  }
  return out;
}

std::optional<UntrustedFile> ReadUntrustedFile(const std::string& path, int64_t maxSize) {
  return ReadUntrustedFileAt(AT_FDCWD, path.c_str(), maxSize);
}

Result<Fd> OpenDirNoFollow(const std::string& start, std::string_view rel) {
  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;
  Fd dir(::open(start.c_str(), kDirFlags));
  if (!dir.Valid()) return Fail(SysError("open", start, errno));
  std::string at = start;
  while (!rel.empty()) {
    const size_t slash = rel.find('/');
    const std::string name(rel.substr(0, slash));
    rel.remove_prefix(slash == std::string_view::npos ? rel.size() : slash + 1);
    if (name.empty()) continue;
    if (at.empty() || at.back() != '/') at += '/';
    at += name;
    if (name == "." || name == "..") return Fail(Error("open " + at + ": not a plain name"));
    Fd next(::openat(dir.Get(), name.c_str(), kDirFlags | O_NOFOLLOW));
    if (!next.Valid()) {
      const int e = errno;
      if (e == ELOOP || e == ENOTDIR) {
        return Fail(Error("open " + at + ": is a symbolic link or not a directory"));
      }
      return Fail(SysError("open", at, e));
    }
    dir = std::move(next);
  }
  return dir;
}

}  // namespace ravlin
