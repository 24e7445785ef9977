/*
 * Checks how configuration text becomes DNS server entries and how DNS failures become an error
 * kind and a message, all without network traffic. Single texts go through parse_name_server,
 * while whole lists go through parse_dns_servers, whose resolver is asked for the servers it kept.
 * The helpers udp and secure build the expected entries, and the error test reuses them as the
 * servers its messages name. Preset and fallback addresses are read from the build settings, so
 * the expectations follow whatever a build is configured with.
 */
#include "core/dns/name_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <ostream>

#include "core/dns/dns_error.hpp"
#include "core/dns/dns_resolver.hpp"
#include "tarnix/build_settings.hpp"

namespace tarnix::core::dns {

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// the namespace of NameServerEntry and outside the unnamed one. A missing TLS name prints as
// (none), which keeps it apart from a name that is present but empty.
void PrintTo(const NameServerEntry& e, std::ostream* os) {
  *os << transport_name(e.transport) << " " << e.ip << " port " << e.port << " name "
      << e.tls_server_name.value_or("(none)") << (e.trust_negative_responses ? " trusted" : "");
}

namespace {

namespace ip = boost::asio::ip;

// Plain UDP entries carry no TLS name and have their negative responses trusted; the parser is
// expected to set both that way.
NameServerEntry udp(const char* address, std::uint16_t port) {
  return {ip::make_address(address), port, DnsTransport::Udp, std::nullopt, true};
}
// The TLS name is set even when it is empty, which differs from nullopt, and negative responses
// are not trusted.
NameServerEntry secure(DnsTransport transport, const char* address, std::uint16_t port,
                       std::string name) {
  return {ip::make_address(address), port, transport, std::move(name), false};
}

// A bare address gets port 53, and an IPv6 address needs brackets to carry a port:
// "[2001:db8::1]:5353" splits, while "2001:db8::1:53" is one longer address. The URL forms need an
// IPv4 literal, a port and a '#', after which an empty name is still accepted; a path or query is
// ignored. Schemes match in any case, but preset names only in lower case.
TEST(ParseNameServer, Forms) {
  const std::string preset(build::kPresetDns);
  const struct {
    const char* text;
    // nullopt marks a text the parser must reject.
    std::optional<NameServerEntry> expected;
  } cases[] = {
      {"1.2.3.4", udp("1.2.3.4", 53)},
      {"1.2.3.4:5353", udp("1.2.3.4", 5353)},
      {"2001:db8::1", udp("2001:db8::1", 53)},
      {"[2001:db8::1]:5353", udp("2001:db8::1", 5353)},
      {"::ffff:1.2.3.4", udp("::ffff:1.2.3.4", 53)},
      {"[2001:db8::1]", std::nullopt},
      {"2001:db8::1:53", udp("2001:db8::1:53", 53)},  // a whole address, no port
      {"1.2.3.4:", std::nullopt},
      {"1.2.3.4:65536", std::nullopt},
      {"1.2.3.4:+53", std::nullopt},
      {"1.2.3", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"fe80::1%lo", std::nullopt},
      {"[1.2.3.4]:53", std::nullopt},
      {"alidns", udp(preset.c_str(), 53)},
      {"ali_tls",
       secure(DnsTransport::Tls, preset.c_str(), 853, std::string(build::kPresetDnsTlsName))},
      {"ALIDNS", std::nullopt},
      {"Ali_tls", std::nullopt},
      {"dot://1.2.3.4:853#dns.example", secure(DnsTransport::Tls, "1.2.3.4", 853, "dns.example")},
      {"dots://1.2.3.4:8853/ignored?q=1#dns.example",
       secure(DnsTransport::Tls, "1.2.3.4", 8853, "dns.example")},
      {"DOT://1.2.3.4:853#x", secure(DnsTransport::Tls, "1.2.3.4", 853, "x")},
      {"dot://1.2.3.4:853#", secure(DnsTransport::Tls, "1.2.3.4", 853, "")},
      {"dot://1.2.3.4:853", std::nullopt},
      {"dot://1.2.3.4#dns.example", std::nullopt},
      {"doh://1.2.3.4:443#dns.example", secure(DnsTransport::Https, "1.2.3.4", 443, "dns.example")},
      {"dohs://1.2.3.4:443#dns.example",
       secure(DnsTransport::Https, "1.2.3.4", 443, "dns.example")},
      {"doh://dns.example:443#dns.example", std::nullopt},
      {"doh://[2001:db8::1]:443#dns.example", std::nullopt},
      {"https://1.2.3.4:443#dns.example", std::nullopt},
      {"udp://1.2.3.4:53#x", std::nullopt},
      {"", std::nullopt},
      {"dns.example", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_name_server(c.text), c.expected);
  }
}

TEST(ParseDnsServers, KeepsOrderSkipsRepeatsAndUnusableTexts) {
  auto resolver = parse_dns_servers(
      {"9.9.9.9", "nonsense", "dot://1.2.3.4:853#n", "9.9.9.9", "alidns", "ALIDNS"}, {});
  ASSERT_TRUE(resolver);
  const std::vector<NameServerEntry> expected = {udp("9.9.9.9", 53),
                                                 secure(DnsTransport::Tls, "1.2.3.4", 853, "n"),
                                                 udp(std::string(build::kPresetDns).c_str(), 53)};
  EXPECT_EQ(resolver->servers(), expected);

  // A list with nothing usable is still a success and gives a resolver without servers, so callers
  // have to ask has_servers() and not rely on the result alone.
  auto empty = parse_dns_servers({"nonsense", "doh://dns.example:443#x"}, {});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_servers());

  auto fallback = fallback_dns_config({});
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->servers(),
            std::vector<NameServerEntry>{udp(std::string(build::kFallbackDns).c_str(), 53)});
}

TEST(DnsError, Texts) {
  // The mixed case is deliberate: the messages below must show the name as it was spelled, with
  // the final dot added.
  const Question question{*DnsName::from_text("www.Example.test"), kTypeAaaa};
  const NameServerEntry v4 = udp("127.0.0.1", 5353);
  // An IPv6 server must appear in brackets, as [::1]:53, so that its port can be told from the
  // address.
  const NameServerEntry v6 = udp("::1", 53);
  const NameServerEntry dot = secure(DnsTransport::Tls, "1.2.3.4", 853, "");
  const NameServerEntry doh = secure(DnsTransport::Https, "1.2.3.4", 443, "dns.test");
  const struct {
    DnsError error;
    // The kind is checked apart from the text because no_records_found and no_such_name produce
    // the same words and differ only here. It also shows io_error sorting by cause: TimedOut
    // becomes Timeout, while ConnectionReset becomes Io.
    DnsErrorKind kind;
    const char* text;
  } cases[] = {
      {no_records_found(question), DnsErrorKind::NoRecordsFound,
       "no records found for www.Example.test. IN AAAA"},
      {no_such_name(question), DnsErrorKind::NoSuchName,
       "no records found for www.Example.test. IN AAAA"},
      {invalid_name("a..b"), DnsErrorKind::Proto, "invalid domain name \"a..b\""},
      {bad_response("Packet size too small"), DnsErrorKind::Proto,
       "bad response: Packet size too small"},
      {unencodable("x"), DnsErrorKind::Proto, "cannot encode message: x"},
      {mismatched_response(question), DnsErrorKind::Proto,
       "response does not answer www.Example.test. IN AAAA"},
      {error_rcode(v4, kRcodeServFail, question), DnsErrorKind::Proto,
       "server 127.0.0.1:5353 answered SERVFAIL for www.Example.test. IN AAAA"},
      {error_rcode(v6, 11, question), DnsErrorKind::Proto,
       "server [::1]:53 answered RCODE11 for www.Example.test. IN AAAA"},
      {io_error(base::IoError::custom(base::IoKind::ConnectionReset, "reset")), DnsErrorKind::Io,
       "reset"},
      {io_error(base::IoError::custom(base::IoKind::TimedOut, "slow")), DnsErrorKind::Timeout,
       "slow"},
      {timeout(), DnsErrorKind::Timeout, "request timed out"},
      {no_connections(), DnsErrorKind::NoConnections, "no connections available"},
      {missing_tls_name(dot), DnsErrorKind::Io,
       "dns over tls server 1.2.3.4:853 has no tls server name"},
      {invalid_tls_name(NameServerEntry{dot.ip, 853, DnsTransport::Tls, "a b", false}),
       DnsErrorKind::Io, "dns over tls server 1.2.3.4:853 has an invalid tls server name \"a b\""},
      {tls_setup_failed(dot, "no root trust anchors were provided"), DnsErrorKind::Io,
       "dns over tls server 1.2.3.4:853: tls client setup failed: no root trust anchors were "
       "provided"},
      {http_status(doh, 404), DnsErrorKind::Proto,
       "dns over https server 1.2.3.4:443 answered http status 404"},
      {http_failure(doh, "stream reset: PROTOCOL_ERROR"), DnsErrorKind::Io,
       "dns over https server 1.2.3.4:443: stream reset: PROTOCOL_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind, c.kind);
    EXPECT_EQ(c.error.text, c.text);
  }
  // Negative answers count as protocol errors along with Proto; failures to reach or use a server
  // do not. So an HTTP status of 404, which is Proto, falls on this side, and a reset HTTP stream,
  // which is Io, on the other.
  EXPECT_TRUE(is_protocol_error(DnsErrorKind::Proto));
  EXPECT_TRUE(is_protocol_error(DnsErrorKind::NoRecordsFound));
  EXPECT_TRUE(is_protocol_error(DnsErrorKind::NoSuchName));
  EXPECT_FALSE(is_protocol_error(DnsErrorKind::Io));
  EXPECT_FALSE(is_protocol_error(DnsErrorKind::Timeout));
  EXPECT_FALSE(is_protocol_error(DnsErrorKind::NoConnections));
}

}  // namespace
}  // namespace tarnix::core::dns
