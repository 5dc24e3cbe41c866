#include "internal/commands/commands.h"

#include <cmath>
#include <limits>

#include "internal/base/hash.h"
#include "internal/base/tasks.h"

namespace ravlin::commands {

namespace {

constexpr int kMaxDepth = 10000;
constexpr std::chrono::nanoseconds kFallbackPeriod = std::chrono::seconds(30);

const Error errBadReply{"commands: bad response"};

// Numbers reach the actor as doubles whatever their literal looked like.
void numbersToDouble(Json& root) {
  std::vector<Json*> todo{&root};
  while (!todo.empty()) {
    Json* v = todo.back();
    todo.pop_back();
    if (v->is_number_integer() || v->is_number_unsigned()) {
      *v = v->get<double>();
    } else if (v->is_structured()) {
      for (Json& child : *v) todo.push_back(&child);
    }
  }
}

bool readCommand(Json& v, command& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  if (!ReadJSONInt64(v, "id", out.ID) || !ReadJSONString(v, "type", out.Type)) return false;
  auto it = v.find("params");
  if (it == v.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  for (auto& [key, value] : it->items()) {
    Json& slot = out.Params[key];
    slot = std::move(value);
    numbersToDouble(slot);
  }
  return true;
}

}  // namespace

Result<response> decodeResponse(std::string_view body) {
  if (!JSONNestingWithin(body, kMaxDepth)) return Fail(errBadReply);
  Json doc = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return Fail(errBadReply);
  response r;
  if (doc.is_null()) return r;
  if (auto it = doc.find("ok"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(errBadReply);
    r.OK = it->get<bool>();
  }
  if (!ReadJSONString(doc, "error", r.Error)) return Fail(errBadReply);
  if (auto it = doc.find("commands"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(errBadReply);
    r.Commands.resize(it->size());
    for (size_t i = 0; i < it->size(); ++i) {
      if (!readCommand((*it)[i], r.Commands[i])) return Fail(errBadReply);
    }
  }
  return r;
}

std::string buildBody(const std::vector<result>& results, const double* load) {
  std::string out = "{";
  if (load != nullptr) {
    std::string num;
    // NaN and infinities have no JSON form: such a reading is left out, as if there were none.
    if (AppendJSONDouble(num, *load)) {
      out += "\"load\":";
      out += num;
      out += ',';
    }
  }
  out += "\"results\":";
  if (results.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < results.size(); ++i) {
      if (i > 0) out += ',';
      out += "{\"id\":";
      out += std::to_string(results[i].ID);
      out += ",\"state\":";
      AppendJSONString(out, results[i].State);
      out += ",\"result\":";
      AppendJSONString(out, results[i].Result);
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return out;
}

std::string sign(std::string_view secret, std::string_view timestamp, std::string_view body) {
  std::string msg;
  msg.reserve(timestamp.size() + 1 + body.size());
  msg.append(timestamp);
  msg += '\n';
  msg.append(body);
  return HMACSHA256Hex(secret, msg);
}

Poller::Poller(PollerOptions opt, Actor& actor, Logger& log)
    : url_(std::move(opt.URL)),
      serverID_(std::move(opt.ServerID)),
      secret_(std::move(opt.Secret)),
      actor_(actor),
      load_(std::move(opt.Load)),
      log_(log),
      hc_(opt.Client ? std::move(opt.Client) : NewFetchClient()),
      now_(OrSystemClock(std::move(opt.Now))),
      status_(opt.Status),
      polls_(opt.Polls),
      failures_(opt.Failures) {}

void Poller::Run(std::stop_token stop, std::chrono::nanoseconds period) {
  if (period <= std::chrono::nanoseconds::zero()) period = kFallbackPeriod;
  if (stop.stop_requested()) return;
  poll(stop);
  Ticker ticker(period);
  while (ticker.Wait(stop)) poll(stop);
}

void Poller::poll(std::stop_token stop) {
  std::vector<result> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(pending_);
  }

  std::string body;
  if (load_) {
    const double load = load_();
    body = buildBody(taken, &load);
  } else {
    body = buildBody(taken, nullptr);
  }
  const auto secs = std::chrono::floor<std::chrono::seconds>(now_().time_since_epoch()).count();
  const std::string timestamp = std::to_string(secs);
  const std::string signature = sign(secret_, timestamp, body);

  if (Error err = CheckURL(url_); !err.Ok()) {
    requeue(std::move(taken));
    PostRun(status_, "commands", kRunFailed, err.Text());
    return;
  }
  HTTPRequest req{.URL = url_,
                  .Headers = {{"X-RAVLIN-Server-ID", serverID_},
                              {"X-RAVLIN-Timestamp", timestamp},
                              {"X-RAVLIN-Signature", signature},
                              {"Content-Type", "application/json"}},
                  .Body = std::move(body)};

  metrics::Inc(polls_);
  Result<HTTPResponse> resp = hc_->Post(stop, req, kMaxReplyBytes);
  if (!resp) {
    metrics::Inc(failures_);
    log_.Warn("commands: poll failed", {{"err", resp.error().Text()}});
    requeue(std::move(taken));
    PostRun(status_, "commands", kRunFailed, "commands: poll failed: " + resp.error().Text());
    return;
  }
  if (resp->Body.size() > kMaxReplyBytes) resp->Body.resize(kMaxReplyBytes);
  if (resp->Status != 200) {
    metrics::Inc(failures_);
    log_.Warn("commands: non-200", {{"code", resp->Status}});
    requeue(std::move(taken));
    PostRun(status_, "commands", kRunFailed, "commands: non-200: " + std::to_string(resp->Status));
    return;
  }
  Result<response> reply = decodeResponse(resp->Body);
  if (!reply || !reply->OK) {
    metrics::Inc(failures_);
    log_.Warn("commands: bad response");
    requeue(std::move(taken));
    PostRun(status_, "commands", kRunFailed, "commands: bad response");
    return;
  }

  // Delivered: the taken results are dropped and the reply's commands run in order.
  for (const command& c : reply->Commands) {
    Actor::Outcome out = actor_.Do(stop, c.Type, c.Params);
    result r{.ID = c.ID};
    if (!out.Err.Ok()) {
      log_.Error("commands: execution failed", {{"type", c.Type}, {"err", out.Err.Text()}});
      r.State = "failed";
      r.Result = out.Err.Text();
    } else {
      log_.Info("commands: executed", {{"type", c.Type}, {"result", out.Result}});
      r.State = "done";
      r.Result = std::move(out.Result);
    }
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(r));
  }
  PostRun(status_, "commands", kRunOK,
          Counted(static_cast<int64_t>(reply->Commands.size()), "command"));
}

void Poller::requeue(std::vector<result> taken) {
  if (taken.empty()) return;
  std::lock_guard lock(mu_);
  taken.insert(taken.end(), std::make_move_iterator(pending_.begin()),
               std::make_move_iterator(pending_.end()));
  pending_ = std::move(taken);
}

}  // namespace ravlin::commands
