// Every metric the two programs export, declared in one place. node_exporter merges the two
// programs' files, and a name both use must carry the same help text and type in both.
#pragma once

#include "internal/metrics/metrics.h"

namespace ravlin::metrics {

// In both programs' files; `program` is "ravlin-agent" or "ravlin-tripwire".
struct Common {
  Family<Gauge>& StartTime;            // program
  Family<Counter>& Findings;           // module, severity
  Family<Counter>& EmitFailures;       // module
  Family<Counter>& GovernorDecisions;  // program, cost, result: allowed, paced, deferred
  Family<Counter>& FilesAllowed;       // program: files the allow-list kept from a finding
};

struct AgentFamilies {
  Common Shared;
  Family<Gauge>& ActionsInForce;  // kind: ip_block, mail_hold
  Family<Counter>& Actions;       // kind, result: applied, reverted, failed, would_apply
  Gauge& ScanDuration;
  Counter& FilesInspected;
  Gauge& LastCompleteScan;  // the start of the scan, which is what the next one compares with
  Counter& MailLogLines;
  Counter& MailLogBytes;
  Gauge& QueueMessages;
  Gauge& QueueFrozen;
  Counter& CommandPolls;
  Counter& CommandPollFailures;
};

struct TripwireFamilies {
  Common Shared;
  Gauge& Watches;
  Counter& Overflows;
  Counter& Inspections;
};

// Declares the families in `reg` (once per registry) and returns references to them. The series
// of every module's findings, every action kind and result exist from the start at 0, so that
// a rate over the first finding or action of a server's life sees it.
AgentFamilies DeclareAgent(Registry& reg);
TripwireFamilies DeclareTripwire(Registry& reg);

}  // namespace ravlin::metrics
