/*
 * Encodes and decodes the control protocol's one-line JSON messages. DecodeRequest turns a request
 * line into a Request, or into a Refusal that carries the failure code. EncodeRequest writes a
 * Request back as one line, and the three response encoders build the success, failure and
 * progress lines that DecodeResponse reads. Every encoder ends in encodeLine, which adds the line
 * feed; both decoders take a line without it. Each decoder checks "v" against kVersion before
 * reading any operation member.
 */
#include "cmd/ravlin-agent/ctlproto.h"

#include <algorithm>
#include <array>

#include "internal/base/quote.h"

namespace ravlin::ctl {

namespace {

// Refusal keeps Code as a string_view, so every caller passes one of the kCode constants, which
// outlive any Refusal that holds them.
std::unexpected<Refusal> refuse(std::string_view code, std::string text) {
  return std::unexpected(Refusal{code, std::move(text)});
}

// JSON escapes control characters inside strings, so a text holding a line feed still encodes to a
// single line. The only raw line feed is the terminator added below.
std::string encodeLine(const Json& obj) {
  std::string out;
  // Every value here is text, an integer or a boolean, which always has a JSON form.
  (void)AppendJSON(out, obj);
  out += '\n';
  return out;
}

}  // namespace

std::expected<Request, Refusal> DecodeRequest(std::string_view line) {
  // Any parse failure, including truncated text or an empty line, becomes bad_request with the
  // parser's own message.
  Result<Json> doc = ParseJSON(line, "control: request is not JSON");
  if (!doc) return refuse(kCodeBadRequest, doc.error().Text());
  if (!doc->is_object()) return refuse(kCodeBadRequest, "control: request is not a JSON object");

  Request r;
  const auto v = doc->find("v");
  std::optional<int64_t> version;
  // JSONInt64 yields nothing for strings and fractions, so "1" and 1.5 both end up in the same
  // "without an integer" refusal as a missing "v".
  if (v != doc->end()) version = JSONInt64(*v);
  if (!version) return refuse(kCodeBadRequest, "control: request without an integer \"v\"");
  // The version is judged before unknown members, so a request from a newer client that uses new
  // members is told unsupported_version rather than bad_request.
  if (*version != kVersion) {
    return refuse(kCodeVersion, "control: protocol version " + std::to_string(*version) +
                                    " not supported; this agent speaks version " +
                                    std::to_string(kVersion));
  }
  r.Version = *version;

  // This list must name every member read below. A member added here but not read would be
  // accepted and silently dropped.
  static constexpr std::array<std::string_view, 7> kKeys = {
      "v", "op", "target", "ttl_seconds", "permanent", "reason", "finding"};
  // The first key not in kKeys refuses the whole request. Quote escapes it, so a key such as "x\n"
  // shows as "x\\n" in the text.
  for (const auto& [key, value] : doc->items()) {
    if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) {
      return refuse(kCodeBadRequest, "control: unknown request member " + Quote(key));
    }
  }
  const auto op = doc->find("op");
  if (op == doc->end() || !op->is_string()) {
    return refuse(kCodeBadRequest, "control: request without a string \"op\"");
  }
  r.Op = op->get<std::string>();
  // A null or absent "target" leaves Target as "". Only a present value that is not a string
  // fails.
  if (!ReadJSONString(*doc, "target", r.Target)) {
    return refuse(kCodeBadRequest, "control: \"target\" must be a string");
  }
  // A null is treated like an absent member. JSONInt64 also refuses 1e3 and integers beyond int64,
  // so both get the same refusal.
  if (const auto ttl = doc->find("ttl_seconds"); ttl != doc->end() && !ttl->is_null()) {
    r.TTLSeconds = JSONInt64(*ttl);
    if (!r.TTLSeconds)
      return refuse(kCodeBadRequest, "control: \"ttl_seconds\" must be an integer");
  }
  // Absent, null and false all leave Permanent false, so the decoded request cannot tell them
  // apart.
  if (const auto perm = doc->find("permanent"); perm != doc->end() && !perm->is_null()) {
    if (!perm->is_boolean())
      return refuse(kCodeBadRequest, "control: \"permanent\" must be a boolean");
    r.Permanent = perm->get<bool>();
  }
  if (const auto reason = doc->find("reason"); reason != doc->end() && !reason->is_null()) {
    if (!reason->is_string())
      return refuse(kCodeBadRequest, "control: \"reason\" must be a string");
    r.Reason = reason->get<std::string>();
  }
  if (const auto finding = doc->find("finding"); finding != doc->end() && !finding->is_null()) {
    if (!finding->is_string())
      return refuse(kCodeBadRequest, "control: \"finding\" must be a string");
    r.Finding = finding->get<std::string>();
  }
  return r;
}

// Members at their defaults are omitted: an empty Target, unset optionals and a false Permanent. A
// present but empty Reason is still written, so it round-trips as an empty string rather than as
// absent. "v" comes from r.Version, not kVersion.
std::string EncodeRequest(const Request& r) {
  Json obj = {{"v", r.Version}, {"op", r.Op}};
  if (!r.Target.empty()) obj["target"] = r.Target;
  if (r.TTLSeconds) obj["ttl_seconds"] = *r.TTLSeconds;
  if (r.Permanent) obj["permanent"] = true;
  if (r.Reason) obj["reason"] = *r.Reason;
  if (r.Finding) obj["finding"] = *r.Finding;
  return encodeLine(obj);
}

// A body that is not an object is replaced by an empty one and its content is lost. "v" and "ok"
// overwrite any members of the same name in body.
std::string EncodeSuccess(Json body) {
  if (!body.is_object()) body = Json::object();
  body["v"] = kVersion;
  body["ok"] = true;
  return encodeLine(body);
}

std::string EncodeFailure(std::string_view code, std::string_view text) {
  return encodeLine(
      {{"v", kVersion}, {"ok", false}, {"code", std::string(code)}, {"error", std::string(text)}});
}

std::string EncodeProgress(std::string_view text) {
  return encodeLine({{"v", kVersion}, {"progress", std::string(text)}});
}

// Unlike DecodeRequest, the version is judged after the object check, and a missing or non-integer
// "v" is reported as "(none)".
Result<Response> DecodeResponse(std::string_view line) {
  Result<Json> doc = ParseJSON(line, "ravlinctl: the agent's answer is not JSON");
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Error("ravlinctl: the agent's answer is not a JSON object"));
  const auto v = doc->find("v");
  // A std::nullopt compares unequal to kVersion, so a missing "v" takes the same failure path as a
  // wrong one.
  const std::optional<int64_t> version = v == doc->end() ? std::nullopt : JSONInt64(*v);
  if (version != kVersion) {
    return Fail(Error("ravlinctl: the agent answered in protocol version " +
                      (version ? std::to_string(*version) : std::string("(none)")) +
                      "; this ravlinctl speaks version " + std::to_string(kVersion)));
  }
  Response r;
  const auto ok = doc->find("ok");
  const auto progress = doc->find("progress");
  // A boolean "ok" makes the line final even if "progress" is also present. A non-boolean "ok"
  // such as "yes" falls through to the progress test.
  if (ok != doc->end() && ok->is_boolean()) {
    r.Final = true;
    r.OK = ok->get<bool>();
    if (!r.OK) {
      // A failure line must carry a non-empty string "code". A non-string "error" is reported
      // under the same "no \"code\"" text.
      if (!ReadJSONString(*doc, "code", r.Code) || r.Code.empty() ||
          !ReadJSONString(*doc, "error", r.Error)) {
        return Fail(Error("ravlinctl: the agent's failure answer has no \"code\""));
      }
    }
  } else if (progress != doc->end() && progress->is_string()) {
    r.Progress = progress->get<std::string>();
  } else {
    return Fail(Error("ravlinctl: the agent's answer has neither \"ok\" nor \"progress\""));
  }
  // Body keeps the whole object, including "v" and "ok", so callers read operation-specific
  // members from it.
  r.Body = std::move(*doc);
  return r;
}

}  // namespace ravlin::ctl
