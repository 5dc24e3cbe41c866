// KEY=VALUE settings files (the agent's and the tripwire's configuration): the line syntax they
// share. Each program keeps its own keys, value rules and error handling.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ravlin {

struct Setting {
  std::string_view Key;
  std::string_view Value;
};

// The setting written on one line (without its line feed). The line is trimmed of ASCII white
// space; blank lines, comments (a line whose first character is then '#') and lines without '='
// hold none. The key is the text before the first '=', trimmed; the value the text after it,
// trimmed and then stripped of every leading and trailing '"' and '\''. The views point into
// `line`.
std::optional<Setting> ParseSettingLine(std::string_view line);

// `s` without any '"' or '\'' at either end (any number, in any mix).
std::string_view TrimQuotes(std::string_view s);

// A boolean setting's value: "1", "true", "yes" and "on" are true, "0", "false", "no" and "off"
// false, in any case; anything else, the empty value included, is none.
std::optional<bool> ParseBoolWord(std::string_view v);

// The machine's host name; "" when it cannot be had.
std::string HostName();

}  // namespace ravlin
