// Text helpers shared by the parsers of configuration files, state files and program output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ravlin {

// ' ', '\t', '\n', '\v', '\f' and '\r'.
inline bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// White space as Unicode defines it: the ASCII six, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsUnicodeSpace(char32_t r);

// `s` without the ASCII white space at either end. Inline: the queue and log parsers call it
// once per line.
inline std::string_view TrimASCIISpace(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}
// `s` without the Unicode white space at either end, read as UTF-8; a byte that is not valid
// UTF-8 is not space and stays.
std::string_view TrimUnicodeSpace(std::string_view s);

// The next run of non-space bytes of `s` (ASCII white space separates), advancing `s` past it;
// empty at the end.
std::string_view NextField(std::string_view& s);
// Every such run of `s`, in order.
std::vector<std::string> SplitFields(std::string_view s);

// Whether `s` is well-formed UTF-8 as the JSON writer and the logger read it (DecodeRune): a
// byte either of them would replace or escape makes it false.
bool IsValidUTF8(std::string_view s);

// A-Z mapped to a-z; every other byte (a byte of a multi-byte character too) unchanged.
std::string LowerASCII(std::string_view s);

}  // namespace ravlin
