// Text for a terminal: tenant-chosen names made harmless, local times, aligned columns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ravlin::ravlinctl {

// `s` with every control character written as \xNN (C1 controls as \u00NN) and every byte that
// is not UTF-8 as \xNN, so that text a tenant chose (an account, a file name) cannot move a
// terminal's cursor or rewrite what is shown.
std::string Printable(std::string_view s);

// "2026-07-04 12:15:03" in the local zone.
std::string LocalTime(int64_t unixSeconds);

// Rows as columns two spaces apart, each line starting with `indent`; a column marked in
// `rightAligned` is padded on the left. Widths count characters of UTF-8, not bytes.
std::string Columns(const std::vector<std::vector<std::string>>& rows,
                    const std::vector<bool>& rightAligned = {}, std::string_view indent = "");

}  // namespace ravlin::ravlinctl
