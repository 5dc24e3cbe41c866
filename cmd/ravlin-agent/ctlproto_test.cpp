/*
 * Tests the control codec with exact lines and round trips. The request-side tests decode every
 * member, refuse malformed and wrong-version requests with a set code and text, and check that
 * encoded requests decode back to equal values. The response tests cover encoding and decoding of
 * success, failure and progress lines, and the refusal of malformed answers. The expected strings
 * list members in key order, which pins the order in which the JSON writer emits object members.
 */
#include "cmd/ravlin-agent/ctlproto.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/quote.h"

namespace ravlin::ctl {
namespace {

TEST(CtlProtoTest, DecodeRequestReadsEveryMember) {
  auto r = DecodeRequest(
      R"({"v":1,"op":"block","target":"198.51.100.23","ttl_seconds":3600,"permanent":false,)"
      R"("reason":"scanner \u00e9"})");
  ASSERT_TRUE(r.has_value()) << r.error().Text;
  EXPECT_EQ(r->Version, 1);
  EXPECT_EQ(r->Op, "block");
  EXPECT_EQ(r->Target, "198.51.100.23");
  EXPECT_EQ(r->TTLSeconds, 3600);
  EXPECT_FALSE(r->Permanent);
  EXPECT_EQ(r->Reason, "scanner \xc3\xa9");

  r = DecodeRequest(R"({"v":1,"op":"quarantine","target":"/home/a/x.php","finding":"backdoor-x"})");
  ASSERT_TRUE(r.has_value()) << r.error().Text;
  EXPECT_EQ(r->Finding, "backdoor-x");
  // Only the members the request carries are written, in key order, with "v" last because it sorts
  // after "target".
  EXPECT_EQ(EncodeRequest(*r),
            R"({"finding":"backdoor-x","op":"quarantine","target":"/home/a/x.php","v":1})"
            "\n");

  // Null members count as absent; the operation is not judged here.
  r = DecodeRequest(R"({"op":"reboot","v":1,"target":null,"ttl_seconds":null,"reason":null})");
  ASSERT_TRUE(r.has_value()) << r.error().Text;
  EXPECT_EQ(r->Op, "reboot");
  EXPECT_EQ(r->Target, "");
  EXPECT_FALSE(r->TTLSeconds.has_value());
  EXPECT_FALSE(r->Reason.has_value());
}

TEST(CtlProtoTest, DecodeRequestRefusesWhatIsNotAVersionOneRequest) {
  struct Case {
    std::string line;
    std::string_view code;
    // An empty text means only the code is compared, because the parser's wording is not fixed by
    // this codec.
    std::string text;  // "" when only the code is checked
  };
  // The cases run in the decoder's checking order: parse and object type, then "v", its version,
  // "op" and each member's type. The bare "v":0 case shows that versions below 1 are also
  // unsupported_version.
  const Case cases[] = {
      {"", kCodeBadRequest, ""},
      {"hold alice", kCodeBadRequest, ""},
      {R"({"v":1,"op":"status")", kCodeBadRequest, ""},  // half an object
      {"[1,2]", kCodeBadRequest, "control: request is not a JSON object"},
      {R"("status")", kCodeBadRequest, "control: request is not a JSON object"},
      {R"({"op":"status"})", kCodeBadRequest, "control: request without an integer \"v\""},
      {R"({"v":"1","op":"status"})", kCodeBadRequest, "control: request without an integer \"v\""},
      {R"({"v":1.5,"op":"status"})", kCodeBadRequest, "control: request without an integer \"v\""},
      {R"({"v":2,"op":"status"})", kCodeVersion,
       "control: protocol version 2 not supported; this agent speaks version 1"},
      {R"({"v":0,"op":"status"})", kCodeVersion, ""},
      {R"({"v":1})", kCodeBadRequest, "control: request without a string \"op\""},
      {R"({"v":1,"op":7})", kCodeBadRequest, "control: request without a string \"op\""},
      {R"({"v":1,"op":"hold","target":["alice"]})", kCodeBadRequest,
       "control: \"target\" must be a string"},
      {R"({"v":1,"op":"hold","ttl_seconds":"1h"})", kCodeBadRequest,
       "control: \"ttl_seconds\" must be an integer"},
      {R"({"v":1,"op":"hold","ttl_seconds":1e3})", kCodeBadRequest,
       "control: \"ttl_seconds\" must be an integer"},
      {R"({"v":1,"op":"hold","ttl_seconds":99999999999999999999})", kCodeBadRequest,
       "control: \"ttl_seconds\" must be an integer"},
      {R"({"v":1,"op":"block","permanent":"true"})", kCodeBadRequest,
       "control: \"permanent\" must be a boolean"},
      {R"({"v":1,"op":"hold","reason":{"a":1}})", kCodeBadRequest,
       "control: \"reason\" must be a string"},
      {R"({"v":1,"op":"quarantine","finding":7})", kCodeBadRequest,
       "control: \"finding\" must be a string"},
      {R"({"v":1,"op":"hold","ttl":60})", kCodeBadRequest,
       "control: unknown request member \"ttl\""},
      {R"({"v":1,"op":"status","x\n":1})", kCodeBadRequest,
       "control: unknown request member \"x\\n\""},
      {std::string(600, '[') + std::string(600, ']'), kCodeBadRequest, ""},
  };
  for (const Case& c : cases) {
    // The trace is cut to 80 characters so the 1200-byte nesting case does not flood the failure
    // output.
    SCOPED_TRACE(Quote(c.line.substr(0, 80)));
    auto r = DecodeRequest(c.line);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Code, c.code);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Text, c.text);
    }
    // Every refusal, including the parser's, must start with "control: ", which the agent's
    // messages share.
    EXPECT_TRUE(r.error().Text.starts_with("control: ")) << r.error().Text;
  }
}

TEST(CtlProtoTest, EncodedRequestsDecodeToThemselves) {
  // Version is left at its default of kVersion, so each line passes the decoder's version check.
  const Request requests[] = {
      {.Op = "status"},
      {.Op = "hold", .Target = "alice", .TTLSeconds = 7200, .Reason = "complaint \"x\"\n"},
      {.Op = "block", .Target = "2001:db8::1", .Permanent = true},
      {.Op = "shield-disable", .Target = "shop1", .Reason = ""},
  };
  for (const Request& want : requests) {
    const std::string line = EncodeRequest(want);
    SCOPED_TRACE(line);
    ASSERT_TRUE(line.ends_with('\n'));
    // Reason holds a quote and a line feed, and the encoded line must still contain only its final
    // line feed.
    ASSERT_EQ(line.find('\n'), line.size() - 1);  // one line whatever the texts hold
    // The decoder takes a line without its terminator, so the trailing line feed is stripped
    // first.
    auto got = DecodeRequest(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(got.has_value()) << got.error().Text;
    EXPECT_EQ(got->Op, want.Op);
    EXPECT_EQ(got->Target, want.Target);
    EXPECT_EQ(got->TTLSeconds, want.TTLSeconds);
    EXPECT_EQ(got->Permanent, want.Permanent);
    EXPECT_EQ(got->Reason, want.Reason);
  }
  // The smallest request has only "op" and "v".
  EXPECT_EQ(EncodeRequest({.Op = "list"}), "{\"op\":\"list\",\"v\":1}\n");
}

TEST(CtlProtoTest, ResponseLines) {
  // EncodeSuccess merges the body's members with "ok" and "v" and sorts them, so "result" lands
  // between them.
  EXPECT_EQ(EncodeSuccess({{"result", "held"}}), "{\"ok\":true,\"result\":\"held\",\"v\":1}\n");
  EXPECT_EQ(EncodeFailure(kCodeInvalidTarget, "executor: invalid account target"),
            "{\"code\":\"invalid_target\",\"error\":\"executor: invalid account target\","
            "\"ok\":false,\"v\":1}\n");
  EXPECT_EQ(EncodeProgress("1200 files"), "{\"progress\":\"1200 files\",\"v\":1}\n");

  Result<Response> ok = DecodeResponse(R"({"ok":true,"result":"held","v":1})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->Final);
  EXPECT_TRUE(ok->OK);
  EXPECT_EQ(ok->Body["result"], "held");
  Result<Response> bad =
      DecodeResponse(R"({"code":"failed","error":"csf failed","ok":false,"v":1})");
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(bad->OK);
  EXPECT_EQ(bad->Code, "failed");
  EXPECT_EQ(bad->Error, "csf failed");
  // A line with "progress" and no "ok" is a non-final progress line.
  Result<Response> progress = DecodeResponse(R"({"progress":"1200 files","v":1})");
  ASSERT_TRUE(progress.has_value());
  EXPECT_FALSE(progress->Final);
  EXPECT_EQ(progress->Progress, "1200 files");

  struct Case {
    const char* line;
    const char* err;
  };
  // "{" has an empty expected text because its message comes from the parser. The other cases pin
  // the decoder's own messages, in checking order.
  const Case refused[] = {
      {"{", ""},
      {"[]", "ravlinctl: the agent's answer is not a JSON object"},
      {R"({"ok":true})",
       "ravlinctl: the agent answered in protocol version (none); this "
       "ravlinctl speaks version 1"},
      {R"({"ok":true,"v":2})",
       "ravlinctl: the agent answered in protocol version 2; this "
       "ravlinctl speaks version 1"},
      {R"({"v":1})", "ravlinctl: the agent's answer has neither \"ok\" nor \"progress\""},
      {R"({"v":1,"ok":"yes"})",
       "ravlinctl: the agent's answer has neither \"ok\" nor \"progress\""},
      {R"({"v":1,"ok":false,"error":"x"})",
       "ravlinctl: the agent's failure answer has no \"code\""},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.line);
    Result<Response> r = DecodeResponse(c.line);
    ASSERT_FALSE(r.has_value());
    // A non-empty expected error is compared exactly; an empty one checks only that decoding
    // failed.
    if (*c.err != 0) {
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

}  // namespace
}  // namespace ravlin::ctl
