#include "internal/executor/executor.h"

#include <arpa/inet.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>

#include "internal/base/calendar.h"
#include "internal/base/namelist.h"
#include "internal/base/process.h"
#include "internal/base/quote.h"

namespace ravlin::executor {

namespace {

constexpr std::string_view kDefaultCSF = "/usr/sbin/csf";
constexpr std::string_view kDefaultHeld = "/var/ravlin/mail-held.accounts";

// CSF takes the iptables lock for every command, and after repeated contention its own error path
// flushes the firewall to ACCEPT. So CSF runs one command at a time in this process, whoever
// asks; the wait counts against the step's deadline. (A flag under a condition variable rather
// than a timed mutex: ThreadSanitizer does not follow pthread_mutex_clocklock.)
class CSFGate {
 public:
  bool Enter(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [this] { return !busy_; })) return false;
    busy_ = true;
    return true;
  }
  void Leave() {
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;  // guarded by mu_
};

CSFGate& csfGate() {
  static CSFGate gate;
  return gate;
}

bool sameRequest(const Action& x, const Action& y) {
  return x.ID == y.ID && x.RequestedAt == y.RequestedAt && x.Reason == y.Reason &&
         x.TTL == y.TTL && x.Severity == y.Severity;
}

}  // namespace

UnixTime AddDuration(UnixTime t, std::chrono::nanoseconds d) {
  constexpr int64_t kBillion = 1'000'000'000;
  int64_t sec = t.Sec + d.count() / kBillion;
  int64_t nsec = t.Nsec + d.count() % kBillion;
  if (nsec >= kBillion) {
    nsec -= kBillion;
    ++sec;
  } else if (nsec < 0) {
    nsec += kBillion;
    --sec;
  }
  return UnixTime{sec, static_cast<int32_t>(nsec)};
}

bool Before(UnixTime a, UnixTime b) {
  return a.Sec < b.Sec || (a.Sec == b.Sec && a.Nsec < b.Nsec);
}

bool ValidIP(std::string_view s) {
  // inet_pton reads a C string: a NUL inside the text would end it early and let the rest pass.
  if (s.empty() || s.size() > 64 || s.find('\0') != std::string_view::npos) return false;
  const std::string text(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool ValidAccount(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '%' || c == '+' || c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Error ValidateTarget(std::string_view kind, std::string_view target) {
  if (kind == kIPBlock) {
    if (!ValidIP(target)) return Error("executor: invalid IP target: " + std::string(target));
    return Error();
  }
  if (kind == kMailHold) {
    if (!ValidAccount(target)) return Error("executor: invalid account target");
    return Error();
  }
  return Error("executor: unknown kind " + std::string(kind));
}

std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const char c = s[0];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-') {
      out += c;
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    out += '_';
    s.remove_prefix(d.Len == 0 ? 1 : d.Len);
  }
  return out;
}

std::string ActionID(std::string_view kind, std::string_view target, UnixTime at) {
  const CivilTime t = UTCCivilTime(at.Sec);
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%04lld%02d%02dT%02d%02d%02d", static_cast<long long>(t.Date.Year),
           t.Date.Month, t.Date.Day, t.Hour, t.Min, t.Sec);
  std::string id(kind);
  id += '-';
  id += Sanitize(target);
  id += '-';
  id += stamp;
  return id;
}

Executor::Executor(Options opt, std::shared_ptr<CommandRunner> runner, finding::Emitter* emit,
                   Logger& log)
    : dryRun_(opt.DryRun),
      runner_(std::move(runner)),
      csfBin_(opt.CSFBin.empty() ? std::string(kDefaultCSF) : std::move(opt.CSFBin)),
      heldPath_(opt.HeldPath.empty() ? std::string(kDefaultHeld) : std::move(opt.HeldPath)),
      actPath_(std::move(opt.ActivePath)),
      server_(std::move(opt.Server)),
      emit_(emit),
      log_(log),
      now_(OrSystemClock(std::move(opt.Now))),
      status_(opt.Status),
      audited_(opt.Audited) {
  loadActive();
}

Error Executor::validate(std::string_view kind, std::string_view target) const {
  return ValidateTarget(kind, target);
}

Error Executor::runCSF(const std::vector<std::string>& args) {
  {
    std::lock_guard lock(csfMu_);
    if (csfDrained_) return Error("executor: csf not started: the agent is stopping");
    ++csfRuns_;
  }
  const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
  Error err;
  if (csfGate().Enter(deadline)) {
    err = runner_->Run(deadline, csfBin_, args);
    csfGate().Leave();
  } else {
    err = Error::Wrap(csfBin_ + " failed: " + ErrDeadline.Text(), ErrDeadline);
  }
  {
    // Notified under the lock: a drained executor may be destroyed as soon as the wait ends.
    std::lock_guard lock(csfMu_);
    --csfRuns_;
    csfIdle_.notify_all();
  }
  return err;
}

bool Executor::DrainCSF(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(csfMu_);
  csfDrained_ = true;
  return csfIdle_.wait_until(lock, deadline, [this] { return csfRuns_ == 0; });
}

Error Executor::apply(const Action& a) {
  if (a.Kind == kIPBlock) return runCSF({"-d", a.Target, "ravlin-" + a.Kind});
  if (a.Kind == kMailHold) return heldAccounts(a.Target, true);
  return Error("executor: unknown kind " + a.Kind);
}

Error Executor::undo(const Action& a) {
  // Stored actions come from a file; their targets are checked again before they reach CSF or
  // the held-accounts file.
  if (Error err = validate(a.Kind, a.Target); !err.Ok()) return err;
  if (a.Kind == kIPBlock) return runCSF({"-dr", a.Target});
  if (a.Kind == kMailHold) return heldAccounts(a.Target, false);
  return Error("executor: unknown kind " + a.Kind);
}

Error Executor::heldAccounts(const std::string& account, bool add) {
  Error err;
  std::function<void()> written;
  {
    // One edit at a time: the expiry task, the mail shield and the command channel all edit it.
    // A file that cannot be read is left alone, or every account held in it would be released.
    std::lock_guard lock(mu_);
    err = SetNameListed(heldPath_, account, add);
    if (err.Ok()) written = onHeldWritten_;
  }
  if (written) written();
  return err;
}

void Executor::OnHeldWritten(std::function<void()> f) {
  std::lock_guard lock(mu_);
  onHeldWritten_ = std::move(f);
}

RequestResult Executor::Request(ActionRequest req) {
  if (Error err = validate(req.Kind, req.Target); !err.Ok()) return {std::nullopt, err};
  const UnixTime now = ToUnix(now_());
  Action a;
  a.ID = ActionID(req.Kind, req.Target, now);
  a.Kind = std::move(req.Kind);
  a.Target = std::move(req.Target);
  a.Reason = std::move(req.Reason);
  a.Severity = req.Severity.empty() ? "P2" : std::move(req.Severity);
  a.TTL = req.TTL;
  a.RequestedAt = now;

  if (dryRun_ && !req.Force) {
    a.State = kWouldApply;
    audit(a, "would apply (dry-run)", req.Marks);
    return {std::move(a), Error()};
  }
  // The action is stored before it is applied: if the agent dies in between, the restart finds
  // a record whose undo is harmless, instead of a hold or block that nothing will ever lift.
  a.State = kApplied;
  a.AppliedAt = now;
  if (a.TTL.count() > 0) a.RevertAt = AddDuration(now, a.TTL);
  std::optional<Action> replaced;
  {
    std::lock_guard lock(mu_);
    auto it = active_.find(a.ID);
    if (it != active_.end()) replaced = it->second;
    active_[a.ID] = a;
    saveActiveLocked();
  }
  if (Error err = apply(a); !err.Ok()) {
    {
      std::lock_guard lock(mu_);
      auto it = active_.find(a.ID);
      // Only this request's own record is taken back; one stored since then stays.
      if (it != active_.end() && sameRequest(it->second, a)) {
        if (replaced) {
          it->second = *replaced;
        } else {
          active_.erase(it);
        }
        saveActiveLocked();
      }
    }
    a.State = kFailed;
    a.AppliedAt = kZeroTime;
    a.RevertAt = kZeroTime;
    a.Err = err.Text();
    audit(a, "apply failed", req.Marks);
    return {std::move(a), err};
  }
  audit(a, "applied", req.Marks);
  return {std::move(a), Error()};
}

Error Executor::RequestMailHold(const std::string& account, const std::string& reason,
                                const std::string& severity, std::chrono::nanoseconds ttl) {
  return Request({.Kind = std::string(kMailHold),
                  .Target = account,
                  .Reason = reason,
                  .Severity = severity,
                  .TTL = ttl,
                  .Force = false})
      .Err;
}

Error Executor::BlockIP(const std::string& ip, const std::string& reason, bool permanent) {
  return OperatorBlock(
             ip, reason,
             permanent ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(kOperatorBlockTTL))
      .Err;
}

Error Executor::HoldMail(const std::string& account) {
  return OperatorHold(account, std::string(kOperatorHoldReason), kOperatorHoldTTL).Err;
}

RequestResult Executor::OperatorBlock(const std::string& ip, const std::string& reason,
                                      std::chrono::nanoseconds ttl, AuditMarks marks) {
  return Request({.Kind = std::string(kIPBlock),
                  .Target = ip,
                  .Reason = reason,
                  .Severity = "P2",
                  .TTL = ttl,
                  .Force = true,
                  .Marks = std::move(marks)});
}

RequestResult Executor::OperatorHold(const std::string& account, const std::string& reason,
                                     std::chrono::nanoseconds ttl, AuditMarks marks) {
  return Request({.Kind = std::string(kMailHold),
                  .Target = account,
                  .Reason = reason,
                  .Severity = "P2",
                  .TTL = ttl,
                  .Force = true,
                  .Marks = std::move(marks)});
}

Error Executor::UnblockIP(const std::string& ip) {
  if (!ValidIP(ip)) return Error("executor: invalid IP");
  if (Error err = runCSF({"-dr", ip}); !err.Ok()) return err;
  std::lock_guard lock(mu_);
  std::erase_if(active_, [&](const auto& kv) {
    return kv.second.Kind == kIPBlock && kv.second.Target == ip;
  });
  saveActiveLocked();
  return Error();
}

Error Executor::MailRelease(const std::string& account) {
  if (!ValidAccount(account)) return Error("executor: invalid account");
  return heldAccounts(account, false);
}

std::vector<Action> Executor::Active() const {
  std::lock_guard lock(mu_);
  std::vector<Action> out;
  out.reserve(active_.size());
  for (const auto& [id, a] : active_) out.push_back(a);
  return out;
}

}  // namespace ravlin::executor
