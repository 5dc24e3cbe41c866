// ravlinctl's command line: a command, its operand and options, in any order.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravlin::ravlinctl {

// Exit statuses, documented in ravlinctl(8).
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;      // the agent could not do it; report's file unreadable
inline constexpr int kExitUsage = 2;       // bad command line
inline constexpr int kExitNotRunning = 3;  // the socket exists but nobody serves it
inline constexpr int kExitNoSocket = 4;    // no socket at that path (or CONTROL_SOCKET is off)
inline constexpr int kExitPermission = 5;  // the socket or the agent refused this user
inline constexpr int kExitInvalid = 6;     // the agent refused the target or an argument
inline constexpr int kExitProtocol = 7;    // no valid answer in time

inline constexpr std::string_view kDefaultConfig = "/etc/ravlin/agent.conf";
// A scan of a large account takes minutes; progress lines show it is alive.
inline constexpr std::chrono::seconds kScanTimeout{3600};

struct Invocation {
  std::string Command{};  // "status", "list", "hold", ...; "help" and "version" too
  std::string Target{};   // the operand: account, IP address, site, path or quarantine id
  std::optional<int64_t> TTLSeconds{};
  bool Permanent = false;
  std::optional<std::string> Reason{};
  bool JSON = false;
  std::string Socket{};  // "": from the configuration
  std::string Config{kDefaultConfig};
  std::string Findings{};  // "": from the configuration
  int64_t SinceSeconds = 24 * 3600;
  std::string Account{};
  std::vector<std::string> Severities{};  // empty: all
  std::optional<std::string> Finding{};   // quarantine --finding
  bool List = false;                      // quarantine --list
  std::chrono::seconds Timeout{60};       // scan: kScanTimeout unless --timeout is given
};

// Reads `args` (without the program name). On failure the text says what was wrong, one line.
struct Parsed {
  Invocation Inv{};
  std::string Error{};  // "" on success
};
Parsed ParseArgs(const std::vector<std::string>& args);

// A duration in whole seconds: a number with an optional unit (s, m, h, d, w), or several such
// in a row ("1h30m"); a bare number is seconds. Nothing for anything else or for more than
// about 100 years. Zero is a duration; callers that need a positive one check.
std::optional<int64_t> ParseDuration(std::string_view text);

// "45s", "4m 57s", "2h", "3d 4h": the two largest units of a number of seconds, cut off.
std::string FormatDuration(int64_t seconds);

std::string Usage();

}  // namespace ravlin::ravlinctl
