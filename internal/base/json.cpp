#include "internal/base/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <system_error>

#include "internal/base/quote.h"

namespace ravlin {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Deeper documents are refused: copying or writing a Json value recurses once per level, so a
// hostile reply nested a million levels deep would otherwise overflow the stack.
constexpr int kMaxParseDepth = 512;

// ASCII bytes written as they are: printable ASCII except '"', '\\' and the HTML-sensitive
// '<', '>', '&'. DEL (0x7f) is not escaped.
constexpr bool plainASCII(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

Error appendValue(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return {};
    case Json::value_t::boolean:
      out += v.get_ref<const Json::boolean_t&>() ? "true" : "false";
      return {};
    case Json::value_t::number_integer: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, v.get_ref<const Json::number_integer_t&>());
      out.append(buf, res.ptr);
      return {};
    }
    case Json::value_t::number_unsigned: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, v.get_ref<const Json::number_unsigned_t&>());
      out.append(buf, res.ptr);
      return {};
    }
    case Json::value_t::number_float: {
      const double d = v.get_ref<const Json::number_float_t&>();
      if (!AppendJSONDouble(out, d)) return Error("json: unsupported value: " + FormatDouble(d));
      return {};
    }
    case Json::value_t::string:
      AppendJSONString(out, v.get_ref<const Json::string_t&>());
      return {};
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& e : v.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (Error err = appendValue(out, e); !err.Ok()) return err;
      }
      out.push_back(']');
      return {};
    }
    case Json::value_t::object: {
      // object_t is a std::map over std::string: iteration is already in ascending byte order
      // (char_traits<char> compares as unsigned char).
      out.push_back('{');
      bool first = true;
      for (const auto& [key, val] : v.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, key);
        out.push_back(':');
        if (Error err = appendValue(out, val); !err.Ok()) return err;
      }
      out.push_back('}');
      return {};
    }
    case Json::value_t::binary:
      return Error("json: unsupported type: binary");
    case Json::value_t::discarded:
      break;
  }
  return Error("json: unsupported type: discarded");
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (plainASCII(b)) {
        // Copy the whole run of plain bytes at once.
        size_t j = i + 1;
        while (j < s.size() && plainASCII(static_cast<unsigned char>(s[j]))) ++j;
        out.append(s.substr(i, j - i));
        i = j;
        continue;
      }
      if (b == '"' || b == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(b));
      } else if (const char e = EscapeLetter(b); e != 0 && e != 'a' && e != 'v') {
        out.push_back('\\');
        out.push_back(e);
      } else {
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xf]);
      }
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.Len == 1 && d.Rune == 0xFFFD) {
      out += "\\ufffd";
    } else if (d.Rune == 0x2028 || d.Rune == 0x2029) {
      // Valid JSON, but line terminators to JavaScript.
      out += d.Rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, d.Len));
    }
    i += d.Len;
  }
  out.push_back('"');
}

bool AppendJSONDouble(std::string& out, double x) {
  if (!std::isfinite(x)) return false;
  // The shortest round-trip digits, in scientific form: "-d.ddde+XX".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string_view sci(buf, res.ptr - buf);
  const size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = 0;
  std::string_view expText = sci.substr(e + 1);
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);

  if (!mant.empty() && mant.front() == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  digits.reserve(mant.size());
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }

  const double ax = std::fabs(x);
  if (ax != 0 && (ax < 1e-6 || ax >= 1e21)) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    char ebuf[8];
    const auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, exp < 0 ? -exp : exp);
    out.append(ebuf, er.ptr);
    return true;
  }

  // Plain notation: `point` digits stand before the decimal point; large values are padded
  // with zeros after the shortest digits rather than printed exactly.
  const int n = static_cast<int>(digits.size());
  const int point = exp + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point < n) {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  } else {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  }
  return true;
}

std::string FormatDouble(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  std::string out;
  AppendJSONDouble(out, x);
  return out;
}

Error AppendJSON(std::string& out, const Json& v) {
  // Nothing is appended for a value that cannot be written.
  const size_t mark = out.size();
  Error err = appendValue(out, v);
  if (!err.Ok()) out.resize(mark);
  return err;
}

std::optional<int64_t> JSONInt64(const Json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

bool ReadJSONString(const Json& obj, const char* key, std::string& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool ReadJSONInt64(const Json& obj, const char* key, int64_t& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  const std::optional<int64_t> v = JSONInt64(*it);
  if (!v) return false;
  out = *v;
  return true;
}

bool JSONNestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

Result<Json> ParseJSON(std::string_view text, std::string_view what) {
  // A pass of its own: the parser's callback form, which could stop at the depth, takes time
  // quadratic in the number of members of an object.
  if (!JSONNestingWithin(text, kMaxParseDepth)) {
    return Fail(Error(std::string(what) + ": nesting deeper than " +
                      std::to_string(kMaxParseDepth) + " levels"));
  }
  try {
    Json v = Json::parse(text.begin(), text.end());
    return v;
  } catch (const std::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its position and reason.
    std::string_view msg = e.what();
    if (msg.starts_with("[json.exception.")) {
      if (const size_t close = msg.find("] "); close != std::string_view::npos) {
        msg.remove_prefix(close + 2);
      }
    }
    return Fail(Error(std::string(what) + ": " + std::string(msg)));
  }
}

}  // namespace ravlin
