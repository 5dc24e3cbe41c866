// Rewrites the shield-disable list: any bytes as the list found on disk (or none), then a series
// of enable and disable edits with sites of any bytes. A site outside [A-Za-z0-9._/-]{1,255}
// (std::regex as the reference) is refused and leaves the file byte for byte; any other edit
// leaves a list of distinct lines in ascending byte order, none blank or with white space at
// either end (Unicode White_Space, read with the C library's UTF-8 decoder), the site present
// after a disable and absent after an enable, every other entry of the list kept as it was
// (trimmed), nothing else added; and the same edit twice changes nothing the second time.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ravlin-agent/actor.h"
#include "fuzz/util.h"
#include "internal/base/files.h"

namespace {

void check(bool ok, const char* what, std::string_view site) {
  if (ok) return;
  std::fprintf(stderr, "shield list: %s (site \"%.*s\")\n", what, static_cast<int>(site.size()),
               site.data());
  std::abort();
}

// Unicode's White_Space property.
bool whiteSpace(wchar_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

// The line without white space at its ends; bytes that are not UTF-8 are not white space.
std::string trimmed(std::string_view line) {
  size_t first = line.size(), end = 0;
  for (size_t i = 0; i < line.size();) {
    std::mbstate_t st{};
    wchar_t w = 0;
    size_t n = std::mbrtowc(&w, line.data() + i, line.size() - i, &st);
    bool space = false;
    if (n == 0) {
      n = 1;  // NUL
    } else if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || w > 0x10FFFF) {
      n = 1;
    } else {
      space = whiteSpace(w);
    }
    if (!space) {
      if (first == line.size()) first = i;
      end = i + n;
    }
    i += n;
  }
  return first < end ? std::string(line.substr(first, end - first)) : std::string();
}

std::optional<std::string> readFile(const std::string& path) {
  const ravlin::Result<std::string> r = ravlin::ReadFile(path);
  if (!r) return std::nullopt;
  return *r;
}

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return out;
}

std::string path() {
  static const std::string p = ravlin::fuzz::ScratchDir("fuzz-shield") + "/shield-disabled.list";
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::regex kSite("^[A-Za-z0-9._/\\-]{1,255}$");
  FuzzedDataProvider in(data, size);
  const std::string file = path();
  ::unlink(file.c_str());
  if (in.ConsumeBool()) {
    std::ofstream(file, std::ios::binary) << in.ConsumeRandomLengthString(2000);
  }
  // The entries the list held before the first edit, as the rewrite should keep them.
  std::set<std::string> entries;
  if (const auto before = readFile(file)) {
    for (const std::string& l : split(*before)) {
      if (std::string t = trimmed(l); !t.empty()) entries.insert(std::move(t));
    }
  }

  for (int edits = 0; in.remaining_bytes() > 0 && edits < 8; ++edits) {
    const bool disable = in.ConsumeBool();
    std::string site = in.ConsumeBool() ? in.ConsumeRandomLengthString(300)
                                        : (in.ConsumeBool() ? "example.com/blog" : "a-b_c.d");
    const std::optional<std::string> before = readFile(file);
    const ravlin::Error err = ravlin::agent::setShieldDisabled(file, site, disable);
    const std::optional<std::string> after = readFile(file);

    const bool valid =
        site.size() <= 255 && site.find('\n') == std::string::npos && std::regex_match(site, kSite);
    if (!valid) {
      check(err.Text() == "invalid site", "an invalid site was not refused", site);
      check(after == before, "a refused edit changed the file", site);
      continue;
    }
    check(err.Ok() && after.has_value(), "a valid edit failed", site);
    check(after->empty() || after->back() == '\n', "the list does not end with a line feed", site);

    // Distinct, sorted, trimmed, not blank: a set written in order.
    const std::vector<std::string> got = split(*after);
    for (size_t i = 0; i < got.size(); ++i) {
      check(!got[i].empty() && trimmed(got[i]) == got[i], "a blank or untrimmed line", site);
      check(i == 0 || got[i - 1] < got[i], "lines repeated or out of order", site);
    }
    if (disable) {
      entries.insert(site);
    } else {
      entries.erase(site);
    }
    check(std::set<std::string>(got.begin(), got.end()) == entries,
          "the list lost, gained or changed an entry", site);

    // The same edit again writes the same bytes.
    check(ravlin::agent::setShieldDisabled(file, site, disable).Ok() && readFile(file) == after,
          "a repeated edit changed the list", site);
  }
  return 0;
}
