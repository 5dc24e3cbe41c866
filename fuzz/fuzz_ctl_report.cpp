// Findings lines (account names, file names and subjects come from tenants) through ravlinctl's
// report: the text for a terminal holds no control character (C0 or C1) but line feeds, and the
// JSON form can always be written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/ravlinctl/report.h"
#include "internal/base/json.h"

using namespace ravlin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  ravlinctl::Summary summary(0, "", {});
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    summary.Add(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const ravlinctl::Report r = summary.Finish();
  const std::string text = ravlinctl::FormatReport(r);
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) __builtin_trap();
    // C1 controls (U+0080..U+009F) are 0xC2 followed by 0x80..0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size() &&
        (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) {
      __builtin_trap();
    }
  }
  std::string out;
  if (!AppendJSON(out, ravlinctl::ReportJSON(r)).Ok()) __builtin_trap();
  return 0;
}
