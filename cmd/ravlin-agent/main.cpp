// ravlin-agent: the daemon. Reads its configuration, builds the shared objects, starts the
// modules in their fixed order, logs a heartbeat, and stops on SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cmd/ravlin-agent/agent.h"
#include "cmd/ravlin-agent/cmdline.h"
#include "cmd/ravlin-agent/status.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/keyvalue.h"
#include "internal/base/log.h"
#include "internal/base/signals.h"
#include "internal/base/tasks.h"
#include "internal/base/timefmt.h"
#include "internal/config/config.h"
#include "internal/finding/finding.h"
#include "internal/governor/governor.h"
#include "internal/governor/loadsource.h"
#include "internal/metrics/families.h"

namespace ravlin::agent {
namespace {

constexpr char kVersion[] = RAVLIN_VERSION;
constexpr timespec kHeartbeatPeriod{.tv_sec = 30, .tv_nsec = 0};
// How long stopping modules get for their final saves before the process ends regardless.
constexpr auto kStopGrace = std::chrono::milliseconds(700);
// How long after its deadline a killed csf run takes to be reaped and return.
constexpr auto kCSFReap = std::chrono::seconds(1);

std::string serverName(const config::AgentConfig& cfg) {
  if (!cfg.ServerName.empty()) return cfg.ServerName;
  if (std::string host = HostName(); !host.empty()) return host;
  return "unknown";
}

governor::Options governorOptions(const config::AgentConfig& cfg) {
  governor::Options o = governor::DefaultOptions();
  o.SoftCeiling = cfg.LoadSoftCeiling;
  o.HardCeiling = cfg.LoadHardCeiling;
  o.MinFreeMemFrac = cfg.MinFreeMemFrac;
  if (cfg.SampleSeconds > 0) o.Sample = std::chrono::seconds(cfg.SampleSeconds);
  return o;
}

void logHeartbeat(Logger& log, const governor::Governor& gov) {
  const governor::Sample s = gov.Last();
  const governor::Decision d = gov.Peek(governor::CostHeavy);
  log.Info("heartbeat", {{"load1", Round2(s.Load1)},
                         {"norm", Round2(s.NormLoad1)},
                         {"mem_free_pct", s.MemFreeFrac < 0 ? -1.0 : Round2(s.MemFreeFrac * 100)},
                         {"heavy_work_allowed", d.allowed},
                         {"reason", d.reason}});
}

void startFindings(const Agent& agent) {
  const std::string dir = std::filesystem::path(agent.cfg.FindingsPath).parent_path().string();
  if (Error err = MkdirAll(dir.empty() ? "." : dir); !err.Ok()) {
    agent.log.Warn("cannot create findings dir", {{"dir", dir}, {"err", err}});
  }
}

// At stop, a csf run in flight is let finish (and no new one starts), so that its action is
// stored and audited and the firewall is not left half-written. Each run ends at its deadline.
void drainCSF(Logger& log, executor::Executor* exec) {
  if (exec == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  if (exec->DrainCSF(now)) return;
  log.Info("ravlin-agent waiting for csf to finish");
  if (!exec->DrainCSF(now + executor::kStepTimeout + kCSFReap)) {
    log.Warn("executor: csf still running at stop; its action may be neither stored nor audited");
  }
}

int run(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the mask and only sigtimedwait sees them.
  const sigset_t stopSignals = SignalSet({SIGINT, SIGTERM});
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const std::string program = "ravlin-agent";
  CmdLine cl;
  ParseOutcome po = ParseCmdLine(std::vector<std::string>(argv + 1, argv + argc), cl);
  if (po.kind == ParseOutcome::Help) {
    std::fputs(Usage(program).c_str(), stderr);
    return 0;
  }
  if (po.kind == ParseOutcome::Bad) {
    std::fprintf(stderr, "%s\n%s", po.error.c_str(), Usage(program).c_str());
    return 2;
  }
  if (cl.version) {
    std::printf("ravlin-agent %s\n", kVersion);
    return 0;
  }

  TextLogger log;
  config::LoadResult loaded = config::Load(cl.config);
  if (!loaded.Err.Ok()) {
    log.Error("failed reading config", {{"path", cl.config}, {"err", loaded.Err}});
    return 1;
  }
  const config::AgentConfig& cfg = loaded.Config;
  log.SetDebug(cfg.LogDebug);
  const std::string server = serverName(cfg);

  // Counted whether or not METRICS_PATH asks for a file: counting is cheap.
  metrics::Registry registry;
  const metrics::AgentFamilies counts = metrics::DeclareAgent(registry);
  counts.Shared.StartTime.With({program}).Set(
      static_cast<double>(ToUnix(std::chrono::system_clock::now()).Sec));

  governor::ProcLoadSource src = governor::NewProcLoadSource();
  governor::Options govOpt = governorOptions(cfg);
  govOpt.Counted = governor::CountDecisionsIn(counts.Shared.GovernorDecisions, program);
  governor::Governor gov(govOpt, src);
  gov.sampleOnce();

  if (cl.status) {
    const governor::Sample s = gov.Last();
    const governor::Decision d = gov.Peek(governor::CostHeavy);
    std::fputs(StatusText(server, {s.Available, s.Load1, s.NormLoad1, s.CPUs, s.MemFreeFrac,
                                   d.allowed, d.reason})
                   .c_str(),
               stdout);
    return 0;
  }

  log.Info("ravlin-agent starting", {{"version", kVersion},
                                     {"server", server},
                                     {"dry_run", cfg.DryRun},
                                     {"config_found", loaded.Found},
                                     {"soft", cfg.LoadSoftCeiling},
                                     {"hard", cfg.LoadHardCeiling}});
  // As daemons do: the service manager's soft default (1,024) is sized for select(), which is
  // not used here, and every module shares the one table of descriptors.
  if (const Result<FileLimit> lim = RaiseOpenFileLimit(); lim) {
    log.Info("open files limit", {{"was", lim->Was}, {"soft", lim->Soft}, {"hard", lim->Hard}});
  } else {
    log.Warn("cannot raise open files limit", {{"err", lim.error()}});
  }

  finding::Emitter emit(cfg.FindingsPath, {.Written = &counts.Shared.Findings,
                                           .Failed = &counts.Shared.EmitFailures});
  StatusBoard status;
  const Agent agent{cfg,      server, log, gov, emit, status, std::chrono::system_clock::now(),
                    kVersion, counts};
  Modules modules;
  // Declared last: its destructor stops and joins every task before the modules, the emitter,
  // the governor and the logger above are destroyed.
  Tasks tasks;

  tasks.Start([&gov](std::stop_token st) { gov.Start(st); });
  startFindings(agent);
  startExecutor(agent, modules, tasks);
  startHoldCheck(agent, modules);
  prepareBackdoor(agent, modules);
  startMailShield(agent, modules, tasks);
  startMailQueue(agent, modules, tasks);
  startCommands(agent, modules, tasks);
  startBackdoor(agent, modules, tasks);
  startControl(agent, modules, tasks);
  std::jthread metricsWriter = startMetrics(agent, modules, registry);

  for (;;) {
    const int sig = sigtimedwait(&stopSignals, nullptr, &kHeartbeatPeriod);
    if (sig == SIGINT || sig == SIGTERM) break;
    if (sig < 0 && errno == EAGAIN) logHeartbeat(log, gov);
  }

  log.Info("ravlin-agent shutting down");
  tasks.RequestStop();
  drainCSF(log, modules.exec.get());
  const bool joined = tasks.JoinFor(kStopGrace);
  if (joined) tasks.JoinAll();
  metricsWriter = {};  // stops and joins it after the modules: the file ends with their counts
  std::fflush(stdout);
#ifdef RAVLIN_CHECKED_TEARDOWN
  // Sanitizer builds return when every task has ended, so that the objects above are destroyed
  // in reverse order of declaration under AddressSanitizer's eyes (and leaks are checked).
  if (joined) return 0;
#endif
  // Whatever is still running is abandoned: its saves replace files by rename, so a cut-short
  // save leaves the previous file in place.
  ::_exit(0);
}

}  // namespace
}  // namespace ravlin::agent

int main(int argc, char** argv) { return ravlin::agent::run(argc, argv); }
