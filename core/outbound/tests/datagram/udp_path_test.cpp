// The UDP paths against scripted peers on loopback: the SOCKS5 UDP datagram
// header, the relay address of the reply, UDP ASSOCIATE against a scripted
// SOCKS5 server with the test's own socket as the relay, and the datagram
// dispatch: its refusals, its byte counts and a receive without a path.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "core/outbound/datagram/outbound_datagram.hpp"
#include "core/outbound/shadowsocks_keys.hpp"
#include "core/outbound/socks5/udp_associate.hpp"
#include "test_support/hex.hpp"
#include "test_support/ports.hpp"

namespace tarnix::core {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using base::Bytes;
using test::hex;
using namespace std::chrono_literals;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");
// An empty spec means the client offers no credentials. ScriptedSocks relies on that when it reads
// a greeting of exactly three bytes.
const std::optional<config::Socks5AuthSpec> kNoAuth;

// Takes IPv4 or IPv6 text. make_address throws on malformed text, so a typo in a case table ends
// the test instead of producing a wrong address.
Address ip(const char* text, std::uint16_t port) {
  return Address::ip(asio::ip::make_address(text), port);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- the datagram header --------------------------------------------------

TEST(Socks5UdpHeader, ReadsEachAddressFormAndRefusesBadOnes) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::optional<Address> source;  // else `error`
    // Length of the whole SOCKS5 header, which is also the offset where the payload starts. For
    // IPv4 it is 2 reserved bytes, 1 FRAG, 1 address type, 4 address and 2 port, so 10. IPv6 gives
    // 3 + 1 + 16 + 2 = 22, and the name "test" gives 3 + 1 + 1 + 4 + 2 = 11.
    std::size_t len = 0;
    std::string error;
  };
  // Bytes after the port, such as aabb or ff, are payload and must not change `len`. In "name cut
  // short" the length byte says 5 and exactly five bytes follow, so nothing is left for the port.
  // In "name not utf-8" c3 opens a two-byte sequence that 28 cannot continue.
  const Case cases[] = {
      {"ipv4", hex("0000 00 01 cb007105 0035 aabb"), ip("203.0.113.5", 53), 10},
      {"frag 01 taken as whole", hex("0000 01 01 cb007105 0035"), ip("203.0.113.5", 53), 10},
      {"ipv6", hex("0000 00 04 20010db8000000000000000000000001 01bb"), ip("2001:db8::1", 443), 22},
      {"name", hex("0000 00 03 04 74657374 0050 ff"), Address::domain("test", 80), 11},
      {"3 bytes", hex("0000 00"), std::nullopt, 0, "early eof"},
      {"port cut short", hex("0000 00 01 cb007105 00"), std::nullopt, 0, "early eof"},
      {"name cut short", hex("0000 00 03 05 7465737400"), std::nullopt, 0, "early eof"},
      {"address type 5", hex("0000 00 05 cb007105 0035"), std::nullopt, 0,
       "address typr not support"},
      {"name not utf-8", hex("0000 00 03 02 c328 0050"), std::nullopt, 0, "address read error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = socks5::read_socks5_udp_header(c.datagram);
    if (c.source) {
      // ASSERT rather than EXPECT, because the lines below dereference the result and must not run
      // on an error.
      ASSERT_TRUE(header) << header.error().display();
      EXPECT_EQ(header->source, *c.source);
      EXPECT_EQ(header->len, c.len);
    } else {
      ASSERT_FALSE(header);
      EXPECT_EQ(header.error().display(), c.error);
    }
  }
}

TEST(Socks5UdpHeader, RelayAddressTakesThePeerIpForAWildcard) {
  const auto peer = asio::ip::make_address("192.0.2.7");
  const auto peer6 = asio::ip::make_address("2001:db8::7");
  struct Case {
    const char* name;
    Address bound;
    // With no peer known there is nothing to substitute, and the bound address comes back
    // unchanged, wildcard included.
    std::optional<asio::ip::address> peer;
    Address relay;
  };
  const Case cases[] = {
      {"0.0.0.0", ip("0.0.0.0", 40000), peer, ip("192.0.2.7", 40000)},
      {"[::] from an IPv4 peer", ip("::", 40000), peer, ip("192.0.2.7", 40000)},
      {"0.0.0.0 from an IPv6 peer", ip("0.0.0.0", 40000), peer6, ip("2001:db8::7", 40000)},
      {"specified IP", ip("198.51.100.9", 40000), peer, ip("198.51.100.9", 40000)},
      {"name", Address::domain("relay.test", 40000), peer, Address::domain("relay.test", 40000)},
      {"peer unknown", ip("0.0.0.0", 40000), std::nullopt, ip("0.0.0.0", 40000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(socks5::fix_relay_address(c.bound, c.peer), c.relay);
  }
}

// ---- UDP ASSOCIATE against a scripted server --------------------------------

// A SOCKS5 server of one connection without authentication: answers the
// request with `reply`, keeps what the client sent, then holds the
// connection until the client closes it (or closes it at once when not
// `hold`).
struct ScriptedSocks {
  // Already listening on a port picked by the system once the constructor returns, so a client may
  // connect before serve() has run its first step.
  tcp::acceptor acceptor;
  // Empty until serve() reads the client's request. It is complete once the client has seen a
  // reply, since serve() answers only after reading all ten bytes.
  Bytes request;

  explicit ScriptedSocks(const asio::any_io_executor& ex)
      : acceptor(ex, tcp::endpoint(kLoopback, 0)) {}
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  // Runs detached, so `reply` is taken by value and lives in the coroutine's own frame. The object
  // itself must stay alive until the request has been read; after that only locals and parameters
  // are used.
  asio::awaitable<void> serve(Bytes reply, bool hold = true) {
    boost::system::error_code ec;
    auto peer = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Version, method count and one method. A client offering two methods would send four bytes,
    // and the request read below would then start one byte early.
    Bytes greeting(3);
    co_await asio::async_read(peer, asio::buffer(greeting),
                              asio::redirect_error(asio::use_awaitable, ec));
    const Bytes choice = hex("05 00");
    co_await asio::async_write(peer, asio::buffer(choice),
                               asio::redirect_error(asio::use_awaitable, ec));
    // Sized first because async_read fills the buffer exactly. A request with an IPv6 address or a
    // name would be longer than ten bytes and leave its tail unread.
    request.resize(10);  // 05 03 00 01, an IPv4 address and port
    co_await asio::async_read(peer, asio::buffer(request),
                              asio::redirect_error(asio::use_awaitable, ec));
    // One check covers the handshake: if the greeting or the choice failed on a broken connection,
    // this read fails too and overwrites `ec`.
    if (ec) co_return;
    co_await asio::async_write(peer, asio::buffer(reply),
                               asio::redirect_error(asio::use_awaitable, ec));
    // Whatever the client still sends is discarded; the loop only waits for the read error that
    // marks the client's close. SOCKS5 ties a UDP association to its TCP connection, hence the
    // holding. Without `hold` the function returns at once, and destroying `peer` closes the
    // socket.
    Bytes rest(64);
    while (!ec && hold)
      co_await peer.async_read_some(asio::buffer(rest),
                                    asio::redirect_error(asio::use_awaitable, ec));
  }
};

Bytes reply_bound(const char* ip_text, std::uint16_t port, std::uint8_t rep = 0) {
  const auto address = asio::ip::make_address(ip_text);
  Bytes out = {0x05, rep, 0x00};
  if (address.is_v4()) {
    out.push_back(0x01);
    const auto b = address.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(0x04);
    const auto b = address.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  // High byte first, as the protocol wants: 40000 is 0x9c40, so 9c and then 40. The second cast
  // keeps just the low eight bits.
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port));
  return out;
}

// The buffer is larger than any UDP payload, so nothing is cut off, and it is then shrunk to what
// arrived. `from` is overwritten with the sender, which the tests use as the address for their
// answers. A socket error is thrown, not returned.
asio::awaitable<Bytes> receive_one(udp::socket& socket, udp::endpoint& from) {
  Bytes buf(65536);
  const auto n = co_await socket.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
  buf.resize(n);
  co_return buf;
}

std::string text_of(base::ByteSpan bytes) {
  return std::string(base::as_text(bytes));
}

// The test plays both remote ends: `server` speaks the TCP side and `relay` is the UDP socket its
// reply points to. The relay is bound first because its port has to go into that reply.
TEST(Socks5UdpAssociate, ExchangesDatagramsThroughTheNamedRelay) {
  base::testing::run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    udp::socket relay(ex, udp::endpoint(kLoopback, 0));
    const auto relay_port = relay.local_endpoint().port();
    ScriptedSocks server(ex);
    // The wildcard: the client must send to the control connection's peer.
    asio::co_spawn(ex, server.serve(reply_bound("0.0.0.0", relay_port)), asio::detached);
    relay::LeafContext context;
    const config::RelayConfig tcp = config::TcpRecord{ip("127.0.0.1", server.port())};
    const Address server_address = ip("127.0.0.1", server.port());
    const std::optional<std::uint16_t> mtu = 1400;
    auto association =
        co_await socks5::socks5_udp_associate(context, tcp, kNoAuth, server_address, mtu);
    EXPECT_TRUE(association) << association.error().display();
    // The ASSERT macros contain a plain `return`, which a coroutine does not allow. So the check
    // is an EXPECT followed by an explicit co_return before the result is dereferenced.
    if (!association) co_return;
    // std::get throws unless the association runs on an operating system socket, so this line also
    // checks which kind of socket a plain TCP relay leads to.
    const auto local =
        std::get<relay::UdpLeafSocket::Os>(association->socket().value()).local_address();
    EXPECT_TRUE(local);
    const std::uint16_t client_port = local->port();
    EXPECT_EQ(server.request,
              cat({hex("05 03 00 01 00000000"), Bytes{static_cast<std::uint8_t>(client_port >> 8),
                                                      static_cast<std::uint8_t>(client_port)}}));

    // 5 payload bytes to 192.0.2.1:53: 15 bytes on the wire, 5 counted.
    const Bytes payload = {'h', 'e', 'l', 'l', 'o'};
    const base::ByteSpan payload_bytes(payload);
    auto sent = co_await association->send_to(ip("192.0.2.1", 53), payload_bytes);
    EXPECT_EQ(sent, base::IoResult<std::size_t>(5));
    udp::endpoint from;
    auto wire = co_await receive_one(relay, from);
    EXPECT_EQ(wire, cat({hex("0000 00 01 c0000201 0035"), payload}));

    // From the relay: FRAG 01 is delivered like any other, a 3-byte datagram
    // fails that receive only.
    const Bytes answer = cat({hex("0000 01 01 cb007105 0035"), Bytes(40, 'a')});
    const Bytes cut = hex("0000 00");
    // All three are queued before the first receive, in the order good, cut, good. The receives
    // below depend on that order; the last one shows that the association still works after a
    // failed receive.
    co_await relay.async_send_to(asio::buffer(answer), from, asio::use_awaitable);
    co_await relay.async_send_to(asio::buffer(cut), from, asio::use_awaitable);
    co_await relay.async_send_to(asio::buffer(answer), from, asio::use_awaitable);
    Bytes buf(100);
    const base::MutableByteSpan into(buf);
    auto first = co_await association->recv_from(into);
    EXPECT_TRUE(first);
    EXPECT_EQ(first->len, 40u);
    EXPECT_EQ(first->source, ip("203.0.113.5", 53));
    // The payload is expected at the very start of the caller's buffer, with the ten header bytes
    // gone, and `len` counts the payload alone.
    EXPECT_EQ(text_of(base::ByteSpan(buf).first(40)), std::string(40, 'a'));
    auto second = co_await association->recv_from(into);
    EXPECT_FALSE(second);
    EXPECT_EQ(second.error().kind(), base::IoKind::Other);
    EXPECT_EQ(second.error().display(), "socks5 udp recv  err:early eof");
    auto third = co_await association->recv_from(into);
    EXPECT_TRUE(third);
    EXPECT_EQ(third->len, 40u);
  });
}

TEST(Socks5UdpAssociate, OpeningFailuresCarryTheirCause) {
  struct Case {
    const char* name;
    std::optional<Bytes> reply;  // none: nothing listens
    bool hold = true;            // the server keeps the connection open
    std::string error;           // the whole text, or its start when `prefix`
    bool prefix = false;
  };
  // The cut reply has 6 of its 10 bytes and needs `hold` false: the close is what gives the client
  // its early eof, where an open connection would keep it waiting for the other four. The IPv6 row
  // checks only the start of the text and leaves the cause after it open.
  const Case cases[] = {
      {"REP 07", reply_bound("0.0.0.0", 0, 0x07), true,
       "socks5 udp associate err:Command not supported"},
      {"reply cut short", hex("05 00 00 01 7f00"), false, "socks5 udp associate err:early eof"},
      {"IPv6 relay on the IPv4 socket", reply_bound("::1", 9), true,
       "socks5 udp associate err:", true},
      {"server gone", std::nullopt, true, "socks5 udp associate err:Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Carried out of the coroutine so that ASSERT can be used on it afterwards. An association
    // that opens leaves it empty, and the case then fails there.
    std::optional<base::IoError> error;
    base::testing::run_async([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      std::optional<ScriptedSocks> server;
      std::uint16_t port = 0;
      if (c.reply) {
        server.emplace(ex);
        port = server->port();
        asio::co_spawn(ex, server->serve(*c.reply, c.hold), asio::detached);
      } else {
        port = test::free_loopback_port();
      }
      relay::LeafContext context;
      const config::RelayConfig tcp = config::TcpRecord{ip("127.0.0.1", port)};
      const Address server_address = ip("127.0.0.1", port);
      const std::optional<std::uint16_t> no_mtu;
      auto association =
          co_await socks5::socks5_udp_associate(context, tcp, kNoAuth, server_address, no_mtu);
      if (!association) error = association.error();
    });
    ASSERT_TRUE(error);
    // The kind is Other for each cause, a refused connection included; callers can tell the causes
    // apart only by the text.
    EXPECT_EQ(error->kind(), base::IoKind::Other);
    if (c.prefix)
      EXPECT_TRUE(error->display().starts_with(c.error)) << error->display();
    else
      EXPECT_EQ(error->display(), c.error);
  }
}

// ---- the dispatch ------------------------------------------------------------

config::DatagramEndpoint endpoint(std::optional<std::uint16_t> mtu = std::nullopt) {
  // The tests vary only the mtu. Port 9 is a filler: in the counting test below the packets arrive
  // at the relay's address, not at this one.
  return config::DatagramEndpoint{ip("127.0.0.1", 9), config::UdpXorAes{mtu}};
}

ShadowsocksParams ss_params() {
  auto keys = parse_identity_keys(ShadowsocksMethod::Aes128Gcm, "testpass");
  EXPECT_TRUE(keys);
  // `server` is a filler as well. The counting test receives its packet on the port given in
  // `relay`, which shows that the relay decides where packets go.
  return ShadowsocksParams{.server = ip("127.0.0.1", 9),
                           .method = ShadowsocksMethod::Aes128Gcm,
                           .key = keys->key,
                           .identity_keys = nullptr};
}

// Passing std::nullopt or {} as `datagram` gives an outbound without datagram settings, which the
// refusal test needs.
ResolvedOutbound outbound(ResolvedStream stream, std::optional<config::DatagramEndpoint> datagram) {
  ResolvedOutbound out;
  out.stream = std::move(stream);
  out.datagram = std::move(datagram);
  return out;
}

TEST(OutboundDatagram, RefusesOutboundsAndRelaysWithoutAUdpPath) {
  // Nothing listens on `closed`: a refusal that connected first would show
  // as a connect error instead.
  const std::uint16_t closed = test::free_loopback_port();
  const config::TcpRecord tcp{ip("127.0.0.1", closed)};
  const config::TlsRecord tls{.sni = "s.test", .inner = tcp};
  // An IPv6 target fails before any tunnel is asked for.
  const config::TarwanLeaf tarwan_v6{.addr = ip("2001:db8::2", 1080),
                                     .server = ip("127.0.0.1", closed)};
  const config::RealityRecord reality{.sni = "s.test", .inner = tcp};
  // The psk is put into both relays so that the check at the end of the loop can prove it never
  // reaches an error text.
  const config::TarmuxRelay tarmux{.inner = tcp, .psk = "secret-psk", .route = {"a"}};
  const config::XhttpRelay xhttp{
      .path = "/x", .host = "h.test", .psk = "secret-psk", .inner = config::XhttpTls{.inner = tcp}};
  struct Case {
    const char* name;
    ResolvedOutbound outbound;
    std::string error;
  };
  std::vector<Case> cases;
  // These outbounds do carry a datagram endpoint, so the refusal can only come from their protocol
  // and not from a missing setting.
  cases.push_back({"anytls", outbound(resolved::Anytls{.relay = tcp}, endpoint()),
                   "this outbound does not support udp"});
  cases.push_back({"vless", outbound(resolved::Vless{.relay = tcp}, endpoint()),
                   "this outbound does not support udp"});
  cases.push_back(
      {"shadowsocks over obfs",
       outbound(resolved::ShadowsocksObfs{.relay = tcp, .params = ss_params()}, endpoint()),
       "this outbound does not support udp"});
  cases.push_back(
      {"shadowsocks over shadowtls",
       outbound(resolved::ShadowsocksShadowTls{.relay = tcp, .params = ss_params()}, endpoint()),
       "this outbound does not support udp"});
  cases.push_back({"socks5 without datagram", outbound(resolved::Socks5{.relay = tcp}, {}),
                   "this outbound has no `datagram` configured"});
  cases.push_back(
      {"shadowsocks without datagram",
       outbound(resolved::Shadowsocks{.relay = tcp, .params = ss_params()}, std::nullopt),
       "this outbound has no `datagram` configured"});
  for (const config::RelayConfig& relay :
       std::vector<config::RelayConfig>{tls, reality, tarmux, xhttp})
    cases.push_back(
        {"shadowsocks over a layered relay",
         outbound(resolved::Shadowsocks{.relay = relay, .params = ss_params()}, endpoint()),
         "shadowsocks udp only supports a plain tcp or tarwan transport"});
  // The error prints the relay with the innermost leaf address, so the expected text has to
  // include the port chosen at run time. Fields left out of the print appear as "..".
  cases.push_back({"socks5 over tarmux", outbound(resolved::Socks5{.relay = tarmux}, endpoint()),
                   "socks5 udp: unsupported transport Tarmux(TarmuxRelay { leaf: 127.0.0.1:" +
                       std::to_string(closed) + ", route: [\"a\"], .. })"});
  cases.push_back({"socks5 over xhttp", outbound(resolved::Socks5{.relay = xhttp}, endpoint()),
                   "socks5 udp: unsupported transport Xhttp(XhttpRelay { path: \"/x\", host: "
                   "\"h.test\", leaf: 127.0.0.1:" +
                       std::to_string(closed) + ", .. })"});
  // Getting the tunnel's own error instead of the "only supports a plain tcp or tarwan transport"
  // one shows that this relay passes the transport check.
  cases.push_back(
      {"shadowsocks over a plain tarwan relay",
       outbound(resolved::Shadowsocks{.relay = tarwan_v6, .params = ss_params()}, endpoint(1400)),
       "tarwan: tunnel is IPv4-only, cannot reach [2001:db8::2]:1080"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::IoError> error;
    base::testing::run_async([&]() -> asio::awaitable<void> {
      relay::LeafContext context;
      auto path = co_await open_outbound_datagram(c.outbound, context);
      if (!path) error = path.error();
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), base::IoKind::Unsupported);
    EXPECT_EQ(error->display(), c.error);
    EXPECT_EQ(error->display().find("secret-psk"), std::string::npos);
  }
}

// Socks5 over tls or reality opens SOCKS5 datagrams over QUIC to the leaf's
// address with the relay's sni, through the tunnel of a tarwan leaf:
// failures that come before any packet show the wiring without a server.
TEST(OutboundDatagram, Socks5OverTlsOrRealityOpensQuic) {
  const std::uint16_t closed = test::free_loopback_port();
  const config::TcpRecord tcp{ip("127.0.0.1", closed)};
  // The tunnel takes only IPv4 targets, and says so before any login.
  const config::TarwanLeaf tarwan_v6{.addr = ip("2001:db8::2", 1080),
                                     .server = ip("127.0.0.1", closed)};
  const struct {
    const char* name;
    config::RelayConfig relay;
    // For the IPv4 target a 1200-byte packet needs 20 bytes of IP and 8 of UDP header, 1228 in
    // all, so 1227 is one short. The tarwan row uses the same mtu yet expects the address error,
    // which pins that the address is checked first.
    std::optional<std::uint16_t> mtu;
    std::string error;
  } cases[] = {
      {"tls, an mtu without room for QUIC", config::TlsRecord{.sni = "s.test", .inner = tcp}, 1227,
       "tls_socks5 quic endpoint bind: quic mtu 1227 leaves no room for a 1200-byte QUIC packet "
       "to 127.0.0.1:" +
           std::to_string(closed)},
      {"reality, an sni that is no name", config::RealityRecord{.sni = "", .inner = tcp},
       std::nullopt, "tls_socks5 quic connect: not support protocal:invalid SNI"},
      {"tls on a tarwan leaf, an IPv6 target",
       config::TlsRecord{.sni = "s.test", .inner = tarwan_v6}, 1227,
       "tls_socks5 quic endpoint bind: tarwan: tunnel is IPv4-only, cannot reach "
       "[2001:db8::2]:1080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::IoError> error;
    base::testing::run_async([&]() -> asio::awaitable<void> {
      relay::LeafContext context;
      // Built before the co_await: g++ 12 mishandles such temporaries.
      const auto socks5 = outbound(resolved::Socks5{.relay = c.relay}, endpoint(c.mtu));
      auto path = co_await open_outbound_datagram(socks5, context);
      if (!path) error = path.error();
    });
    ASSERT_TRUE(error);
    // Other, although the refusal test expects Unsupported for the same tunnel message: here the
    // cause is wrapped in a "tls_socks5 quic" text and loses its kind.
    EXPECT_EQ(error->kind(), base::IoKind::Other);
    EXPECT_EQ(error->display(), c.error);
  }
}

TEST(OutboundDatagram, CountsPayloadForSocks5AndThePacketForShadowsocks) {
  base::testing::run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    relay::LeafContext context;
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> received{0};
    // Refers to the two atomics instead of holding its own counts, which is why the loads below
    // see the updates. Both must outlive every send and receive.
    const DatagramCounters counters{sent, received};
    const Bytes payload(100, 'p');
    const base::ByteSpan payload_bytes(payload);
    const Address target = ip("192.0.2.1", 53);

    // Shadowsocks straight to the test's socket, with an mtu: the whole
    // encrypted packet counts.
    udp::socket ss_server(ex, udp::endpoint(kLoopback, 0));
    const auto ss = outbound(
        resolved::Shadowsocks{
            .relay = config::TcpRecord{ip("127.0.0.1", ss_server.local_endpoint().port())},
            .params = ss_params()},
        endpoint(1400));
    auto ss_path = co_await open_outbound_datagram(ss, context);
    EXPECT_TRUE(ss_path) << ss_path.error().display();
    if (!ss_path) co_return;
    auto ss_sent = co_await send_outbound_datagram(*ss_path, counters, target, payload_bytes);
    EXPECT_TRUE(ss_sent);
    udp::endpoint from;
    auto packet = co_await receive_one(ss_server, from);
    // For this IPv4 target the packet is 100 payload bytes plus 16 of salt, 7 of address and 16 of
    // tag, 139 in all. The test fixes only that the counter equals what arrived and exceeds the
    // payload.
    EXPECT_EQ(sent.load(), packet.size());
    EXPECT_GT(packet.size(), payload.size());

    // A packet that does not open: both prefixes, the two-blank one first.
    const Bytes junk(60, 0x5a);
    co_await ss_server.async_send_to(asio::buffer(junk), from, asio::use_awaitable);
    // Receiving takes the optional slot, not the path, so the path is moved in here. `ss_path`
    // must not be used for sending after this.
    std::optional<OutboundDatagram> ss_slot(std::move(*ss_path));
    Bytes buf;
    auto bad = co_await recv_outbound_datagram(ss_slot, counters, buf);
    EXPECT_FALSE(bad);
    EXPECT_TRUE(
        bad.error().display().starts_with("shadowsocks udp recv  err:shadowsocks udp recv err:"))
        << bad.error().display();
    EXPECT_EQ(received.load(), 0u);

    // SOCKS5: only the payload counts; an empty buffer is grown to 64 KiB.
    sent = 0;
    udp::socket relay(ex, udp::endpoint(kLoopback, 0));
    ScriptedSocks server(ex);
    asio::co_spawn(ex, server.serve(reply_bound("127.0.0.1", relay.local_endpoint().port())),
                   asio::detached);
    const auto socks = outbound(
        resolved::Socks5{.relay = config::TcpRecord{ip("127.0.0.1", server.port())}}, endpoint());
    auto opened = co_await open_outbound_datagram(socks, context);
    EXPECT_TRUE(opened) << opened.error().display();
    if (!opened) co_return;
    std::optional<OutboundDatagram> slot(std::move(*opened));
    auto socks_sent = co_await send_outbound_datagram(*slot, counters, target, payload_bytes);
    EXPECT_TRUE(socks_sent);
    EXPECT_EQ(sent.load(), 100u);
    // This also replaces `from`, which held the Shadowsocks client until now, with the SOCKS5
    // client's address. The big datagram below would go to the wrong socket without it.
    auto wire = co_await receive_one(relay, from);
    EXPECT_EQ(wire.size(), 110u);
    const Bytes big = cat({hex("0000 00 01 cb007105 0035"), Bytes(65000, 'b')});
    co_await relay.async_send_to(asio::buffer(big), from, asio::use_awaitable);
    Bytes empty;
    auto got = co_await recv_outbound_datagram(slot, counters, empty);
    EXPECT_TRUE(got) << got.error().display();
    // The buffer keeps its grown size and is not cut to the datagram, so a caller must go by
    // `len`: 65000 valid bytes out of 65536.
    EXPECT_EQ(empty.size(), 65536u);
    EXPECT_EQ(got->len, 65000u);
    EXPECT_EQ(received.load(), 65000u);

    // A datagram over the IPv4 limit and one that cannot be built fail that
    // datagram only.
    const Bytes oversized(65507 - 10 + 1, 'o');
    const base::ByteSpan oversized_bytes(oversized);
    auto too_big = co_await send_outbound_datagram(*slot, counters, target, oversized_bytes);
    EXPECT_FALSE(too_big);
    EXPECT_EQ(too_big.error().display(), "socks5 udp send err:Message too long");
    // SOCKS5 stores a name's length in one byte, so 255 is the most it can express and 300 cannot
    // be encoded.
    const Address too_long = Address::domain(std::string(300, 'n'), 53);
    auto refused = co_await send_outbound_datagram(*slot, counters, too_long, payload_bytes);
    EXPECT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with("socks5 udp send err:"));
    // Still the 100 bytes of the one good send: neither failed datagram was counted.
    EXPECT_EQ(sent.load(), 100u);
  });
}

// An empty slot makes the receive wait instead of returning an error.
TEST(OutboundDatagram, ReceiveWithoutAPathStaysPending) {
  base::testing::run_async([]() -> asio::awaitable<void> {
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> received{0};
    std::optional<OutboundDatagram> none;
    Bytes buf;
    base::SteadyClock clock;
    auto waiting = recv_outbound_datagram(none, DatagramCounters{sent, received}, buf);
    auto ended = co_await base::with_timeout(clock, 50ms, std::move(waiting));
    // An empty result means that the 50 ms ran out. A receive that ended in any way, even with an
    // error, would give a value here and fail the check.
    EXPECT_FALSE(ended);
  });
}

}  // namespace
}  // namespace tarnix::core
