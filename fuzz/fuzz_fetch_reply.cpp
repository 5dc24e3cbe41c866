// What the fetch program writes back to the agent (after handling what the network sent), and
// replies built from the input: the frame reader never reads past its input, and what it takes
// is exactly what was framed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/process.h"
#include "internal/commands/fetch.h"

using namespace ravlin;

namespace {

bool same(const Result<commands::HTTPResponse>& a, const Result<commands::HTTPResponse>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (a) return a->Status == b->Status && a->Body == b->Body;
  return a.error().Text() == b.error().Text() &&
         a.error().Is(ErrDeadline) == b.error().Is(ErrDeadline) &&
         a.error().Is(ErrCancelled) == b.error().Is(ErrCancelled);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // Any output: what decodes encodes again to a frame that decodes the same.
  Result<commands::HTTPResponse> got;
  if (commands::DecodeFetchReply(in, got).Ok()) {
    Result<commands::HTTPResponse> again;
    if (!commands::DecodeFetchReply(commands::EncodeFetchReply(got), again).Ok()) __builtin_trap();
    if (!same(got, again)) __builtin_trap();
  }

  // A reply made from the input (the model), after diagnostics without the header line: decoded
  // field for field.
  if (size < 2) return 0;
  const size_t cut = data[1] % (size - 1);
  const std::string_view noise = in.substr(2, cut);
  const std::string_view payload = in.substr(2 + cut);
  if (noise.find("ravlin-fetch-reply 1\n") != std::string_view::npos) return 0;
  Result<commands::HTTPResponse> model;
  switch (data[0] % 4) {
    case 0:
      model = commands::HTTPResponse{.Status = static_cast<int>(data[0]) * 3, .Body = std::string(payload)};
      break;
    case 1:
      model = Fail(Error(std::string(payload)));
      break;
    case 2:
      model = Fail(Error::Wrap(std::string(payload), ErrDeadline));
      break;
    default:
      model = Fail(Error::Wrap(std::string(payload), ErrCancelled));
  }
  Result<commands::HTTPResponse> back;
  const std::string frame = std::string(noise) + commands::EncodeFetchReply(model);
  if (!commands::DecodeFetchReply(frame, back).Ok() || !same(model, back)) __builtin_trap();
  // Cut anywhere inside, the frame is refused rather than read short.
  const size_t shorter = noise.size() + (size % (frame.size() - noise.size()));
  Result<commands::HTTPResponse> partial;
  if (commands::DecodeFetchReply(std::string_view(frame).substr(0, shorter), partial).Ok()) {
    __builtin_trap();
  }
  return 0;
}
