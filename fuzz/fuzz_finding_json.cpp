// Builds a finding from arbitrary bytes (file names, senders, account names, extra keys and
// values of every JSON type) and checks its line: one JSON object with no raw control byte,
// U+2028/9 or HTML-sensitive character, keys unique and in ascending byte order, the record's
// fields ahead of extras of the same name, and every text back unchanged through a JSON parse
// when it was valid UTF-8, with each byte that cannot start a valid sequence as U+FFFD
// otherwise. The decoding reference is the C library's UTF-8 reader, not the writer's own.
#include <fuzzer/FuzzedDataProvider.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/util.h"
#include "internal/finding/finding.h"

using ravlin::Json;
using ravlin::finding::Finding;
using Ordered = nlohmann::ordered_json;

namespace {

void check(bool ok, const char* what, std::string_view line = {}) {
  if (ok) return;
  std::fprintf(stderr, "finding line: %s\n%.*s\n", what, static_cast<int>(line.size()),
               line.data());
  std::abort();
}

// What a text reads as once written: valid sequences as they are, U+FFFD for each byte that
// does not start one. glibc's reader also takes code points above U+10FFFF, which are not UTF-8.
std::string expectedText(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    std::mbstate_t st{};
    wchar_t w = 0;
    const size_t n = std::mbrtowc(&w, s.data() + i, s.size() - i, &st);
    if (n == 0) {  // a NUL byte
      out.push_back('\0');
      ++i;
    } else if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) ||
               static_cast<uint32_t>(w) > 0x10FFFF) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      ravlin::fuzz::AppendUTF8(out, static_cast<char32_t>(w));
      i += n;
    }
  }
  return out;
}

bool validUTF8(std::string_view s) { return expectedText(s) == s; }

std::string text(FuzzedDataProvider& in) { return in.ConsumeRandomLengthString(64); }

Json value(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange<int>(0, depth < 2 ? 8 : 6)) {
    case 0:
      return Json(text(in));
    case 1:
      return Json(in.ConsumeIntegral<int64_t>());
    case 2:
      return Json(in.ConsumeIntegral<uint64_t>());
    case 3: {
      double d = 0;
      const uint64_t bits = in.ConsumeIntegral<uint64_t>();
      std::memcpy(&d, &bits, sizeof d);
      return Json(d);
    }
    case 4:
      return Json(in.ConsumeBool());
    case 5:
      return Json(nullptr);
    case 6:
      return Json(in.ConsumeFloatingPoint<double>());
    case 7: {
      Json a = Json::array();
      for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n)
        a.push_back(value(in, depth + 1));
      return a;
    }
    default: {
      Json o = Json::object();
      for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
        o[expectedText(text(in))] = value(in, depth + 1);
      }
      return o;
    }
  }
}

bool hasNonFinite(const Json& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const Json& e : v) {
      if (hasNonFinite(e)) return true;
    }
  }
  return false;
}

// `got` is what the line reads back as; `want` the value written.
void checkValue(const Ordered& got, const Json& want, std::string_view line) {
  switch (want.type()) {
    case Json::value_t::string:
      check(got.is_string(), "a text came back as another type", line);
      check(got.get<std::string>() == expectedText(want.get<std::string>()),
            "a text came back changed", line);
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      check(got.is_number_integer() && got.dump() == want.dump(), "an integer changed", line);
      return;
    case Json::value_t::number_float:
      // Shortest digits that read back: the same double, -0 apart (it reads as the integer 0).
      check(got.is_number() && got.get<double>() == want.get<double>(), "a double changed", line);
      return;
    case Json::value_t::boolean:
      check(got.is_boolean() && got.get<bool>() == want.get<bool>(), "a boolean changed", line);
      return;
    case Json::value_t::null:
      check(got.is_null(), "null changed", line);
      return;
    case Json::value_t::array:
      check(got.is_array() && got.size() == want.size(), "an array changed", line);
      for (size_t i = 0; i < want.size(); ++i) checkValue(got[i], want[i], line);
      return;
    case Json::value_t::object: {
      check(got.is_object() && got.size() == want.size(), "an object changed", line);
      auto g = got.begin();
      for (const auto& [k, v] : want.items()) {
        check(g.key() == k, "object members changed or out of byte order", line);
        checkValue(g.value(), v, line);
        ++g;
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Finding f;
  f.ID = text(in);
  f.TS = text(in);
  f.TSEpoch = in.ConsumeIntegral<int64_t>();
  f.Module = text(in);
  f.Server = text(in);
  f.Severity = text(in);
  f.Metric = text(in);
  f.Subject = text(in);
  f.Account = text(in);
  f.SrcIP = text(in);
  f.RecommendedAction = text(in);
  static constexpr const char* kNames[] = {"id",       "ts",     "module", "metric", "account",
                                           "src_ip",   "detail", "path",   "sha256", "note",
                                           "ts_epoch", "zz",     "A",      "<&>"};
  while (in.remaining_bytes() > 0 && f.Extra.size() < 12) {
    // Keys are literals in the code; names of any bytes would not survive as distinct keys.
    std::string key = in.ConsumeBool() ? kNames[in.ConsumeIntegralInRange<size_t>(0, 13)]
                                       : expectedText(text(in));
    f.Extra[key] = value(in, 0);
  }

  // The record's own fields; the optional ones only when not empty.
  const std::pair<const char*, const std::string*> texts[] = {
      {"id", &f.ID},
      {"ts", &f.TS},
      {"module", &f.Module},
      {"server", &f.Server},
      {"severity", &f.Severity},
      {"metric", &f.Metric},
      {"subject", &f.Subject},
      {"account", &f.Account},
      {"src_ip", &f.SrcIP},
      {"recommended_action", &f.RecommendedAction}};
  std::set<std::string> recordKeys = {"ts_epoch"};
  for (size_t i = 0; i < std::size(texts); ++i) {
    if (i < 5 || !texts[i].second->empty()) recordKeys.insert(texts[i].first);
  }
  bool unwritable = false;
  for (const auto& [k, v] : f.Extra) {
    if (!recordKeys.contains(k) && hasNonFinite(v)) unwritable = true;
  }

  const ravlin::Result<std::string> line = f.MarshalJSON();
  if (unwritable) {
    check(!line.has_value() && line.error().Text().starts_with("json: unsupported value: "),
          "a double without a JSON form was written");
    return 0;
  }
  check(line.has_value(), "a finding without non-finite doubles failed");
  const std::string& s = *line;

  // One line of plain JSON: nothing a log reader or an HTML page could take for markup or a
  // line break.
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    check(b >= 0x20 && b != '<' && b != '>' && b != '&', "a raw control or HTML byte", s);
    check(s.compare(i, 3, "\xE2\x80\xA8") != 0 && s.compare(i, 3, "\xE2\x80\xA9") != 0,
          "a raw U+2028 or U+2029", s);
  }
  check(validUTF8(s), "the line is not valid UTF-8", s);

  const Ordered doc = Ordered::parse(s, nullptr, /*allow_exceptions=*/false);
  check(doc.is_object(), "the line is not one JSON object", s);
  std::string previous;
  bool first = true;
  for (const auto& [k, v] : doc.items()) {
    check(first || previous < k, "keys repeated or out of byte order", s);
    previous = k;
    first = false;
  }
  for (const auto& [key, field] : texts) {
    if (!recordKeys.contains(key)) {
      if (!f.Extra.contains(key)) check(!doc.contains(key), "an empty field was written", s);
      continue;
    }
    check(doc.contains(key), "a field is missing", s);
    checkValue(doc[key], Json(*field), s);
  }
  check(doc.contains("ts_epoch") && doc["ts_epoch"] == f.TSEpoch, "ts_epoch changed", s);
  for (const auto& [k, v] : f.Extra) {
    if (recordKeys.contains(k)) continue;  // the record's field wins
    check(doc.contains(k), "an extra is missing", s);
    checkValue(doc[k], v, s);
  }
  size_t members = recordKeys.size();
  for (const auto& [k, v] : f.Extra) members += !recordKeys.contains(k);
  check(doc.size() == members, "members other than the record's and the extras", s);
  return 0;
}
