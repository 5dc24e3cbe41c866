// The tripwire's configuration file and its glob matcher.
//
// A file is written from settings the input chooses (lists with empty pieces and white space
// around the commas, extensions in any case with or without their dot, numbers with signs,
// spaces, too many digits, quotes, comments, unknown keys, CR LF, no final line feed), loaded,
// and every field must hold what the lines said: the last valid value of its key, the default
// otherwise. Then a pattern and a name are matched, and must match exactly when fnmatch(3) (C
// locale, no flags) says so, wherever both read the pattern alike: a well-formed pattern without
// the character classes ([:alpha:]) and reversed ranges that only fnmatch knows.
#include <fnmatch.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ravlin-tripwire/config.h"
#include "cmd/ravlin-tripwire/glob.h"
#include "fuzz/util.h"

using ravlin::fuzz::Spaces;
using ravlin::tripwire::config;

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "tripwire config: %s: \"%.*s\"\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Text without the line feed, and without what trimming would take from its ends.
std::string piece(FuzzedDataProvider& in, std::string_view drop) {
  std::string s = in.ConsumeRandomLengthString(40);
  std::erase(s, '\n');
  for (char c : drop) std::erase(s, c);
  size_t b = 0, e = s.size();
  while (b < e && (isSpace(s[b]) || s[b] == '"' || s[b] == '\'')) ++b;
  while (e > b && (isSpace(s[e - 1]) || s[e - 1] == '"' || s[e - 1] == '\'')) --e;
  return s.substr(b, e - b);
}

// A comma-separated list and the entries it stands for.
std::string list(FuzzedDataProvider& in, std::vector<std::string>& entries) {
  entries.clear();
  std::string text;
  for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 5); n > 0; --n) {
    const std::string p = piece(in, ",");
    if (!text.empty() || in.ConsumeBool()) text += Spaces(in, 2) + "," + Spaces(in, 2);
    text += p;
    if (!p.empty()) entries.push_back(p);
  }
  return text;
}

std::string lowerWithDot(std::string e) {
  if (e.empty() || e.front() != '.') e.insert(0, ".");
  for (char& c : e) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return e;
}

void checkConfig(FuzzedDataProvider& in) {
  config want = ravlin::tripwire::defaults();
  std::string file;
  const bool lastWithoutLineFeed = in.ConsumeBool();
  for (int lines = 0; in.remaining_bytes() > 0 && lines < 40; ++lines) {
    std::string key, value;
    std::vector<std::string> entries;
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
      case 0:
        key = "ROOTS";
        value = list(in, entries);
        want.Roots = entries;
        break;
      case 1:
        key = "EXTENSIONS";
        value = list(in, entries);
        want.Exts.clear();
        for (const std::string& e : entries) want.Exts.push_back(lowerWithDot(e));
        break;
      case 2:
        key = "IGNORE_SUBSTR";
        value = list(in, entries);
        want.IgnoreSubstr = entries;
        break;
      case 3:
      case 4: {
        key = in.ConsumeBool() ? "MAX_FILE_BYTES" : "DEBOUNCE_MS";
        int64_t& field = key == "MAX_FILE_BYTES" ? want.MaxFileBytes : want.DebounceMS;
        static constexpr const char* kBad[] = {"",     "-5", "+5",       "1e3", "1 2",
                                               "0x10", "5s", "\xd9\xa1", "0",   "000"};
        if (in.ConsumeBool()) {
          value = kBad[in.ConsumeIntegralInRange<size_t>(0, std::size(kBad) - 1)];
        } else if (in.ConsumeBool()) {
          value =
              "9223372036854775807" + std::string(in.ConsumeIntegralInRange<size_t>(0, 20), '9');
          field = INT64_MAX;  // too many digits: saturates
        } else {
          const uint64_t v = in.ConsumeIntegralInRange<uint64_t>(1, INT64_MAX);
          value = std::string(in.ConsumeIntegralInRange<size_t>(0, 2), '0') + std::to_string(v);
          field = static_cast<int64_t>(v);
        }
        break;
      }
      case 5:
        key = "SERVER_NAME";
        value = piece(in, "");
        if (!value.empty()) want.ServerName = value;  // an empty one keeps the host name
        break;
      case 6: {
        static constexpr std::string config::*kPaths[] = {
            &config::FindingsPath, &config::MetricsPath, &config::AllowPath};
        static constexpr const char* kNames[] = {"FINDINGS_PATH", "METRICS_PATH", "ALLOW_PATH"};
        const size_t k = in.ConsumeIntegralInRange<size_t>(0, 2);
        key = kNames[k];
        value = piece(in, "");
        want.*kPaths[k] = value;
        break;
      }
      case 7:  // not a key: case matters, and so does every character
        key = in.ConsumeBool() ? "roots" : "ROOTS_";
        value = piece(in, "");
        break;
      case 8:
        file += Spaces(in, 2) + "#" + piece(in, "") + "=x\n";
        continue;
      case 9:
        file += Spaces(in, 2) + piece(in, "=") + "\n";  // no '=': passed over
        continue;
    }
    const std::string q = in.ConsumeBool() ? "\"" : in.ConsumeBool() ? "'" : "";
    file +=
        Spaces(in, 2) + key + Spaces(in, 2) + "=" + Spaces(in, 2) + q + value + q + Spaces(in, 2);
    file += in.ConsumeBool() ? "\r\n" : "\n";
  }
  if (lastWithoutLineFeed && !file.empty() && file.back() == '\n') file.pop_back();

  static const int fd = ::memfd_create("tripwire.conf", 0);
  if (fd < 0) return;
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size())) {
    return;
  }
  const config got = ravlin::tripwire::loadConfig("/proc/self/fd/" + std::to_string(fd));
  if (got.Roots != want.Roots) fail("ROOTS", file);
  if (got.Exts != want.Exts) fail("EXTENSIONS", file);
  if (got.IgnoreSubstr != want.IgnoreSubstr) fail("IGNORE_SUBSTR", file);
  if (got.MaxFileBytes != want.MaxFileBytes) fail("MAX_FILE_BYTES", file);
  if (got.DebounceMS != want.DebounceMS) fail("DEBOUNCE_MS", file);
  if (got.ServerName != want.ServerName) fail("SERVER_NAME", file);
  if (got.FindingsPath != want.FindingsPath) fail("FINDINGS_PATH", file);
  if (got.MetricsPath != want.MetricsPath) fail("METRICS_PATH", file);
  if (got.AllowPath != want.AllowPath) fail("ALLOW_PATH", file);
}

// Whether fnmatch reads `pattern` as matchName does: no character classes, equivalence classes
// or collating symbols, and no range whose end is below its start.
bool readAlike(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
      continue;
    }
    if (p[i] != '[') continue;
    size_t j = i + 1;
    if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
    for (bool first = true; j < p.size() && (first || p[j] != ']'); first = false) {
      if (p[j] == '[' && j + 1 < p.size() &&
          (p[j + 1] == ':' || p[j + 1] == '=' || p[j + 1] == '.')) {
        return false;
      }
      unsigned char lo = static_cast<unsigned char>(p[j]);
      if (p[j] == '\\' && j + 1 < p.size()) lo = static_cast<unsigned char>(p[++j]);
      ++j;
      if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
        ++j;
        unsigned char hi = static_cast<unsigned char>(p[j]);
        if (p[j] == '\\' && j + 1 < p.size()) hi = static_cast<unsigned char>(p[++j]);
        ++j;
        if (hi < lo) return false;
      }
    }
    i = j;
  }
  return true;
}

void checkGlob(FuzzedDataProvider& in) {
  std::string pattern = in.ConsumeRandomLengthString(40);
  std::string name = in.ConsumeRandomLengthString(40);
  // One path element each, as C strings.
  for (std::string* s : {&pattern, &name}) {
    std::erase(*s, '\0');
    std::erase(*s, '/');
  }
  bool bad = false;
  const bool got = ravlin::tripwire::matchName(pattern, name, bad);
  if (bad) {
    if (got) fail("a malformed pattern matched", pattern);
    return;
  }
  if (!readAlike(pattern)) return;
  const int ref = fnmatch(pattern.c_str(), name.c_str(), 0);
  if (ref != 0 && ref != FNM_NOMATCH) return;  // fnmatch found the pattern malformed
  if (got != (ref == 0)) fail(got ? "matched where fnmatch does not" : "fnmatch matches", pattern);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    checkGlob(in);
  } else {
    checkConfig(in);
  }
  return 0;
}
