#include "internal/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ravlin {
namespace {

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data) {
  return WriteFileAtomic(path, data, 0640);
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return SysError("open", tmp, errno);
  // A temporary file left by a crash keeps its old mode, and the umask narrows a new one.
  Error err;
  if (::fchmod(fd, mode) != 0) err = SysError("chmod", tmp, errno);
  if (err.Ok()) err = writeAll(fd, data, tmp);
  if (err.Ok() && ::fsync(fd) != 0) err = SysError("sync", tmp, errno);
  if (::close(fd) != 0 && err.Ok()) err = SysError("close", tmp, errno);
  if (!err.Ok()) return err;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return SysError("rename", tmp, errno);
  return Error();
}

Error MkdirAll(const std::string& path) {
  if (path.empty()) return Error("mkdir: empty path");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return SysError("mkdir", path, ENOTDIR);
  }
  // Create each missing component from the top down.
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (part.empty() || part == "/") continue;
    if (::mkdir(part.c_str(), 0750) != 0 && errno != EEXIST) {
      return SysError("mkdir", part, errno);
    }
  }
  if (::stat(path.c_str(), &st) != 0) return SysError("mkdir", path, errno);
  if (!S_ISDIR(st.st_mode)) return SysError("mkdir", path, ENOTDIR);
  return Error();
}

Error ReadAll(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", "", errno);
    }
    if (n == 0) return Error();
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  Error err = ReadAll(fd, out);
  ::close(fd);
  if (!err.Ok()) return Fail(Error::Wrap("read " + path + ": " + err.Text(), err));
  return out;
}

Result<LimitedRead> ReadFileLimited(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  LimitedRead r;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = SysError("read", path, errno);
      ::close(fd);
      return Fail(err);
    }
    if (n == 0) break;
    size_t take = std::min(static_cast<size_t>(n), limit - r.Data.size());
    r.Data.append(buf, take);
    if (take < static_cast<size_t>(n)) {
      r.Truncated = true;
      break;
    }
  }
  ::close(fd);
  return r;
}

}  // namespace ravlin
