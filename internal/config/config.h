// The agent's settings, read once from a KEY=VALUE file.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace ravlin::config {

struct AgentConfig {
  std::string ServerName;
  bool DryRun = true;
  double LoadSoftCeiling = 0.7;
  double LoadHardCeiling = 1.0;
  double MinFreeMemFrac = 0.08;
  int64_t SampleSeconds = 5;
  std::string FindingsPath = "/var/ravlin/findings/findings.jsonl";
  bool MailEnabled = true;
  std::string MailLogPath = "/var/log/exim_mainlog";
  std::string MailStateDir = "/var/ravlin/state/mail-shield";
  int64_t MailPollSeconds = 60;
  int64_t MailHourlyThreshold = 50;
  double MailColdStartBaseline = 5.0;
  int64_t MailColdStartTrigger = 30;
  int64_t MailUniqueRcptThreshold = 100;
  int64_t MailHoldSeconds = 300;
  int64_t MailCooldownMinutes = 60;
  std::string HeldAccountsPath = "/var/ravlin/mail-held.accounts";
  std::string ExecutorStateDir = "/var/ravlin/state/executor";
  std::string CSFBin = "/usr/sbin/csf";
  bool ExecutorUseSudo = true;
  int64_t ExecutorPollSeconds = 15;
  bool QueueEnabled = true;
  std::string EximBin = "/usr/sbin/exim";
  // Exim's user and group for the hold self-check; both empty: ask "EXIM_BIN -bP".
  std::string EximUser;
  std::string EximGroup;
  int64_t QueuePollSeconds = 180;
  int64_t QueuePerSender = 20;
  int64_t QueueTotalWarn = 500;
  int64_t QueueCooldownMinutes = 60;
  bool BackdoorEnabled = true;
  std::string BackdoorRoots = "/home";
  int64_t BackdoorPollSeconds = 60;
  int64_t BackdoorMaxFileKB = 512;
  int64_t BackdoorSeenTTLDays = 14;
  std::string BackdoorStateDir = "/var/ravlin/state/backdoor";
  bool RulesExtended = true;  // false: the core web-shell rules only
  // Files the web-shell scan never reports; "": no list.
  std::string AllowPath = "/etc/ravlin/allow.list";
  // The directory of the accounts' homes: an incident scan walks the tripping account's home.
  std::string BackdoorHomes = "/home";
  bool LogDebug = false;  // also write DEBUG lines (allowed files)
  std::string ControlURL;
  std::string ServerID;
  std::string HMACSecret;
  int64_t CommandsPollSeconds = 30;
  // The program that performs each poll, and the account it runs the exchange as.
  std::string FetchBin = "/usr/libexec/ravlin/ravlin-fetch";
  std::string FetchUser = "nobody";
  std::string ShieldDisableList = "/var/ravlin/shield-disabled.list";
  // The local control socket of ravlinctl; empty: no socket.
  std::string ControlSocket = "/run/ravlin/agent.sock";
  // The group whose members may use the socket besides root; empty: root only.
  std::string ControlGroup;
  // The Prometheus text file the agent keeps for node_exporter; empty: none.
  std::string MetricsPath;
  // Where operators' quarantined files go when it is on their file system; files on another go
  // to ".ravlin-quarantine" at that file system's mount point. Empty: only the latter.
  std::string QuarantineDir = "/var/ravlin/quarantine";
};

AgentConfig Default();

struct LoadResult {
  AgentConfig Config;
  bool Found = false;  // the file could be opened
  Error Err;           // an open or read error, or "line too long"
};
// Defaults overlaid with the file's settings; a missing file is not an error.
LoadResult Load(const std::string& path);

// Applies one already-trimmed setting; unknown keys change nothing.
void applyKey(AgentConfig& c, std::string_view key, std::string_view value);
bool parseBool(std::string_view v, bool current);
int64_t parseInt(std::string_view v, int64_t current);
double parseFloat(std::string_view v, double current);

}  // namespace ravlin::config
