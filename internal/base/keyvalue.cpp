/*
 * Implements the shared KEY=VALUE line syntax, boolean words and a host-name lookup. A Setting's
 * views point into the caller's line, so that line must outlive the Setting.
 */
#include "internal/base/keyvalue.h"

#include <unistd.h>

#include <climits>

#include "internal/base/text.h"

namespace ravlin {

std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

std::optional<Setting> ParseSettingLine(std::string_view line) {
  line = TrimASCIISpace(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return Setting{TrimASCIISpace(line.substr(0, eq)),
                 TrimQuotes(TrimASCIISpace(line.substr(eq + 1)))};
}

std::optional<bool> ParseBoolWord(std::string_view v) {
  // Lowering makes the match case-insensitive; nothing is trimmed, so " on" is none.
  const std::string low = LowerASCII(v);
  if (low == "1" || low == "true" || low == "yes" || low == "on") return true;
  if (low == "0" || low == "false" || low == "no" || low == "off") return false;
  return std::nullopt;
}

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // gethostname is given one byte less than the zeroed buffer, so the last byte stays '\0' even if
  // the name is cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace ravlin
