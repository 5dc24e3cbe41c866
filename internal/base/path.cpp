/*
 * Purely lexical path helpers that never touch the file system. They clean paths, join and clean
 * them, find the element under a homes directory, and take a lower-cased extension from the last
 * element.
 */
#include "internal/base/path.h"

#include <vector>

#include "internal/base/text.h"

namespace ravlin {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view e = path.substr(i, slash - i);
    i = slash + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." removes the element before it unless that is itself a kept "..". At the root it is
      // dropped ("/../a" gives "/a"); in a relative path it is kept ("a/../../b": a is removed,
      // then ".." is kept, giving "../b").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Everything cancelled out, as in "a/..", gives "." rather than "".
  return out.empty() ? "." : out;
}

std::string JoinClean(std::string_view dir, std::string_view name) {
  std::string joined;
  joined.reserve(dir.size() + 1 + name.size());
  joined.append(dir).append("/").append(name);
  return CleanPath(joined);
}

std::string HomeAccount(std::string_view path) { return HomeAccountIn("/home", path); }

std::string HomeAccountIn(std::string_view homes, std::string_view path) {
  // The prefix must be followed by a slash, so with homes "/home", "/homes/a/b" does not match.
  if (!path.starts_with(homes) || path.size() == homes.size() || path[homes.size()] != '/') {
    return "";
  }
  const std::string_view rest = path.substr(homes.size() + 1);
  const size_t slash = rest.find('/');
  // An element with nothing after it ("/home/site1") gives "". For "/home//x", rest starts with
  // the slash, so the empty element is returned.
  if (slash == std::string_view::npos) return "";
  return std::string(rest.substr(0, slash));
}

std::string LowerExtension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  // Only a dot in the last element counts: "/d.ir/file" gives "".
  return dot == std::string_view::npos ? "" : LowerASCII(last.substr(dot));
}

}  // namespace ravlin
