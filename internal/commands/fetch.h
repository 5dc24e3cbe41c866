// The exchange between the agent and its fetch program (ravlin-fetch), which performs one poll
// over HTTPS per start. The agent writes one request frame to the program's standard input; the
// program writes one reply frame to its standard output.
//
// A frame is a header line and fields, each "<name> <decimal length>\n<length bytes>\n", ending
// with the field "end" of length 0. Lengths make the frame independent of the bytes it carries
// (a reply body may hold anything); names the reader does not know are an error.
//
//   request: "ravlin-fetch-request 1\n", url, header* ("<name>:<value>"), body, max_body,
//            timeout_ms, ca_file (optional), end
//   reply:   "ravlin-fetch-reply 1\n", then status and body, or error and error_is ("deadline",
//            "cancelled" or empty), end
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/commands/commands.h"

namespace ravlin::commands {

struct FetchRequest {
  HTTPRequest HTTP{};
  size_t MaxBody = kMaxReplyBytes;
  std::chrono::milliseconds Timeout = kDefaultTimeout;
  std::string CAFile{};  // empty: the system's roots
};

std::string EncodeFetchRequest(const FetchRequest& req);
Result<FetchRequest> DecodeFetchRequest(std::string_view frame);

// The reply frame of an exchange: the response, or the error that kept it from arriving (its
// text as is; ErrDeadline and ErrCancelled causes are carried as such).
std::string EncodeFetchReply(const Result<HTTPResponse>& reply);
// Reads the reply frame from the program's whole output into `reply`: anything before the frame's
// header line (a diagnostic the program or a library printed) is skipped. The error when the
// frame is missing or malformed (`reply` is then untouched).
Error DecodeFetchReply(std::string_view output, Result<HTTPResponse>& reply);

}  // namespace ravlin::commands
