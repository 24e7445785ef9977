/*
 * Checks the parts of backend reporting that need no network: the error texts, the JSON bodies,
 * the reading of an answer, and the joining and parsing of URLs. Bodies and texts are compared as
 * whole strings, so a changed word, key order or blank makes a test fail. Most tests are tables; a
 * new rule is best added as a row.
 */
#include "core/runtime/backend_report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/runtime/https_request.hpp"

namespace tarnix::core {
namespace {

// The signature is the one field that varies, as it is optional and its absence shows in the JSON.
// The negative uid checks that the sign is kept.
ReportContext context(std::optional<std::string> app_sign) {
  return ReportContext{
      .host = "https://api.test",
      .device = {.did = "d-1",
                 .host = "desk",
                 .version = "12",
                 .app_version = "1.2.3",
                 .app_sign = std::move(app_sign),
                 .platform = "linux"},
      .uid = -7,
  };
}

// The texts are matched letter by letter, odd spellings included. Status and Data share the prefix
// "response status:", so only the detail tells them apart: "404 Not Found" against "-3".
TEST(ReportErrorTest, TextsAreTheBackendsContract) {
  struct Case {
    ReportError error;
    std::string_view text;
  } cases[] = {
      {{ReportFailure::UsedBelowBase}, "some thing wrong"},
      {{ReportFailure::ClockBeforeEpoch}, "err timer"},
      {{ReportFailure::Serialize}, "json serialize err"},
      {{ReportFailure::Encrypt}, "ecode"},
      {{ReportFailure::Client}, "request"},
      {{ReportFailure::Network, "connect: Connection refused"},
       "network,e:connect: Connection refused"},
      {{ReportFailure::Status, "404 Not Found"}, "response status:404 Not Found"},
      {{ReportFailure::Body}, "get date"},
      {{ReportFailure::Decrypt}, "decode"},
      {{ReportFailure::Deserialize}, "json deserialize err"},
      {{ReportFailure::Data, "-3"}, "response status:-3"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.error.text(), c.text);
}

TEST(ReportBodyTest, KeysInOrderWithoutBlanks) {
  // A missing signature is written as null; the key is not left out.
  EXPECT_EQ(flow_report_body(context(std::nullopt), 500, 42).value(),
            R"({"uid":-7,"flow":500,"line":42,"device_info":{"did":"d-1","host":"desk",)"
            R"("version":"12","app_version":"1.2.3","app_sign":null,"platform":"linux"}})");
  // The expected text is a raw string, so \n in it is a backslash and a letter, while the argument
  // holds a real line break. The same goes for the quotes and the backslash.
  EXPECT_EQ(trace_report_body(context("sig"), -1, "network,e:a \"b\"\n\\").value(),
            R"({"uid":-7,"type":-1,"data":"network,e:a \"b\"\n\\","device_info":{"did":"d-1",)"
            R"("host":"desk","version":"12","app_version":"1.2.3","app_sign":"sig",)"
            R"("platform":"linux"}})");
}

TEST(ReportBodyTest, TextThatIsNotUtf8CannotBeWritten) {
  // The byte 0xff cannot occur in UTF-8. The body is refused as a whole; the byte is neither
  // replaced nor dropped.
  auto body = trace_report_body(context(std::nullopt), 1, "bad \xff byte");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), ReportError{ReportFailure::Serialize});
}

TEST(ReportAnswerTest, OnlyAnIntegerCodeIsRequired) {
  using Kind = base::json::Value::Kind;
  // 4294967297 is 2^32 + 1, so its low 32 bits give 1. 9223372036854775807 is 2^63 - 1, whose low
  // 32 bits are all set and give -1; one more no longer fits 64 signed bits and is refused. Blanks
  // around the object are accepted, but a repeated code or text after the object is not. Missing
  // data reads as null.
  struct Case {
    std::string_view text;
    std::optional<std::int32_t> code;  // nothing: json deserialize err
    Kind data = Kind::null;
  } cases[] = {
      {R"({"code":200,"msg":"x","data":{"uid":1}})", 200, Kind::object},
      {R"({"data":"Terminal","code":-5})", -5, Kind::string},
      {R"({"code":0})", 0, Kind::null},
      {R"( {"code":4294967297,"msg":null} )", 1, Kind::null},  // held as its low 32 bits
      {R"({"code":9223372036854775807})", -1, Kind::null},
      {R"({"code":9223372036854775808})", std::nullopt},
      {R"({"code":1.5,"data":"x"})", std::nullopt},
      {R"({"code":"200","data":"x"})", std::nullopt},
      {R"({"msg":"no code"})", std::nullopt},
      {R"({"code":1,"code":1})", std::nullopt},
      {R"([200])", std::nullopt},
      {R"(200)", std::nullopt},
      {R"({"code":1} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto answer = read_report_answer(c.text);
    if (!c.code) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), ReportError{ReportFailure::Deserialize});
      continue;
    }
    // ASSERT and not EXPECT, as the lines below dereference the answer. It ends the whole test, so
    // later rows are not tried.
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->code, *c.code);
    EXPECT_EQ(answer->data.kind, c.data);
  }
}

// All trailing slashes go but a base path stays; the slash between the two parts comes from the
// path.
TEST(ReportUrlTest, TrailingSlashesOfTheHostGo) {
  EXPECT_EQ(report_url("https://api.test///", "/p"), "https://api.test/p");
  EXPECT_EQ(report_url("https://api.test/base/", "/p"), "https://api.test/base/p");
  EXPECT_EQ(report_url("https://api.test", "/p"), "https://api.test/p");
}

// Both begin with a slash, which report_url needs because it strips those of the host.
TEST(ReportUrlTest, PathsUnscrambleToTheirPlainTexts) {
  EXPECT_EQ(flow_report_path(), "/api/client/flow/up");
  EXPECT_EQ(trace_report_path(), "/api/client/log");
}

TEST(HttpsUrlTest, OnlyHttpsUrlsAreAccepted) {
  // Without a port, 443 is used and the host header names none; a given port appears in both. The
  // query stays in the target and the fragment is cut off. An IPv6 address loses its brackets as
  // host but keeps them in the header. Refused are user names, an empty host, port 0, ports above
  // 65535, and a port with letters.
  struct Case {
    std::string_view url;
    std::string_view host;  // empty: refused
    std::uint16_t port = 0;
    std::string_view target;
    std::string_view host_header;
  } cases[] = {
      {"https://api.test/api/x", "api.test", 443, "/api/x", "api.test"},
      {"HTTPS://api.test:8443/b/api/x?q=1#frag", "api.test", 8443, "/b/api/x?q=1", "api.test:8443"},
      {"https://127.0.0.1:9/p", "127.0.0.1", 9, "/p", "127.0.0.1:9"},
      {"https://[::1]:9/p", "::1", 9, "/p", "[::1]:9"},
      {"https://[::1]/p", "::1", 443, "/p", "[::1]"},
      {"https://api.test", "api.test", 443, "/", "api.test"},
      {"http://api.test/p", ""},
      {"ftp://api.test/p", ""},
      {"api.test/p", ""},
      {"https://user:pw@api.test/p", ""},
      {"https:///p", ""},
      {"https://api.test:0/p", ""},
      {"https://api.test:65536/p", ""},
      {"https://api.test:8x/p", ""},
      {"https://[::1/p", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = parse_https_url(c.url);
    if (c.host.empty()) {
      EXPECT_FALSE(url);
      continue;
    }
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->host_header, c.host_header);
  }
  // The table checks that a URL is refused; this checks that the message gives the reason.
  auto plain = parse_https_url("http://api.test/p");
  ASSERT_FALSE(plain);
  EXPECT_THAT(plain.error(), testing::HasSubstr("only https"));
}

}  // namespace
}  // namespace tarnix::core
