// Feeds arbitrary bytes to the executor's parsers of outside input: the target checks, the
// identifier text, the held-accounts file and the active-actions file. Whatever the store reads
// it must write back so that, in any zone, it reads again field for field with nothing skipped.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "internal/base/namelist.h"
#include "internal/executor/executor.h"

using namespace ravlin;
using namespace ravlin::executor;

namespace {

// UTC, daylight saving east and west with local mean time before 1900 (Berlin: +00:53:28),
// a half-hour offset, and the two extremes of the offsets in use (+14:00 and -11:00).
constexpr const char* kZones[] = {"UTC", "Europe/Berlin", "America/St_Johns", "Pacific/Kiritimati",
                                  "Pacific/Pago_Pago"};

void check(bool ok, const char* what, std::string_view text = {}) {
  if (ok) return;
  std::fprintf(stderr, "executor: %s (TZ=%s)\n%.*s\n", what, std::getenv("TZ"),
               static_cast<int>(text.size()), text.data());
  std::abort();
}

bool sameTime(UnixTime a, UnixTime b) { return a.Sec == b.Sec && a.Nsec == b.Nsec; }

void checkSameAction(const Action& got, const Action& want, std::string_view text) {
  check(got.ID == want.ID, "id changed", text);
  check(got.Kind == want.Kind, "kind changed", text);
  check(got.Target == want.Target, "target changed", text);
  check(got.Reason == want.Reason, "reason changed", text);
  check(got.Severity == want.Severity, "severity changed", text);
  check(got.TTL == want.TTL, "ttl changed", text);
  check(got.State == want.State, "state changed", text);
  check(sameTime(got.RequestedAt, want.RequestedAt), "requested_at changed", text);
  check(sameTime(got.AppliedAt, want.AppliedAt), "applied_at changed", text);
  check(sameTime(got.RevertAt, want.RevertAt), "revert_at changed", text);
  check(got.Err == want.Err, "err changed", text);
}

void checkStoreRoundTrip(const std::vector<Action>& loaded) {
  for (const char* zone : kZones) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    const std::string once = EncodeActions(loaded);
    Result<DecodedActions> again = DecodeActions(once);
    check(again.has_value(), "written store does not parse", once);
    check(again->Skipped == 0, "written store has records its reader skips", once);
    check(again->Actions.size() == loaded.size(), "written store lost records", once);
    for (size_t i = 0; i < loaded.size(); ++i) checkSameAction(again->Actions[i], loaded[i], once);
    check(EncodeActions(again->Actions) == once, "second write differs from the first", once);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // A target that passes holds nothing a command line or a line-based file could misread.
  const bool ip = ValidateTarget(kIPBlock, in).Ok();
  const bool account = ValidateTarget(kMailHold, in).Ok();
  if (ip || account) {
    check(!in.empty() && in.size() <= 128, "valid target of unexpected length", in);
    for (char c : in) {
      check(c != '\n' && c != '\r' && c != '\0' && c != ' ' && c != '/',
            "valid target holds a separator", in);
    }
  }
  if (ip)
    check(in[0] != '-' && in.find('%') == std::string_view::npos,
          "IP target is an option or has a zone", in);

  for (char c : Sanitize(in)) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    check(ok, "sanitized text holds a byte outside [A-Za-z0-9._-]", in);
  }

  // The held-accounts file (a name list) reads back what it writes.
  const auto names = ParseNameList(in);
  check(ParseNameList(FormatNameList(names)) == names, "the name list does not read back", in);

  if (Result<DecodedActions> decoded = DecodeActions(in); decoded && !decoded->Actions.empty()) {
    checkStoreRoundTrip(decoded->Actions);
  }
  return 0;
}
