#include "cmd/ravlin-agent/ctlhandler.h"

#include <unistd.h>

#include <algorithm>

#include "cmd/ravlin-agent/actor.h"
#include "internal/base/quote.h"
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
         op == ctl::kOpUnblock || op == ctl::kOpShieldDisable || op == ctl::kOpShieldEnable;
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
                               const governor::Governor& gov, const StatusBoard& board, Logger& log)
    : info_(std::move(info)),
      exec_(exec),
      gov_(gov),
      board_(board),
      log_(log),
      now_(OrSystemClock(info_.Now)) {}

std::string ControlHandler::Handle(std::stop_token, const ctl::Request& req, const Peer& peer,
                                   ProgressSink&) {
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

}  // namespace ravlin::agent
