#include "internal/base/fd.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace ravlin {

Result<FileLimit> RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return Fail(Error(std::string("getrlimit: ") + std::strerror(errno)));
  }
  FileLimit out{.Was = lim.rlim_cur, .Soft = lim.rlim_cur, .Hard = lim.rlim_max};
  if (lim.rlim_cur == lim.rlim_max) return out;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return Fail(Error(std::string("setrlimit: ") + std::strerror(errno)));
  }
  out.Soft = lim.rlim_max;
  return out;
}

}  // namespace ravlin
