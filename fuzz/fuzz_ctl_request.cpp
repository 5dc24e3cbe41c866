// A request line of the local control socket as the agent decodes it (a hostile local user's
// bytes), and the same bytes as an answer line as ravlinctl decodes it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/ravlin-agent/ctlproto.h"

using namespace ravlin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > ctl::kMaxRequest) return -1;  // the agent never reads more
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)ctl::DecodeResponse(line);
  std::expected<ctl::Request, ctl::Refusal> r = ctl::DecodeRequest(line);
  if (!r) {
    // Every refusal carries a code the client knows and a text in the agent's own words.
    if (r.error().Code.empty() || !r.error().Text.starts_with("control: ")) __builtin_trap();
    const std::string answer = ctl::EncodeFailure(r.error().Code, r.error().Text);
    if (answer.find('\n') != answer.size() - 1) __builtin_trap();
    Result<ctl::Response> back =
        ctl::DecodeResponse(std::string_view(answer).substr(0, answer.size() - 1));
    if (!back || back->OK || back->Code != r.error().Code) __builtin_trap();
    return 0;
  }
  // What was decoded encodes to one line that decodes to the same request.
  const std::string again = ctl::EncodeRequest(*r);
  if (again.find('\n') != again.size() - 1) __builtin_trap();
  std::expected<ctl::Request, ctl::Refusal> twice =
      ctl::DecodeRequest(std::string_view(again).substr(0, again.size() - 1));
  if (!twice || twice->Op != r->Op || twice->Target != r->Target ||
      twice->TTLSeconds != r->TTLSeconds || twice->Permanent != r->Permanent ||
      twice->Reason != r->Reason) {
    __builtin_trap();
  }
  return 0;
}
