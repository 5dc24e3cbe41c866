#include "cmd/ravlinctl/text.h"

#include <algorithm>
#include <ctime>

#include "internal/base/quote.h"

namespace ravlin::ravlinctl {

namespace {

// Characters, counted by their first bytes: a terminal shows "≥" in one cell, not three.
size_t width(std::string_view s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

std::string Printable(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    const unsigned char first = static_cast<unsigned char>(s.front());
    // C0 and C1 controls (U+0080..U+009F: some terminals read U+009B as the start of an
    // escape sequence) and bytes that are not UTF-8 are written as escapes.
    if (d.Rune == 0xFFFD && d.Len == 1) {
      out += "\\x";
      out += kHex[first >> 4];
      out += kHex[first & 15];
    } else if (d.Rune < 0x20 || (d.Rune >= 0x7f && d.Rune <= 0x9f)) {
      out += d.Rune < 0x80 ? "\\x" : "\\u00";
      out += kHex[d.Rune >> 4];
      out += kHex[d.Rune & 15];
    } else {
      out.append(s.substr(0, d.Len));
    }
    s.remove_prefix(d.Len);
  }
  return out;
}

std::string LocalTime(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::to_string(unixSeconds);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

std::string Columns(const std::vector<std::vector<std::string>>& rows,
                    const std::vector<bool>& rightAligned, std::string_view indent) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line(indent);
    for (size_t i = 0; i < row.size(); ++i) {
      const size_t pad = widths[i] - width(row[i]);
      const bool right = i < rightAligned.size() && rightAligned[i];
      if (right) line.append(pad, ' ');
      line += row[i];
      if (i + 1 < row.size()) line.append((right ? 0 : pad) + 2, ' ');
    }
    while (line.size() > indent.size() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace ravlin::ravlinctl
