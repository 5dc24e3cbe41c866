// The store of applied actions, its file, the expiry loop and the audit.
#include <limits>

#include "internal/base/calendar.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/namelist.h"
#include "internal/base/path.h"
#include "internal/base/tasks.h"
#include "internal/executor/executor.h"

namespace ravlin::executor {

namespace {

constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

// Wrapped by readJSON when the file was read but is not a list of actions.
const Error errNotParsable{"executor: active actions not parsable"};

// Appends one member's key: after a comma unless it is the object's first member.
void appendKey(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  out += '"';
  out += key;
  out += "\":";
}

// The wall clocks four-digit years can show, as seconds since 1970 at UTC: from
// 0000-01-01T00:00:00 up to, not including, 10000-01-01T00:00:00.
constexpr int64_t kFirstWall = -62167219200;
constexpr int64_t kEndWall = 253402300800;
// The widest offset the reader takes: 23:59 either way.
constexpr int64_t kMaxOffset = 23 * 3600 + 59 * 60;

// The offset a time is written at: the local zone's, as in every file the system writes, but
// chosen so that every time the reader accepted reads back as the same instant. Two cases need
// it. An offset with seconds (local mean time, before a zone adopted standard time) is cut to
// whole minutes before the wall clock is computed, not only in the text, where it would move
// the instant by those seconds. And an instant within a day of either end of the four-digit
// years may fall outside them on the local wall clock: the reader takes
// "9999-12-31T23:59:59-01:00", which is in year 10000 at UTC; such an instant gets the nearest
// whole-minute offset that keeps its wall clock in range, which always exists for what the
// reader accepted. Without this the record would be written in a form the next start skips,
// and an action still in force would never be reverted.
int64_t fileOffset(UnixTime t) {
  int64_t offset = LocalOffset(t.Sec) / 60 * 60;
  if (offset > kMaxOffset || offset < -kMaxOffset) offset = 0;
  if (t.Sec < kFirstWall - kMaxOffset || t.Sec >= kEndWall + kMaxOffset) return offset;
  // Whole minutes, rounded toward the range.
  if (t.Sec + offset >= kEndWall) return FloorDiv(kEndWall - 1 - t.Sec, 60) * 60;
  if (t.Sec + offset < kFirstWall) return -FloorDiv(t.Sec - kFirstWall, 60) * 60;
  return offset;
}

void appendText(std::string& out, std::string_view key, std::string_view value) {
  appendKey(out, key);
  AppendJSONString(out, value);
}

void appendTime(std::string& out, std::string_view key, UnixTime t) {
  appendKey(out, key);
  out += '"';
  out += t == kZeroTime ? std::string(kZeroText)
                        : FormatRFC3339NanoAt(t, static_cast<int32_t>(fileOffset(t)));
  out += '"';
}

// Fills `dst` from `obj[key]` when present and not null; false when it has the wrong type.
bool getTime(const Json& obj, const char* key, UnixTime& dst) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  Result<UnixTime> t = ParseRFC3339(it->get_ref<const std::string&>());
  if (!t) return false;
  dst = *t;
  return true;
}

bool getNanos(const Json& obj, const char* key, std::chrono::nanoseconds& dst) {
  int64_t n = dst.count();
  if (!ReadJSONInt64(obj, key, n)) return false;
  dst = std::chrono::nanoseconds(n);
  return true;
}

std::optional<Action> decodeAction(const Json& obj) {
  if (!obj.is_object()) return std::nullopt;
  Action a;
  if (!ReadJSONString(obj, "id", a.ID) || !ReadJSONString(obj, "kind", a.Kind) ||
      !ReadJSONString(obj, "target", a.Target) || !ReadJSONString(obj, "reason", a.Reason) ||
      !ReadJSONString(obj, "severity", a.Severity) || !getNanos(obj, "ttl", a.TTL) ||
      !ReadJSONString(obj, "state", a.State) || !getTime(obj, "requested_at", a.RequestedAt) ||
      !getTime(obj, "applied_at", a.AppliedAt) || !getTime(obj, "revert_at", a.RevertAt) ||
      !ReadJSONString(obj, "err", a.Err)) {
    return std::nullopt;
  }
  return a;
}

}  // namespace

std::string EncodeActions(const std::vector<Action>& actions) {
  std::string out = "[";
  for (const Action& a : actions) {
    if (out.size() > 1) out += ',';
    out += '{';
    appendText(out, "id", a.ID);
    appendText(out, "kind", a.Kind);
    appendText(out, "target", a.Target);
    appendText(out, "reason", a.Reason);
    appendText(out, "severity", a.Severity);
    appendKey(out, "ttl");
    out += std::to_string(a.TTL.count());
    appendText(out, "state", a.State);
    appendTime(out, "requested_at", a.RequestedAt);
    appendTime(out, "applied_at", a.AppliedAt);
    appendTime(out, "revert_at", a.RevertAt);
    if (!a.Err.empty()) appendText(out, "err", a.Err);
    out += '}';
  }
  out += ']';
  return out;
}

Result<DecodedActions> DecodeActions(std::string_view text) {
  Result<Json> doc = ParseJSON(text, "executor: active actions");
  if (!doc) return Fail(doc.error());
  DecodedActions out;
  if (doc->is_null()) return out;
  if (!doc->is_array()) return Fail(Error("executor: active actions: not a JSON array"));
  for (const Json& el : *doc) {
    if (std::optional<Action> a = decodeAction(el)) {
      out.Actions.push_back(std::move(*a));
    } else {
      ++out.Skipped;
    }
  }
  return out;
}

Error Executor::writeJSON(const std::string& path, const std::vector<Action>& actions) {
  return WriteFileAtomic(path, EncodeActions(actions));
}

Error Executor::readJSON(const std::string& path, DecodedActions& out) {
  Result<std::string> text = ReadFile(path);
  if (!text) {
    if (text.error().Is(ErrNotExist)) return Error();
    return text.error();
  }
  Result<DecodedActions> decoded = DecodeActions(*text);
  if (!decoded) return Error::Wrap(decoded.error().Text(), errNotParsable);
  out = std::move(*decoded);
  return Error();
}

void Executor::loadActive() {
  if (actPath_.empty()) return;
  DecodedActions decoded;
  if (Error err = readJSON(actPath_, decoded); !err.Ok()) {
    // An unparsable file is replaced by the next save. One that exists but cannot be read is
    // kept until it can: the actions it records are still in force and must be reverted.
    if (err.Is(errNotParsable)) return;
    actUnreadable_ = true;
    log_.Error("executor: cannot read active actions", {{"path", actPath_}, {"err", err}});
    return;
  }
  size_t skipped = decoded.Skipped;
  for (Action& a : decoded.Actions) {
    // The file is outside input once it is on disk: a target that no longer passes the checks
    // never reaches CSF or the held-accounts file.
    if (!validate(a.Kind, a.Target).Ok()) {
      ++skipped;
      continue;
    }
    active_[a.ID] = std::move(a);
  }
  if (skipped > 0) {
    log_.Warn("executor: skipped unusable stored actions", {{"path", actPath_}, {"count", skipped}});
  }
  restoreHolds();
}

// A hold is stored before the held-accounts file is written, and a release edits the file
// before the store: an agent killed in between leaves a stored hold whose account is not in the
// file. The store is what the agent promised, so each hold still in force is put back; holds
// already due are left to the expiry check, which lifts them anyway.
void Executor::restoreHolds() {
  const UnixTime now = ToUnix(now_());
  std::set<std::string> want;
  for (const auto& [id, a] : active_) {
    if (a.Kind == kMailHold && (a.RevertAt == kZeroTime || Before(now, a.RevertAt))) {
      want.insert(a.Target);
    }
  }
  if (want.empty()) return;
  Result<std::string> text = ReadFile(heldPath_);
  if (!text && !text.error().Is(ErrNotExist)) return;  // unreadable: never rewritten
  const auto held = ParseNameList(text ? *text : "");
  for (const std::string& account : want) {
    if (held.contains(account)) continue;
    if (Error err = SetNameListed(heldPath_, account, true); !err.Ok()) {
      log_.Error("executor: could not restore a stored hold", {{"target", account}, {"err", err}});
      continue;
    }
    log_.Warn("executor: stored hold restored to the held-accounts file", {{"target", account}});
  }
}

Error Executor::reloadIfUnreadableLocked() {
  if (!actUnreadable_) return Error();
  DecodedActions decoded;
  Error err = readJSON(actPath_, decoded);
  if (!err.Ok() && !err.Is(errNotParsable)) return err;
  actUnreadable_ = false;
  // What was stored since start-up wins over the file's record of the same action.
  for (Action& a : decoded.Actions) {
    if (!validate(a.Kind, a.Target).Ok()) continue;
    active_.try_emplace(a.ID, std::move(a));
  }
  return Error();
}

void Executor::saveActiveLocked() {
  if (actPath_.empty()) return;
  if (Error err = reloadIfUnreadableLocked(); !err.Ok()) {
    log_.Warn("executor: could not persist active actions", {{"err", err}});
    return;
  }
  std::vector<Action> list;
  list.reserve(active_.size());
  for (const auto& [id, a] : active_) list.push_back(a);
  if (Error err = writeJSON(actPath_, list); !err.Ok()) {
    log_.Warn("executor: could not persist active actions", {{"err", err}});
  }
}

void Executor::Run(std::stop_token stop, std::chrono::nanoseconds period) {
  Ticker ticker(period.count() > 0 ? period : std::chrono::seconds(15));
  while (ticker.Wait(stop)) revertExpired(stop);
}

void Executor::revertExpired(std::stop_token stop) {
  const UnixTime now = ToUnix(now_());
  std::vector<Action> due;
  size_t inForce = 0;
  {
    std::lock_guard lock(mu_);
    // A file that could not be read at start-up is picked up as soon as it can be.
    if (actUnreadable_ && !actPath_.empty() && reloadIfUnreadableLocked().Ok()) {
      saveActiveLocked();
    }
    for (const auto& [id, a] : active_) {
      if (a.RevertAt != kZeroTime && !Before(now, a.RevertAt)) due.push_back(a);
    }
    inForce = active_.size();
  }
  size_t failed = 0;
  Error lastErr;
  for (Action& a : due) {
    // Each revert may run csf for up to kStepTimeout: a stopping agent starts no more of them.
    if (stop.stop_requested()) return;
    const std::string id = a.ID;
    if (Error err = revert(std::move(a)); !err.Ok()) {
      log_.Error("executor: auto-revert failed", {{"id", id}, {"err", err}});
      ++failed;
      lastErr = err;
    }
  }
  const std::string counts = std::to_string(due.size() - failed) + " reverted, " +
                             std::to_string(inForce - (due.size() - failed)) + " in force";
  if (failed > 0) {
    PostRun(status_, "executor", kRunFailed,
            std::to_string(failed) + " not reverted (" + lastErr.Text() + "); " + counts);
  } else {
    PostRun(status_, "executor", kRunOK, counts);
  }
}

Error Executor::revert(Action a) {
  // Stored actions come from a file; their targets are checked again before they reach CSF or
  // the held-accounts file.
  if (Error err = validate(a.Kind, a.Target); !err.Ok()) return err;
  auto stillStored = [&] {
    auto it = active_.find(a.ID);
    return it != active_.end() && sameRequest(it->second, a);
  };
  bool kept = false;
  if (a.Kind == kMailHold) {
    {
      // Decided and done under one lock, so a hold stored meanwhile is never lifted by this one.
      std::lock_guard lock(mu_);
      if (!stillStored()) return Error();  // released or replaced since the snapshot
      kept = coveredLocked(a.Kind, a.Target, a.ID);
      if (!kept) {
        if (Error err = SetNameListed(heldPath_, a.Target, false); !err.Ok()) return err;
      }
      active_.erase(a.ID);
      saveActiveLocked();
    }
    if (!kept) heldWritten();
  } else {
    const TargetClaim claim(*this, a.Kind, a.Target);
    if (!claim.Held()) return claim.Busy();
    {
      std::lock_guard lock(mu_);
      if (!stillStored()) return Error();
      kept = coveredLocked(a.Kind, a.Target, a.ID);
    }
    // The claim keeps every other change of this address waiting, so "not covered" still
    // holds when CSF runs. The record goes only after the undo succeeded: a crash in between
    // repeats a harmless undo at the next start.
    if (!kept) {
      if (Error err = runCSF({"-dr", a.Target}); !err.Ok()) return err;
    }
    std::lock_guard lock(mu_);
    if (stillStored()) {
      active_.erase(a.ID);
      saveActiveLocked();
    }
  }
  a.State = kReverted;
  audit(a, kept ? kExpiredKeptNote : "reverted");
  return Error();
}

void Executor::audit(const Action& a, std::string_view note, const AuditMarks& marks) {
  if (audited_ != nullptr) audited_->With({a.Kind, a.State}).Inc();
  log_.Warn("executor action", {{"id", a.ID},
                                {"kind", a.Kind},
                                {"target", a.Target},
                                {"state", a.State},
                                {"note", note},
                                {"dry_run", dryRun_}});
  if (emit_ == nullptr) return;
  const UnixTime now = ToUnix(now_());
  finding::Finding f;
  f.Module = "action";
  f.ID = "action-" + a.ID;
  f.TS = FormatRFC3339(now);
  f.TSEpoch = now.Sec;
  f.Server = server_;
  f.Severity = a.Severity;
  f.Metric = a.Kind;
  f.Subject = a.State + ": " + a.Reason;
  if (a.Kind == kMailHold) f.Account = a.Target;
  if (a.Kind == kIPBlock) f.SrcIP = a.Target;
  if (a.Kind == kQuarantine) f.Account = HomeAccount(a.Target);
  f.Extra["action_id"] = a.ID;
  f.Extra["state"] = a.State;
  f.Extra["kind"] = a.Kind;
  f.Extra["target"] = a.Target;
  f.Extra["ttl_seconds"] =
      static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(a.TTL).count());
  f.Extra["dry_run"] = dryRun_;
  f.Extra["note"] = std::string(note);
  if (!a.Err.empty()) f.Extra["error"] = a.Err;
  for (const auto& [key, value] : marks) f.Extra.try_emplace(key, value);
  finding::EmitOrLog(*emit_, std::move(f), log_, "executor: emit failed");
}

}  // namespace ravlin::executor
