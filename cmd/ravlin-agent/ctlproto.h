// The local control protocol between ravlinctl and the agent, over a Unix-domain stream socket:
// one JSON request line per connection, then response lines from the agent, the last of which
// carries "ok"; the agent closes the connection after it. Both programs link this codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace ravlin::ctl {

inline constexpr int64_t kVersion = 1;
// The longest request line the agent reads, its line feed included.
inline constexpr size_t kMaxRequest = 8192;
// The longest response line the client reads (a list of many actions stays far below).
inline constexpr size_t kMaxResponseLine = size_t{16} << 20;

// Operations of version 1.
inline constexpr std::string_view kOpStatus = "status";
inline constexpr std::string_view kOpList = "list";
inline constexpr std::string_view kOpHold = "hold";
inline constexpr std::string_view kOpRelease = "release";
inline constexpr std::string_view kOpBlock = "block";
inline constexpr std::string_view kOpUnblock = "unblock";
inline constexpr std::string_view kOpShieldDisable = "shield-disable";
inline constexpr std::string_view kOpShieldEnable = "shield-enable";
inline constexpr std::string_view kOpQuarantine = "quarantine";
inline constexpr std::string_view kOpRestore = "restore";
inline constexpr std::string_view kOpQuarantineList = "quarantine-list";
inline constexpr std::string_view kOpScan = "scan";

// The "code" of a failed request.
inline constexpr std::string_view kCodeBadRequest = "bad_request";
inline constexpr std::string_view kCodeVersion = "unsupported_version";
inline constexpr std::string_view kCodeUnknownOp = "unknown_op";
inline constexpr std::string_view kCodeTooLarge = "too_large";
inline constexpr std::string_view kCodeTimeout = "timeout";
inline constexpr std::string_view kCodePermission = "permission_denied";
inline constexpr std::string_view kCodeInvalidTarget = "invalid_target";
inline constexpr std::string_view kCodeInvalidArgument = "invalid_argument";
inline constexpr std::string_view kCodeUnavailable = "unavailable";
inline constexpr std::string_view kCodeFailed = "failed";

struct Request {
  int64_t Version = kVersion;
  std::string Op{};
  std::string Target{};  // an account, IP address, site, path or quarantine id; "" when absent
  std::optional<int64_t> TTLSeconds{};  // "ttl_seconds"
  bool Permanent = false;               // "permanent"
  std::optional<std::string> Reason{};  // "reason"
  std::optional<std::string> Finding{};  // "finding": the finding that named a quarantined file
};

// Why a request line was refused, as the failed response says it.
struct Refusal {
  std::string_view Code;
  std::string Text;
};

// The request line, without its line feed. Refuses text that is not one JSON object, a missing
// or non-integer "v" or "op" that is not a string (bad_request), a "v" other than kVersion
// (unsupported_version), members of the wrong type and unknown members (bad_request). The
// operation itself is not checked here.
std::expected<Request, Refusal> DecodeRequest(std::string_view line);
// The request line with its line feed; members left at their defaults are not written.
std::string EncodeRequest(const Request& r);

// One response line as the client reads it.
struct Response {
  bool Final = false;          // false: a progress line; more lines follow
  bool OK = false;             // of the final line
  std::string Code{};          // of a failed final line
  std::string Error{};         // its text
  std::string Progress{};      // of a progress line
  Json Body = Json::object();  // the whole object, for the members of each operation
};

// The final line of a success: `body`'s members (an object) with "v" and "ok" true.
std::string EncodeSuccess(Json body);
// The final line of a failure: "v", "ok" false, "code" and "error".
std::string EncodeFailure(std::string_view code, std::string_view text);
// A progress line: "v" and "progress" (a long operation's news; the request is still running).
std::string EncodeProgress(std::string_view text);
// One response line without its line feed. Fails for anything but an object with "v" equal to
// kVersion and either a boolean "ok" or a string "progress"; a failure must carry "code".
Result<Response> DecodeResponse(std::string_view line);

}  // namespace ravlin::ctl
