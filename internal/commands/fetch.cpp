#include "internal/commands/fetch.h"

#include <charconv>
#include <utility>
#include <vector>

#include "internal/base/process.h"

namespace ravlin::commands {

namespace {

constexpr std::string_view kRequestHeader = "ravlin-fetch-request 1\n";
constexpr std::string_view kReplyHeader = "ravlin-fetch-reply 1\n";

void field(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out += ' ';
  out += std::to_string(value.size());
  out += '\n';
  out.append(value);
  out += '\n';
}

// Reads the fields after a frame's header line, up to and including "end".
class FieldReader {
 public:
  explicit FieldReader(std::string_view rest) : rest_(rest) {}

  // The next field; false with an error at a malformed one.
  bool Next(std::string_view& name, std::string_view& value, Error& err) {
    const size_t nl = rest_.find('\n');
    const size_t sp = rest_.substr(0, nl).find(' ');
    if (nl == std::string_view::npos || sp == std::string_view::npos) {
      err = Error("truncated frame");
      return false;
    }
    name = rest_.substr(0, sp);
    const std::string_view len = rest_.substr(sp + 1, nl - sp - 1);
    size_t n = 0;
    const auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
    if (ec != std::errc() || end != len.data() + len.size() || len.empty()) {
      err = Error("bad length of field " + std::string(name));
      return false;
    }
    rest_.remove_prefix(nl + 1);
    if (n >= rest_.size() || rest_[n] != '\n') {
      err = Error("truncated field " + std::string(name));
      return false;
    }
    value = rest_.substr(0, n);
    rest_.remove_prefix(n + 1);
    return true;
  }

 private:
  std::string_view rest_;
};

template <class T>
bool number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

std::string EncodeFetchRequest(const FetchRequest& req) {
  std::string out(kRequestHeader);
  field(out, "url", req.HTTP.URL);
  for (const auto& [name, value] : req.HTTP.Headers) field(out, "header", name + ":" + value);
  field(out, "body", req.HTTP.Body);
  field(out, "max_body", std::to_string(req.MaxBody));
  field(out, "timeout_ms", std::to_string(req.Timeout.count()));
  if (!req.CAFile.empty()) field(out, "ca_file", req.CAFile);
  field(out, "end", "");
  return out;
}

Result<FetchRequest> DecodeFetchRequest(std::string_view frame) {
  const std::string where = "fetch: bad request: ";
  if (!frame.starts_with(kRequestHeader)) return Fail(Error(where + "no request header"));
  FieldReader r(frame.substr(kRequestHeader.size()));
  FetchRequest req;
  bool sawURL = false, sawBody = false;
  std::string_view name, value;
  Error err;
  while (r.Next(name, value, err)) {
    if (name == "end") {
      if (!sawURL || !sawBody) return Fail(Error(where + "url or body missing"));
      return req;
    }
    if (name == "url") {
      req.HTTP.URL = value;
      sawURL = true;
    } else if (name == "header") {
      const size_t colon = value.find(':');
      if (colon == std::string_view::npos) return Fail(Error(where + "header without a colon"));
      req.HTTP.Headers.emplace_back(value.substr(0, colon), value.substr(colon + 1));
    } else if (name == "body") {
      req.HTTP.Body = value;
      sawBody = true;
    } else if (name == "max_body") {
      if (!number(value, req.MaxBody)) return Fail(Error(where + "bad max_body"));
    } else if (name == "timeout_ms") {
      long long ms = 0;
      if (!number(value, ms) || ms <= 0) return Fail(Error(where + "bad timeout_ms"));
      req.Timeout = std::chrono::milliseconds(ms);
    } else if (name == "ca_file") {
      req.CAFile = value;
    } else {
      return Fail(Error(where + "unknown field " + std::string(name)));
    }
  }
  return Fail(Error(where + err.Text()));
}

std::string EncodeFetchReply(const Result<HTTPResponse>& reply) {
  std::string out(kReplyHeader);
  if (reply) {
    field(out, "status", std::to_string(reply->Status));
    field(out, "body", reply->Body);
  } else {
    const Error& e = reply.error();
    field(out, "error", e.Text());
    field(out, "error_is", e.Is(ErrDeadline) ? "deadline" : e.Is(ErrCancelled) ? "cancelled" : "");
  }
  field(out, "end", "");
  return out;
}

Error DecodeFetchReply(std::string_view output, Result<HTTPResponse>& reply) {
  const size_t at = output.find(kReplyHeader);
  if (at == std::string_view::npos) return Error("no reply");
  FieldReader r(output.substr(at + kReplyHeader.size()));
  HTTPResponse resp;
  bool sawStatus = false, sawError = false;
  std::string errText, errIs;
  std::string_view name, value;
  Error err;
  while (r.Next(name, value, err)) {
    if (name == "end") {
      if (sawError) {
        if (errIs == "deadline") {
          reply = Fail(Error::Wrap(errText, ErrDeadline));
        } else if (errIs == "cancelled") {
          reply = Fail(Error::Wrap(errText, ErrCancelled));
        } else {
          reply = Fail(Error(errText));
        }
        return Error();
      }
      if (!sawStatus) return Error("reply without a status");
      reply = std::move(resp);
      return Error();
    }
    if (name == "status") {
      if (!number(value, resp.Status)) return Error("bad status");
      sawStatus = true;
    } else if (name == "body") {
      resp.Body = value;
    } else if (name == "error") {
      errText = value;
      sawError = true;
    } else if (name == "error_is") {
      errIs = value;
    } else {
      return Error("unknown field " + std::string(name));
    }
  }
  return err;
}

namespace {

class FetchClient : public HTTPClient {
 public:
  explicit FetchClient(FetchOptions opt) : opt_(std::move(opt)) {}

  Result<HTTPResponse> Post(std::stop_token stop, const HTTPRequest& req,
                            size_t maxBody) override {
    const std::string where = "commands: post \"" + RedactURL(req.URL) + "\": ";
    const FetchRequest fr{.HTTP = req, .MaxBody = maxBody, .Timeout = opt_.Timeout,
                          .CAFile = opt_.CAFile};
    std::vector<std::string> args;
    if (!opt_.User.empty()) args = {"-user", opt_.User};
    // The program keeps its own time limit; this one only catches a program that hangs.
    RunResult run = RunProgram(stop, opt_.Program, args,
                               {.Timeout = opt_.Timeout + kFetchGrace,
                                .MaxOutput = maxBody + (64 << 10),
                                .Input = EncodeFetchRequest(fr)});
    if (run.Cancelled) return Fail(Error::Wrap(where + ErrCancelled.Text(), ErrCancelled));
    if (run.TimedOut) return Fail(Error::Wrap(where + run.Err.Text(), ErrDeadline));
    // The reply of a program that ran to its end, errors of the exchange included, is passed on
    // as the in-process client would have returned it.
    Result<HTTPResponse> reply;
    const Error frame = DecodeFetchReply(run.Output, reply);
    if (frame.Ok() && run.Err.Ok()) return reply;
    if (!run.Err.Ok()) return Fail(Error(where + run.Err.Text()));
    return Fail(Error(where + opt_.Program + ": " + frame.Text()));
  }

 private:
  const FetchOptions opt_;
};

}  // namespace

std::shared_ptr<HTTPClient> NewFetchClient(FetchOptions opt) {
  return std::make_shared<FetchClient>(std::move(opt));
}

}  // namespace ravlin::commands
