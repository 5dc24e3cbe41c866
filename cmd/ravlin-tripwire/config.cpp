#include "cmd/ravlin-tripwire/config.h"

#include <limits>
#include <optional>

#include "internal/base/files.h"
#include "internal/base/keyvalue.h"
#include "internal/base/text.h"

namespace ravlin::tripwire {
namespace {

void applySetting(config& c, std::string_view key, std::string_view value) {
  if (key == "ROOTS") {
    c.Roots = splitList(value);
  } else if (key == "EXTENSIONS") {
    c.Exts = normalizeExts(splitList(value));
  } else if (key == "IGNORE_SUBSTR") {
    c.IgnoreSubstr = splitList(value);
  } else if (key == "MAX_FILE_BYTES") {
    if (int64_t n = atoi(value); n > 0) c.MaxFileBytes = n;
  } else if (key == "DEBOUNCE_MS") {
    if (int64_t n = atoi(value); n > 0) c.DebounceMS = n;
  } else if (key == "ROOTS_REFRESH_SECONDS") {
    if (int64_t n = atoi(value); n > 0) c.RootsRefreshSeconds = n;
  } else if (key == "SERVER_NAME") {
    if (!value.empty()) c.ServerName = std::string(value);
  } else if (key == "FINDINGS_PATH") {
    c.FindingsPath = std::string(value);
  } else if (key == "RULES_EXTENDED") {
    c.RulesExtended = ParseBoolWord(value).value_or(c.RulesExtended);
  } else if (key == "METRICS_PATH") {
    c.MetricsPath = std::string(value);
  } else if (key == "ALLOW_PATH") {
    c.AllowPath = std::string(value);
  } else if (key == "LOG_DEBUG") {
    c.LogDebug = ParseBoolWord(value).value_or(c.LogDebug);
  }
}

}  // namespace

config defaults() {
  config c;
  c.Roots = {"/home/*/public_html"};
  c.Exts = {".php", ".phtml", ".php5", ".php7", ".inc"};
  c.IgnoreSubstr = {"/wp-content/cache/", "/wp-content/uploads/cache/", "/.git/"};
  c.MaxFileBytes = 2000000;
  c.DebounceMS = 1500;
  c.RootsRefreshSeconds = 60;
  c.FindingsPath = "/var/ravlin/findings/findings.jsonl";
  c.ServerName = HostName();
  return c;
}

config loadConfig(std::string_view path) {
  config c = defaults();
  Result<std::string> content = ReadFile(std::string(path.empty() ? kDefaultConfigPath : path));
  if (!content) return c;

  std::string_view rest = *content;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    const std::optional<Setting> s = ParseSettingLine(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (s) applySetting(c, s->Key, s->Value);
  }
  return c;
}

std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    size_t comma = s.find(',');
    std::string_view piece = TrimASCIISpace(s.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> normalizeExts(const std::vector<std::string>& exts) {
  std::vector<std::string> out;
  out.reserve(exts.size());
  for (const std::string& e : exts) {
    // ASCII only: a byte of a multi-byte character is never changed.
    out.push_back(LowerASCII(e.empty() || e.front() != '.' ? "." + e : e));
  }
  return out;
}

int64_t atoi(std::string_view s) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return 0;
    int digit = ch - '0';
    n = n > (kMax - digit) / 10 ? kMax : n * 10 + digit;
  }
  return n;
}

}  // namespace ravlin::tripwire
