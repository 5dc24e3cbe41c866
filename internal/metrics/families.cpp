/*
 * Declares each program's metric families in a registry and hands back references to them.
 * declareCommon registers the five families both programs export, with the same names, help text
 * and labels. It then creates the findings and emit-failure series of every module the program
 * lists, so they render at 0 before the first increment. DeclareAgent and DeclareTripwire add that
 * shared part first and then their own families, pre-creating the action series and the unlabelled
 * series the same way. Registry::declare aborts on a repeated name, so each may run only once per
 * registry.
 */
#include "internal/metrics/families.h"

namespace ravlin::metrics {
namespace {

// The module words of the findings each program writes, and the severities they use ("P3" is
// the tripwire's plain new-PHP notice).
Common declareCommon(Registry& reg, std::initializer_list<const char*> modules,
                     std::initializer_list<const char*> severities) {
  // Designated initializers run in the order written, so the families are declared, and later
  // rendered, in this order; each reference stays valid because the registry holds families by
  // pointer and never removes them.
  Common c{
      .StartTime = reg.Gauges("ravlin_start_time_seconds",
                              "Time the program started, in seconds since the epoch.", {"program"}),
      .Findings = reg.Counters("ravlin_findings_total",
                               "Findings written to the findings file, by module and severity.",
                               {"module", "severity"}),
      .EmitFailures =
          reg.Counters("ravlin_findings_emit_failures_total",
                       "Findings that could not be written to the findings file.", {"module"}),
      .GovernorDecisions = reg.Counters(
          "ravlin_governor_decisions_total",
          "Answers of the load governor to work of a cost: allowed, paced or deferred.",
          {"program", "cost", "result"}),
      .FilesAllowed = reg.Counters("ravlin_files_allowed_total",
                                   "Files that gave no finding because the allow-list names them.",
                                   {"program"}),
  };
  // With creates a series on its first call, so this loop leaves one EmitFailures series per
  // module and one Findings series per module and severity, e.g. 5 modules × 2 severities = 10
  // Findings series for the agent, all at 0.
  for (const char* m : modules) {
    c.EmitFailures.With({m});
    for (const char* sev : severities) c.Findings.With({m, sev});
  }
  // Common holds only references, so returning it by value hands the caller the very families the
  // registry owns.
  return c;
}

}  // namespace

AgentFamilies DeclareAgent(Registry& reg) {
  Common shared =
      declareCommon(reg, {"backdoor", "mail-shield", "mail-queue", "action", "executor"},
                    {"P1", "P2"});
  // Only this program's own label value is pre-created, so the tripwire's FilesAllowed series
  // never appears in the agent's file.
  shared.FilesAllowed.With({"ravlin-agent"});
  // With() on a family without labels gives its single series and creates it here, so each of
  // these is in the file at 0 from the first write.
  AgentFamilies a{
      .Shared = shared,
      .ActionsInForce =
          reg.Gauges("ravlin_actions_in_force",
                     "Blocks and holds applied and not yet reverted, by kind.", {"kind"}),
      .Actions = reg.Counters("ravlin_actions_total",
                              "Actions requested or expired, by kind and what became of them.",
                              {"kind", "result"}),
      .ScanDuration = reg.Gauges("ravlin_backdoor_scan_duration_seconds",
                                 "Duration of the last complete web-root scan.")
                          .With(),
      .FilesInspected = reg.Counters("ravlin_backdoor_files_inspected_total",
                                     "Files the web-root scan read and matched against the rules.")
                            .With(),
      .LastCompleteScan = reg.Gauges("ravlin_backdoor_last_complete_scan_timestamp_seconds",
                                     "Start of the last complete web-root scan, in seconds since "
                                     "the epoch; 0 before the first.")
                              .With(),
      .MailLogLines = reg.Counters("ravlin_mailshield_log_lines_total",
                                   "Lines of the Exim main log read by the mail shield.")
                          .With(),
      .MailLogBytes = reg.Counters("ravlin_mailshield_log_bytes_total",
                                   "Bytes of the Exim main log read by the mail shield.")
                          .With(),
      .QueueMessages =
          reg.Gauges("ravlin_mailqueue_messages", "Messages in the Exim queue at the last listing.")
              .With(),
      .QueueFrozen = reg.Gauges("ravlin_mailqueue_frozen_messages",
                                "Frozen messages in the Exim queue at the last listing.")
                         .With(),
      .CommandPolls =
          reg.Counters("ravlin_commands_polls_total", "Polls of the control server.").With(),
      .CommandPollFailures = reg.Counters("ravlin_commands_poll_failures_total",
                                          "Polls of the control server that failed.")
                                 .With(),
  };
  // 2 kinds × 4 results give 8 Actions series, plus 2 ActionsInForce series, all present before
  // any action happens.
  for (const char* kind : {"ip_block", "mail_hold"}) {
    a.ActionsInForce.With({kind});
    for (const char* result : {"applied", "reverted", "failed", "would_apply"}) {
      a.Actions.With({kind, result});
    }
  }
  // Operators' quarantines are audited as actions too, never in dry-run form nor kept in the
  // store.
  for (const char* result : {"applied", "reverted", "failed"}) {
    // Quarantine gets neither a would_apply series nor an ActionsInForce series.
    a.Actions.With({"quarantine", result});
  }
  return a;
}

TripwireFamilies DeclareTripwire(Registry& reg) {
  // The tripwire reports only its own module, and with P3 besides P1 and P2.
  Common shared = declareCommon(reg, {"tripwire"}, {"P1", "P2", "P3"});
  shared.FilesAllowed.With({"ravlin-tripwire"});
  return TripwireFamilies{
      .Shared = shared,
      .Watches = reg.Gauges("ravlin_tripwire_watches", "Directories the tripwire watches.").With(),
      .Overflows = reg.Counters("ravlin_tripwire_overflows_total",
                                "Times the kernel's event queue overflowed and events were lost.")
                       .With(),
      .Inspections = reg.Counters("ravlin_tripwire_inspections_total",
                                  "New or changed files the tripwire inspected.")
                         .With(),
  };
}

}  // namespace ravlin::metrics
