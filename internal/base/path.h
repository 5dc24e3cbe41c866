// Lexical path helpers: nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace ravlin {

// The shortest path naming the same file by lexical processing alone: single slashes, no "."
// elements, ".." resolved against the element before it (dropped at the root), no trailing
// slash. "" gives ".".
std::string CleanPath(std::string_view path);

// `dir` joined with `name`, cleaned.
std::string JoinClean(std::string_view dir, std::string_view name);

// The hosting account owning a path under /home: the element after "/home/" when another "/"
// follows it ("^/home/([^/]+)/"), else "". The path is taken as given, not cleaned.
std::string HomeAccount(std::string_view path);
// The same rule for homes kept in `homes` (no trailing slash) instead of /home.
std::string HomeAccountIn(std::string_view homes, std::string_view path);

// From the last dot of the last element to its end, lower-cased in ASCII (".PHP" -> ".php");
// "" when the last element has no dot.
std::string LowerExtension(std::string_view path);

}  // namespace ravlin
