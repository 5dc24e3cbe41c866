// ravlin-tripwire: watches the web roots through inotify and reports every new or modified PHP
// file to the findings file. It only detects; it takes no action of its own.
#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "cmd/ravlin-tripwire/config.h"
#include "cmd/ravlin-tripwire/watcher.h"
#include "internal/backdoor/signatures.h"
#include "internal/base/fd.h"
#include "internal/base/log.h"
#include "internal/base/signals.h"
#include "internal/base/tasks.h"
#include "internal/base/timefmt.h"
#include "internal/finding/finding.h"
#include "internal/governor/governor.h"
#include "internal/governor/loadsource.h"
#include "internal/metrics/families.h"

namespace rt = ravlin::tripwire;

namespace {

// The configured patterns as one value: "[a b c]".
std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

}  // namespace

int main() {
  // Blocked before any thread exists, so every thread inherits the mask and only the waiter
  // below ever takes these signals.
  const sigset_t stopSignals = ravlin::SignalSet({SIGINT, SIGTERM});
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  ravlin::TextLogger log(2);
  // As daemons do: the service manager's soft default (1,024) is sized for select(), which is
  // not used here.
  if (const ravlin::Result<ravlin::FileLimit> lim = ravlin::RaiseOpenFileLimit(); lim) {
    log.Info("open files limit", {{"was", lim->Was}, {"soft", lim->Soft}, {"hard", lim->Hard}});
  } else {
    log.Warn("tripwire: cannot raise open files limit", {{"err", lim.error()}});
  }
  const char* env = std::getenv("RAVLIN_TRIPWIRE_CONFIG");
  const rt::config cfg = rt::loadConfig(env != nullptr ? env : "");
  log.SetDebug(cfg.LogDebug);
  ravlin::backdoor::InitSignatures();

  const std::string program = "ravlin-tripwire";
  ravlin::metrics::Registry registry;
  const ravlin::metrics::TripwireFamilies counts = ravlin::metrics::DeclareTripwire(registry);
  counts.Shared.StartTime.With({program}).Set(
      static_cast<double>(ravlin::ToUnix(std::chrono::system_clock::now()).Sec));

  ravlin::governor::ProcLoadSource loadSource = ravlin::governor::NewProcLoadSource();
  ravlin::governor::Options govOpt = ravlin::governor::DefaultOptions();
  govOpt.Counted = ravlin::governor::CountDecisionsIn(counts.Shared.GovernorDecisions, program);
  ravlin::governor::Governor gov(govOpt, loadSource);
  gov.sampleOnce();
  ravlin::finding::Emitter emit(cfg.FindingsPath, {.Written = &counts.Shared.Findings,
                                                   .Failed = &counts.Shared.EmitFailures});
  ravlin::backdoor::AllowFile allow(
      {.Path = cfg.AllowPath,
       .Module = "tripwire",
       .Server = cfg.ServerName,
       .Allowed = &counts.Shared.FilesAllowed.With({program})},
      &emit, log);

  ravlin::Result<std::unique_ptr<rt::watcher>> created =
      rt::watcher::newWatcher(gov, emit, log, cfg, {},
                              {.Overflows = &counts.Overflows, .Inspections = &counts.Inspections});
  if (!created) {
    log.Error("tripwire: init failed", {{"err", created.error()}});
    return 1;
  }
  rt::watcher& w = **created;
  w.setAllowList(&allow);

  ravlin::Tasks tasks;
  tasks.Start([&gov](std::stop_token stop) { gov.Start(stop); });
  std::jthread signalWaiter([&](std::stop_token self) {
    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    if (!self.stop_requested()) tasks.RequestStop();
  });

  // The files already in the roots at start are not inspected, only watched; roots found later
  // (run re-expands the patterns) are inspected like a tree moved in.
  const int watches = w.refreshRoots(false);
  log.Info("tripwire started", {{"server", cfg.ServerName},
                                {"roots", listText(cfg.Roots)},
                                {"watches", watches},
                                {"findings", cfg.FindingsPath},
                                {"mode", "detect-only"}});
  if (watches == 0) {
    log.Warn("tripwire: no directories matched the watch roots — nothing to watch",
             {{"roots", listText(cfg.Roots)}});
  }
  // After the trees are watched, so that the first file already counts them; stopped after the
  // event loop, so that the last write has the final counts.
  std::jthread metricsWriter;
  if (!cfg.MetricsPath.empty()) {
    log.Info("metrics file started", {{"path", cfg.MetricsPath}});
    metricsWriter = std::jthread([&](std::stop_token stop) {
      ravlin::metrics::RunWriter(stop, registry, cfg.MetricsPath, ravlin::metrics::kWritePeriod,
                                 log, "tripwire",
                                 [&] { counts.Watches.Set(static_cast<double>(w.watchCount())); });
    });
  }

  w.run(tasks.Token());
  metricsWriter = {};  // stops and joins it: its last write follows the loop's last inspection

  log.Info("tripwire stopped");
  w.close();
  // The waiter is still in sigwait when the loop ended on a read error: wake it with a signal
  // it takes itself.
  signalWaiter.request_stop();
  pthread_kill(signalWaiter.native_handle(), SIGTERM);
  signalWaiter.join();
  tasks.RequestStop();
  return 0;
}
