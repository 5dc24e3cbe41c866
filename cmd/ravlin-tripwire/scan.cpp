// The inspection of one file and its finding.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "cmd/ravlin-tripwire/watcher.h"
#include "internal/backdoor/signatures.h"
#include "internal/base/hash.h"
#include "internal/base/path.h"
#include "internal/base/tasks.h"

namespace ravlin::tripwire {
namespace {

constexpr std::string_view kRecommendedAction =
    "Review this file. If it's a webshell, quarantine it and block the source (hand off to "
    "CSF/Imunify360). Do not execute it.";

struct Classified {
  std::string Metric;
  std::string Severity;
  std::string Detail;
};

Classified classify(std::string_view path, std::string_view content) {
  if (std::optional<backdoor::Hit> h = backdoor::InspectContent(content)) {
    return {"webshell_signature", h->Severity, h->Description};
  }
  if (std::optional<backdoor::Hit> h = backdoor::InspectPath(path)) {
    return {"suspicious_path", h->Severity, h->Description};
  }
  if (isUploadDir(path)) {
    return {"new_php_upload", "P2", "new PHP inside an uploads/media directory"};
  }
  return {"new_php", "P3", "new or modified PHP in a webroot"};
}

// A file descriptor closed on scope exit.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The bytes of a regular file of at most `limit` bytes, read through one descriptor: the file
// is opened without following a symbolic link and without waiting on a pipe, and its status is
// taken from that same descriptor, so a user who swaps the file for a link to /dev/zero or to
// another account's file after the first look gets nothing read. `size` is the size fstat saw.
std::optional<std::string> readBounded(const std::string& path, int64_t limit, int64_t& size) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Fd f{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) return std::nullopt;
  if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) return std::nullopt;
  size = st.st_size;

  // Sized for what fstat saw; a file that grew since is read on, never past `limit`.
  const size_t cap = static_cast<size_t>(limit);
  std::string data(std::min<size_t>(static_cast<size_t>(st.st_size) + 1, cap), '\0');
  size_t have = 0;
  for (;;) {
    if (have == data.size()) {
      if (data.size() >= cap) break;
      data.resize(std::min(cap, std::max<size_t>(data.size() * 2, 4096)));
    }
    ssize_t n = read(f.fd, data.data() + have, data.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  data.resize(have);
  return data;
}

}  // namespace

void watcher::scan(const std::string& path) {
  // Load only slows the tripwire down; it never skips a file. The wait ends at shutdown: a
  // deferral is ten seconds, and the events of one read, all handled before the loop returns,
  // would otherwise hold a stop back for hours on a loaded server.
  governor::Decision d = gov_.Allow(governor::CostHeavy);
  if (d.delay > std::chrono::nanoseconds::zero()) SleepFor(runStop_, d.delay);

  int64_t size = 0;
  std::optional<std::string> content = readBounded(path, cfg_.MaxFileBytes, size);
  if (!content) return;

  Classified c = classify(path, *content);
  std::string sha = SHA256Hex(*content);
  std::string account = accountOf(path);
  UnixTime now = ToUnix(clocks_.Wall ? clocks_.Wall() : std::chrono::system_clock::now());

  finding::Finding f;
  f.ID = "tripwire-" + shortHash(path) + "-" + sha.substr(0, 8);
  f.TS = FormatRFC3339(now);
  f.TSEpoch = now.Sec;
  f.Module = "tripwire";
  f.Server = cfg_.ServerName;
  f.Severity = c.Severity;
  f.Metric = c.Metric;
  f.Subject = path;
  f.Account = account;
  f.RecommendedAction = std::string(kRecommendedAction);
  f.Extra = {
      {"path", path},         {"account", account},   {"sha256", sha},
      {"size", size},         {"detail", c.Detail},   {"detected_ts", now.Sec},
  };

  if (Error err = emit_.Emit(std::move(f)); !err.Ok()) {
    log_.Error("tripwire: emit failed", {{"path", path}, {"err", err}});
    return;
  }
  log_.Info("tripwire finding",
            {{"sev", c.Severity}, {"metric", c.Metric}, {"path", path}, {"account", account}});
}

std::string accountOf(std::string_view path) { return HomeAccount(path); }

std::string shortHash(std::string_view s) { return SHA256Hex(s).substr(0, 16); }

bool isUploadDir(std::string_view path) {
  return path.find("/wp-content/uploads/") != std::string_view::npos;
}

}  // namespace ravlin::tripwire
