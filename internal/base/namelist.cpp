/*
 * Reads, writes and edits list files holding one name per line. Text is parsed into an ordered
 * set, which trims, drops blanks and merges duplicates; the set is then formatted back in byte
 * order, and an edit is a read, a set change and an atomic rewrite.
 */
#include "internal/base/namelist.h"

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace ravlin {

std::set<std::string, std::less<>> ParseNameList(std::string_view text) {
  std::set<std::string, std::less<>> names;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view piece = TrimUnicodeSpace(text.substr(0, nl));
    // Without a line feed the rest of the text is the last piece, so the loop ends.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!piece.empty()) names.emplace(piece);
  }
  return names;
}

std::string FormatNameList(const std::set<std::string, std::less<>>& names) {
  std::string out;
  for (const std::string& n : names) {
    out += n;
    out += '\n';
  }
  return out;
}

Error SetNameListed(const std::string& path, std::string_view name, bool listed) {
  std::set<std::string, std::less<>> names;
  if (Result<std::string> cur = ReadFile(path); cur) {
    names = ParseNameList(*cur);
  } else if (!cur.error().Is(ErrNotExist)) {
    return cur.error();
  }
  if (listed) {
    names.emplace(name);
  } else if (auto it = names.find(name); it != names.end()) {
    names.erase(it);
  }
  // The file is rewritten even when nothing changed, so removing an absent name still normalises
  // it.
  return WriteFileAtomic(path, FormatNameList(names));
}

}  // namespace ravlin
