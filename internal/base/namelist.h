// Files that hold a sorted list of names, one per line (the held accounts, the shield-disable
// list), read by other programs as well as ours.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ravlin {

// The names of a list file's text: split at "\n", Unicode white space trimmed from each piece
// (so a carriage return or spaces go too), empty pieces skipped, duplicates merged. Names are
// not checked.
std::set<std::string, std::less<>> ParseNameList(std::string_view text);

// The list file's text: names in byte order, each ended by "\n"; "" for none.
std::string FormatNameList(const std::set<std::string, std::less<>>& names);

// Adds (`listed` true) or removes `name` in the list file at `path` and replaces the file
// atomically with the normalised list. A missing file counts as an empty list (its directory is
// not created). A file that exists but cannot be read is left as it is and the read error is
// returned: rewriting it would drop every name it holds. Not synchronised: callers that may
// edit one file from several threads hold their own lock around the call.
Error SetNameListed(const std::string& path, std::string_view name, bool listed);

}  // namespace ravlin
