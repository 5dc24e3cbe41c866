// The tripwire's settings: defaults overlaid with a small KEY=VALUE file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ravlin::tripwire {

inline constexpr std::string_view kDefaultConfigPath = "/etc/ravlin/tripwire.conf";

struct config {
  std::vector<std::string> Roots;         // glob patterns of the trees to watch
  std::vector<std::string> Exts;          // lower case, each beginning with a dot
  std::vector<std::string> IgnoreSubstr;  // a path containing any of these is left alone
  int64_t MaxFileBytes = 2000000;         // two million bytes, not 2 MiB
  int64_t DebounceMS = 1500;
  // How often the root patterns are expanded again, so that an account created (or removed)
  // while the tripwire runs is watched (or forgotten) without a restart.
  int64_t RootsRefreshSeconds = 60;
  std::string FindingsPath;
  std::string ServerName;
  bool RulesExtended = true;  // false: the core web-shell content rules only
  std::string MetricsPath;    // the Prometheus text file the tripwire keeps; empty: none
  std::string AllowPath = "/etc/ravlin/allow.list";  // files never reported; "": no list
  bool LogDebug = false;  // also write DEBUG lines (allowed files)
};

// The built-in settings; the host name (empty when it cannot be had) is looked up here.
config defaults();

// defaults() overlaid with the settings of the file at `path` ("" selects kDefaultConfigPath).
// A file that cannot be read, malformed lines and unknown keys are passed over silently.
config loadConfig(std::string_view path);

// Splits on commas, trims white space from each piece and drops the empty ones, keeping order.
std::vector<std::string> splitList(std::string_view s);

// Gives every entry a leading dot (an empty one too) and lower-cases it; the order stays.
std::vector<std::string> normalizeExts(const std::vector<std::string>& exts);

// The value of a digits-only number: 0 when the text is empty or holds anything but the digits
// 0-9 (no sign, no spaces). A value too large for 64 bits saturates instead of wrapping.
int64_t atoi(std::string_view s);

}  // namespace ravlin::tripwire
