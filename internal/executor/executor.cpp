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
      audited_(opt.Audited),
      quarantine_(std::move(opt.Quarantine)) {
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

std::optional<Action> Executor::storeLocked(const Action& a) {
  std::optional<Action> replaced;
  auto it = active_.find(a.ID);
  if (it != active_.end()) replaced = it->second;
  active_[a.ID] = a;
  saveActiveLocked();
  return replaced;
}

void Executor::takeBackLocked(const Action& a, const std::optional<Action>& replaced) {
  auto it = active_.find(a.ID);
  // Only this request's own record is taken back; one stored since then stays.
  if (it == active_.end() || !sameRequest(it->second, a)) return;
  if (replaced) {
    it->second = *replaced;
  } else {
    active_.erase(it);
  }
  saveActiveLocked();
}

bool Executor::coveredLocked(std::string_view kind, std::string_view target,
                             std::string_view exceptID) const {
  for (const auto& [id, a] : active_) {
    if (id != exceptID && a.Kind == kind && a.Target == target) return true;
  }
  return false;
}

std::vector<Action> Executor::endAllLocked(std::string_view kind, std::string_view target) {
  std::vector<Action> ended;
  for (auto it = active_.begin(); it != active_.end();) {
    if (it->second.Kind == kind && it->second.Target == target) {
      ended.push_back(std::move(it->second));
      ended.back().State = kReverted;
      it = active_.erase(it);
    } else {
      ++it;
    }
  }
  if (!ended.empty()) saveActiveLocked();
  return ended;
}

Executor::TargetClaim::TargetClaim(Executor& ex, std::string_view kind, std::string_view target)
    : ex_(ex), key_(std::string(kind) + "\n" + std::string(target)) {
  std::unique_lock lock(ex_.mu_);
  held_ = ex_.targetFree_.wait_until(lock, std::chrono::steady_clock::now() + kStepTimeout,
                                     [&] { return !ex_.busyTargets_.contains(key_); });
  if (held_) ex_.busyTargets_.insert(key_);
}

Executor::TargetClaim::~TargetClaim() {
  if (!held_) return;
  {
    std::lock_guard lock(ex_.mu_);
    ex_.busyTargets_.erase(key_);
  }
  ex_.targetFree_.notify_all();
}

Error Executor::TargetClaim::Busy() const {
  return Error("executor: another change of " + key_.substr(key_.find('\n') + 1) +
               " did not finish in time");
}

bool Executor::sameRequest(const Action& x, const Action& y) {
  return x.ID == y.ID && x.RequestedAt == y.RequestedAt && x.Reason == y.Reason &&
         x.TTL == y.TTL && x.Severity == y.Severity;
}

Error Executor::storeAndApply(const Action& a) {
  if (a.Kind == kMailHold) {
    Error err;
    {
      std::lock_guard lock(mu_);
      err = storeAndHoldLocked(a);
    }
    if (err.Ok()) heldWritten();
    return err;
  }
  if (a.Kind == kIPBlock) return storeAndBlock(a);
  return Error("executor: unknown kind " + a.Kind);
}

// The action is stored before it is applied: if the agent dies in between, the restart finds a
// record whose undo is harmless, instead of a hold or block that nothing will ever lift. A hold
// is stored and written under one lock, so no expiry can slip between the two and lift it.
Error Executor::storeAndHoldLocked(const Action& a) {
  const std::optional<Action> replaced = storeLocked(a);
  if (Error err = SetNameListed(heldPath_, a.Target, true); !err.Ok()) {
    takeBackLocked(a, replaced);
    return err;
  }
  return Error();
}

void Executor::OnHeldWritten(std::function<void()> f) {
  std::lock_guard lock(mu_);
  onHeldWritten_ = std::move(f);
}

void Executor::heldWritten() {
  std::function<void()> f;
  {
    std::lock_guard lock(mu_);
    f = onHeldWritten_;
  }
  if (f) f();
}

Error Executor::storeAndBlock(const Action& a) {
  const TargetClaim claim(*this, a.Kind, a.Target);
  if (!claim.Held()) return claim.Busy();
  std::optional<Action> replaced;
  bool covered = false;
  {
    std::lock_guard lock(mu_);
    covered = coveredLocked(a.Kind, a.Target, a.ID);
    replaced = storeLocked(a);
  }
  // Another active block of the address is in force already (CSF keeps one entry per
  // address): this one only joins it, and the address stays blocked until the last ends.
  if (covered) return Error();
  if (Error err = runCSF({"-d", a.Target, "ravlin-" + a.Kind}); !err.Ok()) {
    std::lock_guard lock(mu_);
    takeBackLocked(a, replaced);
    return err;
  }
  return Error();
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
  a.State = kApplied;
  a.AppliedAt = now;
  if (a.TTL.count() > 0) a.RevertAt = AddDuration(now, a.TTL);
  if (Error err = storeAndApply(a); !err.Ok()) {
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
  std::vector<Action> ended;
  {
    const TargetClaim claim(*this, kIPBlock, ip);
    if (!claim.Held()) return claim.Busy();
    if (Error err = runCSF({"-dr", ip}); !err.Ok()) return err;
    std::lock_guard lock(mu_);
    ended = endAllLocked(kIPBlock, ip);
  }
  for (const Action& a : ended) audit(a, kUnblockedNote);
  return Error();
}

// The file is edited before the store: a crash in between leaves stored holds whose later
// expiry removes nothing, never a held account that no stored action will release.
Error Executor::MailRelease(const std::string& account) {
  if (!ValidAccount(account)) return Error("executor: invalid account");
  std::vector<Action> ended;
  {
    std::lock_guard lock(mu_);
    if (Error err = SetNameListed(heldPath_, account, false); !err.Ok()) return err;
    ended = endAllLocked(kMailHold, account);
  }
  heldWritten();
  for (const Action& a : ended) audit(a, kReleasedNote);
  return Error();
}

std::vector<Action> Executor::Active() const {
  std::lock_guard lock(mu_);
  std::vector<Action> out;
  out.reserve(active_.size());
  for (const auto& [id, a] : active_) out.push_back(a);
  return out;
}

}  // namespace ravlin::executor
