// resolve_dns_query over every strategy, with the rule files and GeoIP
// database of a real application context and dnsmasq as the direct resolver's
// server on a loopback port.
#include "core/inbound/dns/resolve_dns_query.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/algorithm/string/replace.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_test_support.hpp"
#include "async_test_support.hpp"
#include "base/unique_fd.hpp"
#include "test_support/dnsmasq.hpp"
#include "test_support/geoip_fixture.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::core::inbound::dns {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using core::dns::DnsName;
using core::dns::Message;
using core::dns::Question;
using namespace std::chrono_literals;

constexpr std::uint16_t kA = core::dns::kTypeA;
constexpr std::uint16_t kAaaa = core::dns::kTypeAaaa;
constexpr std::uint16_t kMx = 15;
constexpr std::uint16_t kTxt = 16;
constexpr std::uint8_t kOpcodeNotify = 4;

constexpr const char* kRules =
    "DOMAIN,direct.test,DIRECT\n"
    "DOMAIN-SUFFIX,proxied.test,PROXY\n"
    "DOMAIN-KEYWORD,blocked,REJECT\n"
    "IP-CIDR,10.50.0.0/16,PROXY\n"
    "IP-CIDR,10.70.0.0/16,REJECT\n"
    "IP-CIDR,2001:db8:60::/48,DIRECT\n"
    "GEOIP,CN,DIRECT\n";

// Rule folders with and without the GeoIP database, and dnsmasq, shared by
// the suite; every case gets a new application context (so a new fake pool
// that starts at 198.18.0.1) over one of the folders.
class ResolveDnsQuery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    upstream_ = new test::Dnsmasq({
        "--local=/test/",
        "--host-record=both.test,10.1.0.1,2001:db8::1",
        "--host-record=v4.test,10.1.0.4",
        "--host-record=v6.test,2001:db8::6",
        "--txt-record=txt.test,hello",
        "--cname=alias.test,v4.test",
        "--host-record=direct.test,10.1.0.9",
        "--host-record=www.proxied.test,10.1.0.10",
        "--host-record=blocked.test,10.1.0.11",
        "--host-record=cn.test,10.231.78.5",
        "--host-record=us.test,10.231.77.5",
        "--host-record=walk.test,10.50.0.1,2001:db8:60::1",
        "--host-record=rej.test,10.70.0.1,2001:db8:60::2",
        "--host-record=proxyonly.test,10.50.0.2",
    });
    with_geoip_ = new test::TempDir("dnsq-geo");
    without_geoip_ = new test::TempDir("dnsq-nogeo");
    for (const test::TempDir* root : {with_geoip_, without_geoip_})
      app::testing::write_rules(*root, "default.conf", kRules);
    std::filesystem::copy_file(test::test_geoip_database(), *with_geoip_ / "acl/geo.mmdb");
  }
  static void TearDownTestSuite() {
    delete upstream_;
    delete with_geoip_;
    delete without_geoip_;
  }

  static std::string upstream_text() { return "127.0.0.1:" + std::to_string(upstream_->port()); }

  static std::shared_ptr<const DnsServerContext> context(const std::string& strategy,
                                                         bool geoip = true,
                                                         std::optional<std::string> direct = {}) {
    auto config = app::testing::test_config(upstream_text());
    if (geoip) config.acl.geoip_name = "geo.mmdb";
    const core::dns::ResolverOptions quick{.timeout = 300ms, .attempts = 1};
    auto app =
        app::build_app_context({}, (geoip ? with_geoip_ : without_geoip_)->path(), config, quick);
    EXPECT_TRUE(app) << app.error();
    const config::LocalDns local_dns{.strategy = strategy,
                                     .direct_dns = direct.value_or(upstream_text()),
                                     .proxy_dns = "127.0.0.1:9"};
    auto built = build_dns_server_context(local_dns, *app, quick);
    EXPECT_TRUE(built) << built.error();
    return *built;
  }

  static test::Dnsmasq* upstream_;
  static test::TempDir* with_geoip_;
  static test::TempDir* without_geoip_;
};

test::Dnsmasq* ResolveDnsQuery::upstream_ = nullptr;
test::TempDir* ResolveDnsQuery::with_geoip_ = nullptr;
test::TempDir* ResolveDnsQuery::without_geoip_ = nullptr;

Message query(std::string_view name, std::uint16_t type) {
  Message request = Message::query(Question{*DnsName::from_text(name), type}, 1232);
  request.set_id(0x5151);
  return request;
}

using Result = std::expected<Message, std::string>;

Result resolve(const Message& request, const DnsServerContext& context) {
  std::optional<Result> result;
  base::testing::run_async(
      [&]() -> asio::awaitable<void> { result = co_await resolve_dns_query(request, context); });
  return std::move(*result);
}

// What a client sees: the RCODE and the answer records as zone-file lines
// (blanks for tabs), after a trip through the wire; or the failure's text.
std::string shown(const Result& result) {
  if (!result) return "fails: " + result.error();
  auto decoded = Message::decode(*result->encode());
  if (!decoded) return "undecodable: " + decoded.error();
  std::string out = core::dns::rcode_name(decoded->rcode());
  for (const auto& record : decoded->answers())
    out += "; " + boost::replace_all_copy(record.text(), "\t", " ");
  return out;
}

TEST_F(ResolveDnsQuery, StrategiesAndRules) {
  const std::string refused =
      "fails: proto error: server " + upstream_text() + " answered REFUSED for other.example. IN A";
  // No outbound is active here: the proxied questions fail before any path.
  const std::string no_outbound = "fails: not foucus outbound";
  const struct {
    const char* strategy;
    const char* name;
    std::uint16_t type;
    bool geoip;
    std::string expected;
  } cases[] = {
      // Every name gets a fake address, looked up or not; other types get
      // an empty answer.
      {"fake_dns", "v4.test", kA, true, "NOERROR; v4.test. 20 IN A 198.18.0.1"},
      {"fake_dns", "Missing.Test", kA, true, "NOERROR; Missing.Test. 20 IN A 198.18.0.1"},
      {"fake_dns", "v4.test", kAaaa, true, "NOERROR"},
      {"fake_dns", "v4.test", kMx, true, "NOERROR"},
      // The records of the asked type, CNAMEs that lead to them included.
      {"direct", "both.test", kA, true, "NOERROR; both.test. 60 IN A 10.1.0.1"},
      {"direct", "both.test", kAaaa, true, "NOERROR; both.test. 60 IN AAAA 2001:db8::1"},
      {"direct", "v6.test", kA, true, "NOERROR"},
      {"direct", "alias.test", kA, true,
       "NOERROR; alias.test. 60 IN CNAME v4.test.; v4.test. 60 IN A 10.1.0.4"},
      {"direct", "txt.test", kA, true, "NOERROR"},
      {"direct", "txt.test", kTxt, true, "NOERROR"},
      {"direct", "missing.test", kA, true, "NXDOMAIN"},
      {"direct", "missing.test", kMx, true, "NXDOMAIN"},
      {"direct", "other.example", kA, true, refused},
      {"proxy", "v4.test", kA, true, no_outbound},
      // Domain rules, else the direct answer.
      {"auto", "v4.test", kA, true, "NOERROR; v4.test. 60 IN A 10.1.0.4"},
      {"auto", "direct.test", kA, true, "NOERROR; direct.test. 60 IN A 10.1.0.9"},
      {"auto", "www.proxied.test", kA, true, no_outbound},
      {"auto", "blocked.test", kA, true, "NOTIMP"},
      {"auto", "missing.test", kA, true, "NXDOMAIN"},
      // Domain rules, else the addresses of the direct lookup decide.
      {"china_dns", "direct.test", kA, true, "NOERROR; direct.test. 60 IN A 10.1.0.9"},
      {"china_dns", "www.proxied.test", kA, true, "NOERROR; www.proxied.test. 20 IN A 198.18.0.1"},
      {"china_dns", "blocked.test", kA, true, "NOTIMP"},
      {"china_dns", "cn.test", kA, true, "NOERROR; cn.test. 60 IN A 10.231.78.5"},
      {"china_dns", "cn.test", kA, false, "NOERROR; cn.test. 20 IN A 198.18.0.1"},
      {"china_dns", "us.test", kA, true, "NOERROR; us.test. 20 IN A 198.18.0.1"},
      {"china_dns", "us.test", kAaaa, true, "NOERROR"},
      // A Proxy address decides nothing; the Direct AAAA after it does.
      {"china_dns", "walk.test", kA, true, "NOERROR; walk.test. 60 IN A 10.50.0.1"},
      {"china_dns", "walk.test", kAaaa, true, "NOERROR; walk.test. 60 IN AAAA 2001:db8:60::1"},
      // A Reject address refuses, whatever comes after it.
      {"china_dns", "rej.test", kA, true, "NOTIMP"},
      {"china_dns", "proxyonly.test", kA, true, "NOERROR; proxyonly.test. 20 IN A 198.18.0.1"},
      {"china_dns", "missing.test", kA, true, "NXDOMAIN"},
      {"china_dns", "txt.test", kA, true, "NOERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} {}", c.strategy, c.name, core::dns::type_name(c.type),
                             c.geoip ? "geoip" : "no geoip"));
    const Message request = query(c.name, c.type);
    const Result result = resolve(request, *context(c.strategy, c.geoip));
    EXPECT_EQ(shown(result), c.expected);
    if (!result) continue;
    EXPECT_EQ(result->id(), 0x5151);
    EXPECT_EQ(result->question_count(), 1u);
    EXPECT_EQ(result->first_question(), request.first_question());
  }
}

// The answer without a wait: there when nothing has to be asked of a
// server (a fake address, a rule's refusal, a refused request, a name whose
// lookups the cache holds), and then the one the awaited resolution gives.
TEST_F(ResolveDnsQuery, AnswerAtOnceWhenNothingIsAsked) {
  Message no_rd = query("v4.test", kA);
  no_rd.set_rd(false);
  const struct {
    const char* strategy;
    Message request;
    bool at_once;      // before any lookup
    bool after_cache;  // once the awaited resolution has run
  } cases[] = {
      {"fake_dns", query("v4.test", kA), true, true},
      {"fake_dns", query("v4.test", kMx), true, true},
      {"direct", no_rd, true, true},
      {"direct", query("both.test", kAaaa), false, true},
      {"direct", query("alias.test", kA), false, true},
      {"direct", query("missing.test", kA), false, true},
      {"direct", query("other.example", kA), false, false},  // a failure is not kept
      {"proxy", query("v4.test", kA), false, false},
      {"auto", query("blocked.test", kA), true, true},
      {"auto", query("www.proxied.test", kA), false, false},
      {"auto", query("v4.test", kA), false, true},
      {"china_dns", query("www.proxied.test", kA), true, true},
      {"china_dns", query("cn.test", kA), false, true},
      {"china_dns", query("us.test", kA), false, true},
      {"china_dns", query("rej.test", kA), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.strategy, c.request.first_question()->describe()));
    auto ctx = context(c.strategy);
    auto first = resolve_dns_query_now(c.request, *ctx);
    EXPECT_EQ(first.has_value(), c.at_once);
    const Result awaited = resolve(c.request, *ctx);
    if (first) {
      EXPECT_EQ(shown(*first), shown(awaited));
    }
    auto later = resolve_dns_query_now(c.request, *ctx);
    ASSERT_EQ(later.has_value(), c.after_cache);
    if (later) {
      EXPECT_EQ(shown(*later), shown(awaited));
    }
  }
}

// A fake address is kept for its name: asked again (of any type) the name
// gets the same one; the next name the next address.
TEST_F(ResolveDnsQuery, FakeAddressesFollowThePool) {
  auto fake = context("fake_dns");
  EXPECT_EQ(shown(resolve(query("a.test", kA), *fake)), "NOERROR; a.test. 20 IN A 198.18.0.1");
  EXPECT_EQ(shown(resolve(query("a.test", kAaaa), *fake)), "NOERROR");
  EXPECT_EQ(shown(resolve(query("b.test", kA), *fake)), "NOERROR; b.test. 20 IN A 198.18.0.2");
  EXPECT_EQ(shown(resolve(query("a.test", kA), *fake)), "NOERROR; a.test. 20 IN A 198.18.0.1");
  // The maps key on the name as sent.
  EXPECT_EQ(shown(resolve(query("A.test", kA), *fake)), "NOERROR; A.test. 20 IN A 198.18.0.3");
}

// Requests that are not plain recursive queries are refused before any
// strategy runs.
TEST_F(ResolveDnsQuery, RefusedRequests) {
  Message no_rd = query("v4.test", kA);
  no_rd.set_rd(false);
  Message response = query("v4.test", kA);
  response.set_qr(true);
  Message notify = query("v4.test", kA);
  notify.set_opcode(kOpcodeNotify);
  Message empty;
  empty.set_id(0x5151);
  empty.set_rd(true);

  const struct {
    const char* name;
    const Message& request;
    std::uint8_t rcode;
    bool rd;
  } cases[] = {
      {"RD 0", no_rd, core::dns::kRcodeNotImp, false},
      {"QR 1", response, core::dns::kRcodeNotImp, false},
      {"NOTIFY", notify, core::dns::kRcodeNotImp, false},
      {"no question", empty, core::dns::kRcodeNoError, true},
  };
  for (const char* strategy : {"china_dns", "fake_dns", "direct", "proxy", "auto"}) {
    auto ctx = context(strategy);
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", strategy, c.name));
      const Result result = resolve(c.request, *ctx);
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->rcode(), c.rcode);
      EXPECT_EQ(result->rd(), c.rd);
      EXPECT_TRUE(result->qr() && result->ra());
      EXPECT_EQ(result->opcode(), c.request.opcode());
      EXPECT_EQ(result->first_question(), c.request.first_question());
      EXPECT_TRUE(result->answers().empty());
    }
  }
}

TEST_F(ResolveDnsQuery, OnlyTheFirstQuestionIsAnswered) {
  Message request = query("both.test", kA);
  request.add_question(Question{*DnsName::from_text("v4.test"), kA});
  const Result result = resolve(request, *context("direct"));
  EXPECT_EQ(shown(result), "NOERROR; both.test. 60 IN A 10.1.0.1");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->question_count(), 1u);
  EXPECT_EQ(result->first_question()->name.text(), "both.test.");
}

// A direct resolver whose server never answers: no response, the resolver's
// time-out as the text (not a protocol failure, so without the prefix).
TEST_F(ResolveDnsQuery, UnreachableResolverGivesNoAnswer) {
  base::UniqueFd hole(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ip::udp::endpoint local(ip::make_address("127.0.0.1"), 0);
  ASSERT_EQ(::bind(hole.get(), local.data(), static_cast<socklen_t>(local.size())), 0);
  socklen_t len = static_cast<socklen_t>(local.capacity());
  ASSERT_EQ(::getsockname(hole.get(), local.data(), &len), 0);
  const std::string silent =
      "127.0.0.1:" + std::to_string(ntohs(reinterpret_cast<sockaddr_in*>(local.data())->sin_port));
  for (const char* strategy : {"direct", "auto", "china_dns"}) {
    SCOPED_TRACE(strategy);
    EXPECT_EQ(shown(resolve(query("v4.test", kA), *context(strategy, true, silent))),
              "fails: request timed out");
  }
}

}  // namespace
}  // namespace tarnix::core::inbound::dns
