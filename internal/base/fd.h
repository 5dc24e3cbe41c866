// A file descriptor owned by one object and closed when it goes.
#pragma once

#include <unistd.h>

#include <cstdint>

#include "internal/base/error.h"

namespace ravlin {

// Owns one descriptor (or none, -1). Move-only; closing errors are not reported, as there is
// nothing a caller could do about them for the read-only and pipe descriptors held here.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct FileLimit {
  uint64_t Was = 0;   // the soft limit found
  uint64_t Soft = 0;  // the soft limit now
  uint64_t Hard = 0;
};

// Raises the soft limit on open descriptors (RLIMIT_NOFILE) to the hard limit, as daemons do at
// start: the service manager's soft default (1,024) is sized for select(), which neither
// program uses. Children started afterwards inherit the raised limit. Fails only when the
// kernel refuses; the limit then stays as it was.
Result<FileLimit> RaiseOpenFileLimit();

}  // namespace ravlin
