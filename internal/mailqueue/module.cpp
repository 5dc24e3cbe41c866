#include "internal/mailqueue/module.h"

#include "internal/base/calendar.h"
#include "internal/base/process.h"
#include "internal/base/quote.h"
#include "internal/base/tasks.h"

namespace ravlin::mailqueue {
namespace {

constexpr std::string_view kDefaultExim = "/usr/sbin/exim";
// How much of a failed run's error text goes into our own: the runner's text carries the
// program's output, which can be anything up to the output limit.
constexpr size_t kMaxCauseText = 1024;

// The start of the output kept for an error text: a little more than kMaxCauseText, so that
// clipping shows.
constexpr size_t kKeptOutput = 4096;
// The longest listing line read: Exim's are a few hundred bytes at most.
constexpr size_t kMaxListingLine = size_t{1} << 20;

std::string clipCause(const std::string& text) {
  std::string_view t = text;
  bool clipped = false;
  if (t.size() > kMaxCauseText) {
    t = t.substr(0, kMaxCauseText);
    clipped = true;
  }
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) {
    t.remove_suffix(1);
  }
  std::string out(t);
  if (clipped) out += " [...]";
  return out;
}

}  // namespace

std::string safe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == '@';
      out += keep ? static_cast<char>(c) : '_';
      s.remove_prefix(1);
      continue;
    }
    out += '_';
    s.remove_prefix(DecodeRune(s).Len);
  }
  return out;
}

Error ExecRunner::Output(std::stop_token stop, std::chrono::nanoseconds timeout,
                         const std::string& program, const std::vector<std::string>& args,
                         const Sink& sink) {
  // The listing is parsed as it arrives: a queue of any size costs no memory for its text.
  const RunResult r = RunProgram(stop, program, args,
                                 {.Timeout = timeout,
                                  .Sudo = Sudo,
                                  .SudoPath = SudoPath,
                                  .MaxOutput = kKeptOutput,
                                  .OnOutput = sink});
  // The "-bp" is part of the message whatever the arguments: it names the listing that failed.
  if (!r.Err.Ok()) return Error::Wrap(program + " -bp: " + clipCause(r.Err.Text()), r.Err);
  return Error();
}

Module::Module(Options opt, governor::Governor& gov, finding::Emitter& emit,
               std::shared_ptr<Runner> runner, Logger& log)
    : cfg_(std::move(opt.Rules)),
      eximBin_(opt.EximBin.empty() ? std::string(kDefaultExim) : std::move(opt.EximBin)),
      server_(std::move(opt.Server)),
      dryRun_(opt.DryRun),
      cooldownSec_(opt.CooldownMinutes * 60),
      gov_(gov),
      emit_(emit),
      runner_(runner ? std::move(runner) : std::make_shared<ExecRunner>(true)),
      log_(log),
      now_(OrSystemClock(std::move(opt.Now))),
      status_(opt.Status),
      queued_(opt.Queued),
      frozen_(opt.Frozen) {}

void Module::Run(std::stop_token stop, std::chrono::nanoseconds period) {
  if (period <= std::chrono::nanoseconds::zero()) period = kDefaultPeriod;
  Ticker ticker(period);
  poll(stop);
  while (ticker.Wait(stop)) poll(stop);
}

Summary Module::Last() const {
  std::lock_guard lock(mu_);
  return summary_;
}

void Module::poll(std::stop_token stop) {
  if (Error err = gov_.Gate(stop, governor::CostLight); !err.Ok()) {
    if (!err.Is(ErrCancelled)) PostRun(status_, "mailqueue", kRunDeferred, err.Text());
    return;
  }

  // Read as it arrives, within the listing's deadline: memory stays bounded by one line, one
  // message and MaxSenders groups, however long the queue.
  SenderFolder folder(cfg_.MaxSenders);
  QueueScanner scan(
      [&folder](const MsgView& v) { folder.Add(v.Sender, v.AgeMin, v.RecipientCount, v.Frozen); },
      false, kMaxListingLine);
  Error err = runner_->Output(stop, kListingTimeout, eximBin_, {"-bp"},
                              [&scan](std::string_view piece) { scan.Feed(piece); });
  if (!err.Ok()) {
    if (stop.stop_requested()) return;  // killed because we are shutting down: not a fault
    log_.Warn("mailqueue: could not read queue", {{"err", err}});
    PostRun(status_, "mailqueue", kRunFailed, err.Text());
    return;
  }
  scan.Finish();
  Summary s = folder.Finish();
  if (s.Untracked > 0) {
    log_.Warn("mailqueue: too many senders; the rest count in the queue's total only",
              {{"senders", static_cast<int64_t>(s.Senders.size())}, {"messages", s.Untracked}});
  }
  metrics::Set(queued_, static_cast<double>(s.Total));
  metrics::Set(frozen_, static_cast<double>(s.Frozen));
  {
    std::lock_guard lock(mu_);
    summary_ = std::move(s);
  }

  const SysTime t = now_();
  const int64_t sec = ToUnix(t).Sec;
  int alerts = 0;
  std::erase_if(lastFire_, [&](const auto& kv) { return sec - kv.second >= cooldownSec_; });
  for (const Trip& trip : Detect(cfg_, summary_)) {
    std::string key = trip.Kind + ":" + trip.Sender;
    auto it = lastFire_.find(key);
    if (it != lastFire_.end() && sec - it->second < cooldownSec_) continue;
    lastFire_.insert_or_assign(std::move(key), sec);
    handle(t, trip);
    ++alerts;
  }
  PostRun(status_, "mailqueue", kRunOK,
          std::to_string(summary_.Total) + " queued, " + std::to_string(summary_.Frozen) +
              " frozen, " + Counted(alerts, "alert"));
}

void Module::handle(SysTime t, const Trip& trip) {
  const UnixTime u = ToUnix(t);
  const std::string who = safe(trip.Sender);
  finding::Finding f;
  f.ID = "mail-queue-" + server_ + "-" + who + "-" + trip.Kind + "-" + UTCHourBucket(u.Sec);
  f.TS = FormatRFC3339(u);
  f.TSEpoch = u.Sec;
  f.Module = "mail-queue";
  f.Server = server_;
  f.Severity = trip.Severity;
  f.Metric = "queue_" + trip.Kind;
  f.Subject = trip.Message;
  f.Account = trip.Sender;
  f.RecommendedAction =
      "Inspect account " + who +
      " for a compromised script or leaked credentials. "
      "Review the queued mail (WHM \u2192 Email \u2192 Mail Queue Manager, or exim -bp), and "
      "hold/purge the spam. "
      "RAVLIN can place a mail-only hold on the sender so the website stays online.";
  f.Extra = {
      {"queued", trip.Queued},         {"frozen", trip.Frozen},           {"kind", trip.Kind},
      {"queue_total", summary_.Total}, {"queue_frozen", summary_.Frozen}, {"dry_run", dryRun_},
  };
  finding::EmitOrLog(emit_, std::move(f), log_, "mailqueue: emit failed");
  log_.Warn("mailqueue trip", {{"sender", trip.Sender},
                               {"kind", trip.Kind},
                               {"sev", trip.Severity},
                               {"queued", trip.Queued},
                               {"frozen", trip.Frozen}});
}

}  // namespace ravlin::mailqueue
