// The JSON writer for findings and state files: compact, keys in byte order, Go-compatible
// escaping (<, >, &, U+2028/9 escaped, invalid UTF-8 as \ufffd), shortest doubles.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ravlin {

using Json = nlohmann::json;

// Appends `s` as a JSON string with its quotes.
void AppendJSONString(std::string& out, std::string_view s);

// Appends a double in the shortest form that reads back to the same value: plain notation for
// 1e-6 <= |x| < 1e21, else exponent notation (1e+21, 1e-7). False, and nothing appended, for
// NaN and infinities, which have no JSON form.
bool AppendJSONDouble(std::string& out, double x);

// The shortest text of a double as AppendJSONDouble writes it ("NaN", "+Inf", "-Inf" otherwise).
std::string FormatDouble(double x);

// Appends `v` compactly, object members in ascending byte order of their keys.
// Fails with "json: unsupported value: NaN" (or +Inf/-Inf) for a non-finite double.
Error AppendJSON(std::string& out, const Json& v);

// A JSON integer that fits 64 signed bits; nothing for a fraction, an exponent form, a larger
// number or any other type.
std::optional<int64_t> JSONInt64(const Json& v);

// Readers of one member of a JSON object `obj` for the strict decoders of files and replies: an
// absent or null member leaves `out` as it is and succeeds; a member of another type fails.
bool ReadJSONString(const Json& obj, const char* key, std::string& out);
bool ReadJSONInt64(const Json& obj, const char* key, int64_t& out);

// Parses JSON text without throwing; the error starts with `what`.
Result<Json> ParseJSON(std::string_view text, std::string_view what);

// Whether arrays and objects nest at most `limit` deep in the text (brackets inside strings do
// not count). One linear pass, for refusing absurd nesting before a parse: copies and
// comparisons of a parsed value recurse.
bool JSONNestingWithin(std::string_view text, int limit);

}  // namespace ravlin
