#include "cmd/ravlin-agent/ctlhandler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "cmd/ravlin-agent/actor.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"

namespace ravlin::agent {

namespace {

using executor::Action;

int64_t secondsBetween(SysTime from, SysTime to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// An RFC 3339 text, or null for the zero time ("never", "not applied").
Json timeOrNull(UnixTime t) {
  if (t == kZeroTime) return nullptr;
  return FormatRFC3339(t);
}

bool mutating(std::string_view op) {
  return op == ctl::kOpHold || op == ctl::kOpBlock || op == ctl::kOpRelease ||
         op == ctl::kOpUnblock || op == ctl::kOpShieldDisable || op == ctl::kOpShieldEnable ||
         op == ctl::kOpQuarantine || op == ctl::kOpRestore || op == ctl::kOpScan;
}

// The directories an account's scan walks: a root that is the account's own (/home/alice/www),
// else the account's directory in each root, when it is a directory and not a link.
std::vector<std::string> accountDirs(const std::vector<std::string>& roots,
                                     const std::string& account) {
  std::vector<std::string> out;
  for (const std::string& r : roots) {
    const std::string root = CleanPath(r);
    if (HomeAccount(root + "/") == account) {
      out.push_back(root);
      continue;
    }
    const std::string dir = JoinClean(root, account);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(dir);
  }
  return out;
}

ControlHandler::Reply success(Json body) { return {true, ctl::EncodeSuccess(std::move(body)), ""}; }

ControlHandler::Reply failure(std::string_view code, std::string text) {
  std::string line = ctl::EncodeFailure(code, text);
  return {false, std::move(line), std::move(text)};
}

ControlHandler::Reply unavailable() {
  return failure(ctl::kCodeUnavailable,
                 "control: the executor is not running (see the agent's start-up log)");
}

// The executor's own error, coded by whether the target was at fault.
ControlHandler::Reply failed(const Error& err, bool targetValid) {
  return failure(targetValid ? ctl::kCodeFailed : ctl::kCodeInvalidTarget, err.Text());
}

}  // namespace

ControlHandler::ControlHandler(ControlInfo info, executor::Executor* exec,
                               const governor::Governor& gov, const StatusBoard& board, Logger& log,
                               backdoor::Module* scanner)
    : info_(std::move(info)),
      exec_(exec),
      gov_(gov),
      board_(board),
      log_(log),
      scanner_(scanner),
      now_(OrSystemClock(info_.Now)) {}

std::string ControlHandler::Handle(std::stop_token stop, const ctl::Request& req, const Peer& peer,
                                   ProgressSink& progress) {
  Reply answer;
  if (req.Op == ctl::kOpStatus) {
    answer = status();
  } else if (req.Op == ctl::kOpList) {
    answer = list();
  } else if (req.Op == ctl::kOpHold || req.Op == ctl::kOpBlock) {
    answer = holdOrBlock(req, peer);
  } else if (req.Op == ctl::kOpRelease || req.Op == ctl::kOpUnblock) {
    answer = releaseOrUnblock(req);
  } else if (req.Op == ctl::kOpShieldDisable || req.Op == ctl::kOpShieldEnable) {
    answer = shield(req);
  } else if (req.Op == ctl::kOpQuarantine || req.Op == ctl::kOpRestore) {
    answer = quarantine(req, peer);
  } else if (req.Op == ctl::kOpQuarantineList) {
    answer = quarantineList();
  } else if (req.Op == ctl::kOpScan) {
    answer = scan(stop, req, progress);
  } else {
    answer = failure(ctl::kCodeUnknownOp, "control: unknown operation " + Quote(req.Op));
  }
  // The journal keeps who did what on this server, beside the audit findings.
  if (mutating(req.Op) && answer.OK) {
    log_.Info("control request",
              {{"op", req.Op}, {"target", req.Target}, {"uid", peer.Uid}, {"pid", peer.Pid}});
  } else if (mutating(req.Op)) {
    log_.Warn("control: request failed", {{"op", req.Op},
                                          {"target", req.Target},
                                          {"uid", peer.Uid},
                                          {"pid", peer.Pid},
                                          {"err", answer.Err}});
  }
  return std::move(answer.Line);
}

Json ControlHandler::actionJSON(const Action& a, SysTime now) const {
  Json j = {{"id", a.ID},
            {"kind", a.Kind},
            {"target", a.Target},
            {"reason", a.Reason},
            {"severity", a.Severity},
            {"ttl_seconds", std::chrono::duration_cast<std::chrono::seconds>(a.TTL).count()},
            {"applied_at", timeOrNull(a.AppliedAt)},
            {"revert_at", timeOrNull(a.RevertAt)},
            {"expires_in_seconds", nullptr}};
  if (a.RevertAt != kZeroTime) {
    j["expires_in_seconds"] = std::max<int64_t>(0, secondsBetween(now, FromUnix(a.RevertAt)));
  }
  return j;
}

ControlHandler::Reply ControlHandler::status() const {
  const SysTime now = now_();
  const governor::Sample s = gov_.Last();
  Json decisions = Json::array();
  for (const auto& [cost, name] :
       {std::pair{governor::CostLight, "light"}, std::pair{governor::CostMedium, "medium"},
        std::pair{governor::CostHeavy, "heavy"}}) {
    const governor::Decision d = gov_.Peek(cost);
    decisions.push_back(
        {{"cost", name},
         {"allowed", d.allowed},
         {"delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(d.delay).count()},
         {"reason", std::string(d.reason)}});
  }
  Json governor = {{"available", s.Available},
                   {"load1", s.Load1},
                   {"norm_load1", s.NormLoad1},
                   {"cpus", s.CPUs},
                   {"mem_free_frac", s.MemFreeFrac < 0 ? Json(nullptr) : Json(s.MemFreeFrac)},
                   {"sampled_at", s.At == SysTime{} ? Json(nullptr) : Json(FormatRFC3339(s.At))},
                   {"decisions", std::move(decisions)}};

  const std::vector<LastRun> runs = board_.Snapshot();
  Json modules = Json::array();
  for (const ModuleState& m : info_.Modules) {
    Json j = {{"name", m.Name}, {"state", m.State}, {"runs", 0}};
    for (const LastRun& r : runs) {
      if (r.Task != m.Name) continue;
      j["runs"] = r.Runs;
      j["last_run"] = FormatRFC3339(r.At);
      j["last_run_seconds_ago"] = std::max<int64_t>(0, secondsBetween(r.At, now));
      j["result"] = r.Result;
      j["detail"] = r.Detail;
    }
    modules.push_back(std::move(j));
  }
  Json body = {
      {"version", info_.Version},
      {"server", info_.Server},
      {"pid", static_cast<int64_t>(::getpid())},
      {"started", FormatRFC3339(info_.Started)},
      {"uptime_seconds", std::max<int64_t>(0, secondsBetween(info_.Started, now))},
      {"dry_run", info_.DryRun},
      {"governor", std::move(governor)},
      {"modules", std::move(modules)},
      {"actions_in_force", exec_ ? Json(exec_->Active().size()) : Json(nullptr)},
      {"socket", {{"path", info_.Socket}, {"group", info_.Group}}},
  };
  return success({{"status", std::move(body)}});
}

ControlHandler::Reply ControlHandler::list() const {
  if (exec_ == nullptr) return unavailable();
  std::vector<Action> active = exec_->Active();
  std::sort(active.begin(), active.end(), [](const Action& x, const Action& y) {
    if (x.AppliedAt != y.AppliedAt) return executor::Before(x.AppliedAt, y.AppliedAt);
    return x.ID < y.ID;
  });
  const SysTime now = now_();
  Json actions = Json::array();
  for (const Action& a : active) actions.push_back(actionJSON(a, now));
  return success({{"actions", std::move(actions)}});
}

ControlHandler::Reply ControlHandler::holdOrBlock(const ctl::Request& req, const Peer& peer) {
  const bool hold = req.Op == ctl::kOpHold;
  if (req.Permanent && hold) {
    return failure(ctl::kCodeInvalidArgument, "control: a hold cannot be permanent");
  }
  if (req.Permanent && req.TTLSeconds) {
    return failure(ctl::kCodeInvalidArgument,
                   "control: a block is either permanent or has a lifetime");
  }
  if (req.TTLSeconds && (*req.TTLSeconds < 1 || *req.TTLSeconds > kMaxLocalTTLSeconds)) {
    return failure(ctl::kCodeInvalidArgument,
                   "control: ttl_seconds must be from 1 to " + std::to_string(kMaxLocalTTLSeconds));
  }
  if (exec_ == nullptr) return unavailable();

  std::chrono::nanoseconds ttl = hold ? std::chrono::nanoseconds(executor::kOperatorHoldTTL)
                                      : std::chrono::nanoseconds(executor::kOperatorBlockTTL);
  if (req.TTLSeconds) ttl = std::chrono::seconds(*req.TTLSeconds);
  if (req.Permanent) ttl = std::chrono::nanoseconds(0);
  std::string reason = req.Reason.value_or("");
  if (reason.empty()) {
    reason = hold ? executor::kOperatorHoldReason : executor::kOperatorBlockReason;
  }
  // The audit findings are the command channel's, marked as this socket's and its peer's.
  executor::AuditMarks marks{{"origin", "local"}, {"peer_uid", static_cast<int64_t>(peer.Uid)}};
  executor::RequestResult r = hold
                                  ? exec_->OperatorHold(req.Target, reason, ttl, std::move(marks))
                                  : exec_->OperatorBlock(req.Target, reason, ttl, std::move(marks));
  if (!r.Err.Ok()) {
    return failed(r.Err, hold ? executor::ValidAccount(req.Target) : executor::ValidIP(req.Target));
  }
  return success(
      {{"result", hold ? kWordHeld : kWordBlocked}, {"action", actionJSON(*r.Act, now_())}});
}

ControlHandler::Reply ControlHandler::releaseOrUnblock(const ctl::Request& req) {
  if (exec_ == nullptr) return unavailable();
  const bool release = req.Op == ctl::kOpRelease;
  const Error err = release ? exec_->MailRelease(req.Target) : exec_->UnblockIP(req.Target);
  if (!err.Ok()) {
    return failed(err,
                  release ? executor::ValidAccount(req.Target) : executor::ValidIP(req.Target));
  }
  return success({{"result", release ? kWordReleased : kWordUnblocked}});
}

ControlHandler::Reply ControlHandler::shield(const ctl::Request& req) {
  const bool disable = req.Op == ctl::kOpShieldDisable;
  if (Error err = setShieldDisabled(info_.ShieldList, req.Target, disable); !err.Ok()) {
    return failed(err, ValidSite(req.Target));
  }
  return success({{"result", disable ? kWordDisabled : kWordEnabled}});
}

ControlHandler::Reply ControlHandler::quarantine(const ctl::Request& req, const Peer& peer) {
  const bool restore = req.Op == ctl::kOpRestore;
  if (restore && req.Finding) {
    return failure(ctl::kCodeInvalidArgument, "control: restore takes no finding");
  }
  if (exec_ == nullptr) return unavailable();
  executor::AuditMarks marks{{"origin", "local"}, {"peer_uid", static_cast<int64_t>(peer.Uid)}};
  Result<executor::QuarantineRecord> r =
      restore ? exec_->RestoreFile(req.Target, std::move(marks))
              : exec_->QuarantineFile(req.Target, req.Finding.value_or(""),
                                      "local uid " + std::to_string(peer.Uid), std::move(marks));
  if (!r) return failed(r.error(), !r.error().Is(executor::ErrInvalidQuarantineTarget));
  return success({{"result", restore ? kWordRestored : kWordQuarantined},
                  {"quarantine", executor::QuarantineRecordJSON(*r)}});
}

ControlHandler::Reply ControlHandler::quarantineList() const {
  if (exec_ == nullptr) return unavailable();
  std::vector<std::string> problems;
  Json list = Json::array();
  for (const executor::QuarantineRecord& r : exec_->Quarantined(problems)) {
    list.push_back(executor::QuarantineRecordJSON(r));
  }
  return success({{"quarantined", std::move(list)}, {"problems", problems}});
}

ControlHandler::Reply ControlHandler::scan(std::stop_token stop, const ctl::Request& req,
                                           ProgressSink& progress) {
  if (scanner_ == nullptr) {
    return failure(ctl::kCodeUnavailable,
                   "control: the web-root scan is not running (BACKDOOR_ENABLED, or see the "
                   "agent's start-up log)");
  }
  std::vector<std::string> paths;
  if (!req.Target.empty() && req.Target.front() == '/') {
    paths.push_back(req.Target);
  } else {
    if (!executor::ValidAccount(req.Target) || req.Target == "." || req.Target == "..") {
      return failure(
          ctl::kCodeInvalidTarget,
          "control: a scan takes an absolute path or an account name, not " + Quote(req.Target));
    }
    paths = accountDirs(scanner_->Roots(), req.Target);
    if (paths.empty()) {
      return failure(ctl::kCodeInvalidTarget,
                     "control: account " + req.Target + " has no directory in BACKDOOR_ROOTS");
    }
  }
  // The client leaving ends the scan, as the agent's stop does.
  std::stop_source cancel;
  std::stop_callback onStop(stop, [&cancel] { cancel.request_stop(); });
  Json found = Json::array();
  int64_t inspected = 0;
  bool deferred = false;
  for (const std::string& path : paths) {
    const auto tell = [&](const backdoor::ScanReport& so) {
      const std::string text =
          "scanning " + path + ": " + Counted(inspected + so.Inspected, "file") + " inspected, " +
          Counted(static_cast<int64_t>(found.size() + so.Found.size()), "web shell") + " found";
      if (!progress.Progress(text)) cancel.request_stop();
    };
    Result<backdoor::ScanReport> r = scanner_->ScanNow(cancel.get_token(), path, tell);
    if (!r) return failure(ctl::kCodeInvalidTarget, r.error().Text());
    inspected += r->Inspected;
    deferred = deferred || r->Deferred;
    for (const backdoor::ScanReport::File& f : r->Found) {
      found.push_back({{"path", f.Path},
                       {"sha256", f.SHA256},
                       {"signature_id", f.Rule.ID},
                       {"severity", f.Rule.Severity},
                       {"kind", f.Rule.Kind},
                       {"description", f.Rule.Description},
                       {"reported", f.Reported}});
    }
    if (cancel.stop_requested() || r->Deferred) break;
  }
  if (cancel.stop_requested()) {
    return failure(ctl::kCodeFailed, "control: the scan was cancelled");
  }
  return success(
      {{"result", "scanned"},
       {"paths", paths},
       {"inspected", inspected},
       {"found", std::move(found)},
       {"complete", !deferred},
       {"cut_short",
        deferred ? Json("governor: work deferred, system under sustained load") : Json(nullptr)}});
}

}  // namespace ravlin::agent
