/*
 * Exercises the API client over real TLS connections to a local BackendPeer. A test tells the peer
 * how to behave through its control calls, runs one request to the end with post, then compares
 * the outcome and, where it matters, the requests the peer recorded. Certificate pins and the
 * client identity are shared by the whole process, so tests that set them must put them back.
 */
#include "ui/api/api_client.hpp"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSslConfiguration>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <variant>

#include "backend_peer.hpp"
#include "reply_watch.hpp"
#include "test_support/loopback.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/test_pki.hpp"
#include "ui/api/backend_roots.hpp"
#include "ui/api/client_identity.hpp"
#include "ui/api/host_failover.hpp"
#include "ui/api/payload_cipher.hpp"
#include "ui/app/app_globals.hpp"

namespace tarnix::ui {
namespace {

using test::BackendPeer;
using test::run;

// Peer settings are tied to a path, so the control calls and post have to use this same one.
constexpr const char* kPath = "/api_v2/user_info";

// Hands "data" back as it came (null when absent); an object with "fail"
// makes it fail, a format error when the value is "format".
RecordResult<nlohmann::json> readProbe(const nlohmann::json* data) {
  if (data == nullptr) return nlohmann::json("absent");
  // The first field of RecordError is true just for "format". The decode table relies on that:
  // {"fail": "format"} ends as formatErr and {"fail": "type"} as unknownErr.
  if (data->is_object() && data->contains("fail"))
    return std::unexpected(RecordError{data->at("fail") == "format", "probe refused"});
  return *data;
}

// Runs one POST to completion with readProbe as the reader. The temporary ApiClient lives until
// the end of the full expression, and so until run has returned.
ApiOutcome<nlohmann::json> post(const std::string& baseUrl, nlohmann::ordered_json body = {},
                                RequestOptions options = {}) {
  // The default argument is a JSON null, which would be sent as the text null; an empty object is
  // sent in its place.
  if (body.is_null()) body = nlohmann::ordered_json::object();
  return run(apiPost(ApiClient(baseUrl), kPath, std::move(body), &readProbe, std::move(options)));
}

class ApiClientTest : public ::testing::Test {
 protected:
  // The pins live in AppGlobals and outlast a test. Clearing them before and after keeps one
  // test's pins from deciding another's connections.
  void SetUp() override { AppGlobals::get().pinnedFingerprints.clear(); }
  void TearDown() override { AppGlobals::get().pinnedFingerprints.clear(); }
};

// What the backend is told to do, and what the call must yield: either a
// failure or {code, msg, data}.
struct DecodeCase {
  const char* name;
  const char* control;  // "/answer" or "/fault"
  nlohmann::json setting;
  // The alternative held here picks the branch in the loop: a BException expects a failed call, an
  // ApiResult a successful one.
  std::variant<BException, ApiResult<nlohmann::json>> expected;
};

TEST_F(ApiClientTest, DecodesAnswersAndFailures) {
  BackendPeer backend;
  // Passing {} for data gives an empty optional, which means no data at all and differs from a
  // JSON null.
  const auto result = [](std::int64_t code, std::optional<std::string> msg,
                         std::optional<nlohmann::json> data) {
    return ApiResult<nlohmann::json>{code, std::move(msg), std::move(data)};
  };
  // The table fixes several rules. Status 201 and 204 give serverInnerErr, while 302 and 500 give
  // netErr. With code 0 or 999 the message becomes "success", even if the peer sent "ok"; 1006 and
  // 1001 keep their own. Code 999 has no data, so readProbe gets a null pointer and returns
  // "absent". For 1006 the data would make readProbe fail, so the expected success proves that the
  // reader is not called.
  const DecodeCase cases[] = {
      {"status 201", "/fault", {{"status", 201}}, BException::serverInnerErr},
      {"status 204 without a body", "/fault", {{"status", 204}}, BException::serverInnerErr},
      {"status 500", "/fault", {{"status", 500}}, BException::netErr},
      {"status 200 without a body",
       "/answer",
       {{"body", ""}, {"content_type", "text/plain"}},
       BException::unknownErr},
      {"status 302", "/fault", {{"status", 302}}, BException::netErr},
      {"code 0 with data",
       "/answer",
       {{"code", 0}, {"msg", "ok"}, {"data", {{"k", 1}}}},
       result(0, "success", nlohmann::json{{"k", 1}})},
      {"code 1006", "/answer", {{"code", 1006}, {"msg", "wrong"}}, result(1006, "wrong", {})},
      {"code 1006 with data ignored",
       "/answer",
       {{"code", 1006}, {"msg", "wrong"}, {"data", {{"fail", "x"}}}},
       result(1006, "wrong", {})},
      {"code 999 calls the reader", "/answer", {{"code", 999}}, result(999, "success", "absent")},
      {"code as text", "/answer", {{"code", "0"}, {"msg", "ok"}}, BException::unknownErr},
      {"code with a fraction", "/answer", {{"code", 0.5}}, BException::unknownErr},
      {"code missing", "/answer", {{"msg", "ok"}, {"data", 1}}, BException::unknownErr},
      {"envelope not an object", "/answer", {{"envelope", {1, 2}}}, BException::unknownErr},
      {"reader format error",
       "/answer",
       {{"code", 0}, {"data", {{"fail", "format"}}}},
       BException::formatErr},
      {"reader other error",
       "/answer",
       {{"code", 0}, {"data", {{"fail", "type"}}}},
       BException::unknownErr},
      {"plain JSON answer",
       "/answer",
       {{"body", R"({"code":0,"msg":"ok","data":{"k":2}})"}, {"content_type", "application/json"}},
       result(0, "success", nlohmann::json{{"k", 2}})},
      {"plain answer of a +json type",
       "/answer",
       {{"body", R"({"code":1001,"msg":"m"})"},
        {"content_type", "application/problem+json; charset=utf-8"}},
       result(1001, "m", {})},
      {"text that is not the cipher", "/fault", {{"malformed", "base64"}}, BException::netErr},
      {"cipher text with bad padding", "/fault", {{"malformed", "padding"}}, BException::netErr},
      {"cipher text of non-JSON", "/fault", {{"malformed", "json"}}, BException::netErr},
      {"plain non-JSON answer",
       "/answer",
       {{"body", "not json"}, {"content_type", "application/json"}},
       BException::netErr},
      {"connection closed without an answer", "/fault", {{"down", true}}, BException::netErr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One peer serves all the cases, so each starts from a reset and does not inherit the previous
    // answer or fault.
    backend.control("/reset", nlohmann::json::object());
    // The case is const; the path is added to a copy.
    auto setting = c.setting;
    setting["path"] = kPath;
    backend.control(c.control, setting);
    const auto got = post(backend.url());
    // get_if returns null when the case holds a result, and the checks then go on below.
    if (const auto* error = std::get_if<BException>(&c.expected)) {
      ASSERT_FALSE(got.has_value()) << got->code;
      // Compared as text so that a mismatch prints names.
      EXPECT_EQ(enumText(got.error()), enumText(*error));
      continue;
    }
    const auto& want = std::get<ApiResult<nlohmann::json>>(c.expected);
    // Must be an ASSERT: the lines below dereference got, which is not allowed when it holds an
    // error.
    ASSERT_TRUE(got.has_value()) << enumText(got.error());
    EXPECT_EQ(got->code, want.code);
    EXPECT_EQ(got->msg, want.msg);
    EXPECT_EQ(got->data, want.data);
  }
}

TEST_F(ApiClientTest, SendsTheBodyEncryptedAsJson) {
  BackendPeer backend;
  // Has to exist before the call, as it counts what happens to the reply during it.
  test::ReplyWatch replies;
  // The type matters: plain nlohmann::json would sort the keys to device_info, name, uid, and the
  // comparison with the recorded text could not show that the written order survives.
  nlohmann::ordered_json body;
  body["uid"] = 7;
  body["device_info"] = {{"did", "d"}};
  // Text outside ASCII shows that UTF-8 gets through serialising, encrypting and decrypting
  // unchanged.
  body["name"] = "名字";
  const auto got = post(backend.url(), body, {{{"content-type", "application/json"}}});
  ASSERT_TRUE(got.has_value()) << enumText(got.error());

  const auto recorded = backend.requestsOf(kPath);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["method"], "POST");
  EXPECT_EQ(recorded[0]["content_type"], "application/json");
  EXPECT_EQ(recorded[0]["error"], nullptr);
  // The keys travel in the order they were written.
  EXPECT_EQ(recorded[0]["body_text"], body.dump());
  // The call resumed inside the reply's finished signal; the reply outlived it.
  EXPECT_EQ(replies.finished(), 1);
  EXPECT_EQ(replies.deletedInsideFinished(), 0);
}

TEST_F(ApiClientTest, PinsDecideForCertificatesThePlatformRefuses) {
  const auto& certs = test::backendCerts();
  // Presents a certificate that the test CA does not vouch for, so the pins alone decide.
  BackendPeer selfSigned("selfsigned");
  std::string upper = certs.selfsignedMd5;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct PinCase {
    const char* name;
    std::vector<std::string> pins;
    bool accepted;
  };
  // In the accepted case the match is the second pin, so looking at the first is not enough. The
  // upper-case case shows that the comparison respects letter case.
  const PinCase cases[] = {
      {"no pins", {}, false},
      {"its lower-case MD5", {certs.serverMd5, certs.selfsignedMd5}, true},
      {"its upper-case MD5", {upper}, false},
      {"another certificate's MD5", {certs.serverMd5}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setCertificatePins(c.pins);
    const auto got = post(selfSigned.url());
    if (c.accepted) {
      EXPECT_TRUE(got.has_value()) << enumText(got.error());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), BException::netErr);
    }
  }
  // Only the accepted connection got as far as a request.
  EXPECT_EQ(selfSigned.requestsOf(kPath).size(), 1u);

  // A certificate the platform accepts needs no pin.
  setCertificatePins({});
  BackendPeer trusted;
  EXPECT_TRUE(post(trusted.url()).has_value());
}

TEST_F(ApiClientTest, PresentsTheClientIdentity) {
  const auto& certs = test::backendCerts();
  // Given a CA for clients, the peer refuses connections that show no client certificate.
  BackendPeer backend("server", {}, {"--client-ca", (certs.dir / "ca.pem").string()});
  // Starts without an identity, so the first call must fail; otherwise the later success would
  // prove nothing about the certificate.
  useClientIdentity({});
  const auto without = post(backend.url());
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error(), BException::netErr);

  const ClientIdentity identity =
      parseClientIdentity(tarnix::test::read_file(certs.dir / "client.pem"),
                          tarnix::test::read_file(certs.dir / "client.key"));
  // Stops here if the files did not parse; the call below would then fail for a misleading reason.
  ASSERT_TRUE(identity.present());
  useClientIdentity(identity);
  const auto with = post(backend.url());
  // Reset before the ASSERT, which leaves the test on failure and would let the identity leak into
  // later tests.
  useClientIdentity({});
  ASSERT_TRUE(with.has_value()) << enumText(with.error());
  const auto recorded = backend.requestsOf(kPath);
  // Two calls but one request: the call without an identity was turned away before it could send
  // one.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["client_cert"], "test-client");
}

// Every test of this program reaches the backend through roots added from a
// file (the test CA); a file without a certificate adds nothing.
TEST(BackendRoots, AFileWithoutCertificatesAddsNone) {
  tarnix::test::TempDir dir("tnx-roots");
  // The test CA is already among the roots, so the count is compared with its earlier value and
  // not with zero.
  const auto before = QSslConfiguration::defaultConfiguration().caCertificates().size();
  // The temporary stream is destroyed at the end of this statement, which writes the file out
  // before it is read below.
  std::ofstream(dir.path() / "empty.pem") << "no certificate here\n";
  EXPECT_FALSE(addBackendRoots(QString::fromStdString((dir.path() / "empty.pem").string())));
  EXPECT_FALSE(addBackendRoots(QString::fromStdString((dir.path() / "missing.pem").string())));
  EXPECT_EQ(QSslConfiguration::defaultConfiguration().caCertificates().size(), before);
}

TEST_F(ApiClientTest, RefusesUrlsThatAreNotHttpsWithoutConnecting) {
  // Listens on a real port, so a client that did try to connect would succeed and be noticed by
  // pending.
  tarnix::test::LoopbackListener listener;
  const std::string port = std::to_string(listener.port());
  // The elements need one common type for the list to be deduced, hence std::string() and not a
  // bare literal.
  for (const std::string& url : {"http://127.0.0.1:" + port, "ftp://127.0.0.1:" + port,
                                 "127.0.0.1:" + port, std::string()}) {
    SCOPED_TRACE(url);
    const auto got = post(url);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), BException::netErr);
    // Resolving a domain takes a URL as well and has to refuse the same ones.
    const auto resolved = run(apiResolveDomain(url));
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error(), BException::netErr);
  }
  // Nothing waits on the listener, so netErr came from looking at the URL and not from a broken
  // handshake.
  EXPECT_FALSE(listener.pending());
}

TEST_F(ApiClientTest, GivesUpAfterFiveSecondsOfSilence) {
  BackendPeer slow;
  slow.control("/fault", {{"path", kPath}, {"slow", 9000}});
  // Accepts TCP connections (the kernel does) but never answers the TLS
  // handshake.
  tarnix::test::LoopbackListener silent;
  // Covers silence at two stages: the first server gets the request and holds back its answer, the
  // second does not get past the handshake.
  for (const std::string& url :
       {slow.url(), "https://127.0.0.1:" + std::to_string(silent.port())}) {
    SCOPED_TRACE(url);
    QElapsedTimer timer;
    timer.start();
    const auto got = post(url);
    const auto elapsed = timer.elapsed();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), BException::netErr);
    // Milliseconds around the expected 5000: the lower bound catches a call that fails at once,
    // the upper one leaves room for a busy machine. 5200 passes, 300 and 9000 do not.
    EXPECT_GE(elapsed, 4500);
    EXPECT_LT(elapsed, 8000);
  }
}

TEST(ClientIdentityTest, UnscramblesTheStoredForm) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  // Expected value for text that is not base64: XOR with the same key is applied to the characters
  // themselves, so n (0x6e) becomes 4 (0x34).
  std::string xored = "not base64!";
  for (char& c : xored)
    c = static_cast<char>(c ^ 0x5a);
  struct IdentityCase {
    const char* name;
    std::string stored;
    std::string expected;
  };
  // The second and third cases share one fallback: if base64 decoding does not lead to UTF-8 text,
  // the stored text itself is unscrambled.
  const IdentityCase cases[] = {
      {"stored form", tarnix::test::stored_settings_form(pem, 0x5a), pem},
      {"not base64: the text itself is unscrambled", "not base64!", xored},
      {"base64 of bytes that are not UTF-8: the text itself", "/w==",
       [] {
         std::string s = "/w==";
         for (char& c : s)
           c = static_cast<char>(c ^ 0x5a);
         return s;
       }()},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unscrambleIdentityText(c.stored, 0x5a), c.expected);
  }
}

}  // namespace
}  // namespace tarnix::ui
