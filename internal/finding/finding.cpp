#include "internal/finding/finding.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/json.h"

namespace ravlin::finding {

Result<std::string> Finding::MarshalJSON() const {
  // Record fields first; Extra fills only keys the record left out. Json objects keep their
  // members in byte order, which is the order the line is written in.
  Json obj = Json::object();
  obj["id"] = ID;
  obj["ts"] = TS;
  obj["ts_epoch"] = TSEpoch;
  obj["module"] = Module;
  obj["server"] = Server;
  obj["severity"] = Severity;
  auto optional = [&](const char* key, const std::string& v) {
    if (!v.empty()) obj[key] = v;
  };
  optional("metric", Metric);
  optional("subject", Subject);
  optional("account", Account);
  optional("src_ip", SrcIP);
  optional("recommended_action", RecommendedAction);
  for (const auto& [k, v] : Extra) {
    if (!obj.contains(k)) obj[k] = v;
  }
  std::string out;
  if (Error err = AppendJSON(out, obj); !err.Ok()) return Fail(err);
  return out;
}

Error Emitter::Emit(Finding f) {
  Error err = append(f);
  if (metrics::Family<metrics::Counter>* counted = err.Ok() ? counts_.Written : counts_.Failed) {
    counted->With({f.Module, f.Severity}).Inc();
  }
  return err;
}

Error Emitter::append(const Finding& f) {
  auto text = f.MarshalJSON();
  if (!text) return text.error();
  std::string line = std::move(*text);
  line += '\n';

  std::lock_guard lock(mu_);
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return SysError("open", path_, errno);
  // One write call: with O_APPEND the line lands whole, whoever else appends.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  const int werr = errno;
  ::close(fd);
  if (n < 0) return SysError("write", path_, werr);
  if (static_cast<size_t>(n) != line.size()) {
    return Error("write " + path_ + ": short write");
  }
  return Error();
}

bool EmitOrLog(Emitter& emit, Finding f, Logger& log, std::string_view failedMsg) {
  if (Error err = emit.Emit(std::move(f)); !err.Ok()) {
    log.Error(failedMsg, {{"err", err}});
    return false;
  }
  return true;
}

}  // namespace ravlin::finding
