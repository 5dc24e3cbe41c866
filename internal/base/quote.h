// The %q form of error texts and log values: Go's strconv.Quote rules.
#pragma once

#include <string>
#include <string_view>

namespace ravlin {

// `s` between double quotes; '"' and '\\' escaped, \a\b\f\n\r\t\v, other control bytes and
// invalid UTF-8 bytes as \xNN, non-printable runes as \uXXXX or \UXXXXXXXX.
std::string Quote(std::string_view s);

// The letter of the backslash escape of a control character as C and Go write it: 'a', 'b',
// 'f', 'n', 'r', 't' or 'v' for \a \b \f \n \r \t \v; 0 for any other character. JSON has
// all of these but \a and \v.
char EscapeLetter(char32_t r);

// Unicode printability as Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols
// and the ASCII space.
bool IsPrintRune(char32_t r);

// Decodes one UTF-8 sequence at the start of `s`. Returns the rune and its length; an invalid or
// truncated sequence gives {0xFFFD, 1} (for empty input {0xFFFD, 0}).
struct DecodedRune {
  char32_t Rune = 0;
  size_t Len = 0;
};
DecodedRune DecodeRune(std::string_view s);

}  // namespace ravlin
