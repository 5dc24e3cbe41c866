// Feeds arbitrary bytes to the executor's parsers of outside input: the target checks, the
// identifier text, the held-accounts file and the active-actions file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/namelist.h"
#include "internal/executor/executor.h"

using namespace ravlin::executor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // A target that passes holds nothing a command line or a line-based file could misread.
  const bool ip = ValidateTarget(kIPBlock, in).Ok();
  const bool account = ValidateTarget(kMailHold, in).Ok();
  if (ip || account) {
    if (in.empty() || in.size() > 128) abort();
    for (char c : in) {
      if (c == '\n' || c == '\r' || c == '\0' || c == ' ' || c == '/') abort();
    }
  }
  if (ip && (in[0] == '-' || in.find('%') != std::string_view::npos)) abort();

  for (char c : Sanitize(in)) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) abort();
  }

  // The held-accounts file reads back what it writes.
  const auto names = ravlin::ParseNameList(in);
  if (ravlin::ParseNameList(ravlin::FormatNameList(names)) != names) abort();

  // Whatever the active-actions file holds, what loads is written back as text that parses.
  if (auto decoded = DecodeActions(in)) {
    const std::string once = EncodeActions(decoded->Actions);
    auto again = DecodeActions(once);
    // Times far from now may not survive a change of zone offset; the text must still parse.
    if (!again) abort();
  }
  return 0;
}
