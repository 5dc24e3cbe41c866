#include "internal/base/text.h"

#include "internal/base/quote.h"

namespace ravlin {

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t start = std::string_view::npos;
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (!IsUnicodeSpace(d.Rune)) {
      if (start == std::string_view::npos) start = i;
      end = i + d.Len;
    }
    i += d.Len;
  }
  if (start == std::string_view::npos) return {};
  return s.substr(start, end - start);
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.Rune == 0xFFFD && d.Len == 1) return false;
    i += d.Len;
  }
  return true;
}

std::string_view NextField(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && IsASCIISpace(s[i])) ++i;
  size_t j = i;
  while (j < s.size() && !IsASCIISpace(s[j])) ++j;
  const std::string_view f = s.substr(i, j - i);
  s.remove_prefix(j);
  return f;
}

std::vector<std::string> SplitFields(std::string_view s) {
  std::vector<std::string> out;
  for (std::string_view f = NextField(s); !f.empty(); f = NextField(s)) out.emplace_back(f);
  return out;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace ravlin
