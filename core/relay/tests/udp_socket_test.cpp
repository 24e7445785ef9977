/*
 * Exercises the relay's socket set-up on real loopback sockets: path MTU options, bind addresses,
 * listener options and clean-up after a failed step, plus the way a connected UDP leaf gets past
 * an ICMP refusal. Option values are read back from the kernel instead of being taken from the
 * set-up call's result. The asynchronous calls run in a coroutine under run_async, which copies
 * its results into locals of the test body. The fatal checks stand after the run because ASSERT
 * macros return with a plain return, which a coroutine does not allow; inside it the tests use
 * EXPECT and leave with co_return.
 */
#include "core/relay/udp_socket.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <optional>

#include "async_test_support.hpp"
#include "core/relay/leaf_socket.hpp"
#include "core/relay/tcp_listener.hpp"
#include "core/relay/udp_leaf_socket.hpp"
#include "relay_test_support.hpp"

namespace tarnix::core::relay {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using asio::ip::udp;
using base::testing::run_async;

// Each value by its meaning, read back at both levels of an IPv6 socket.
TEST(MtuDiscover, ValuesMapByMeaning) {
  // An empty expected value means the call itself must fail, so no option is read back for that
  // row.
  const struct {
    const char* name;
    std::uint32_t value;
    std::optional<int> expected;  // empty: refused
  } cases[] = {
      {"not set", kMtuDiscoverNotSet, IP_PMTUDISC_WANT},
      {"do", kMtuDiscoverDo, IP_PMTUDISC_DO},
      {"don't", kMtuDiscoverDont, IP_PMTUDISC_DONT},
      {"unknown", 3, std::nullopt},
  };
  for (const auto& c : cases) {
    for (bool ipv6 : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.name << (ipv6 ? " ipv6" : " ipv4"));
      // A new socket per row and family, so an option left by an earlier row cannot satisfy the
      // read below.
      testing::Fd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      auto set = set_mtu_discover(ipv6, fd.get(), c.value);
      if (!c.expected) {
        ASSERT_FALSE(set.has_value());
        EXPECT_EQ(set.error().kind(), base::IoKind::InvalidInput);
        continue;
      }
      ASSERT_TRUE(set.has_value()) << set.error().debug();
      // Read for IPv6 sockets too: one that sends to IPv4-mapped addresses follows the IPPROTO_IP
      // option, so setting the IPv6 level alone would not be enough.
      EXPECT_EQ(testing::int_option(fd.get(), IPPROTO_IP, IP_MTU_DISCOVER), *c.expected);
      if (ipv6) {
        // The IPv6 constants share the IPv4 ones' values on Linux.
        EXPECT_EQ(testing::int_option(fd.get(), IPPROTO_IPV6, IPV6_MTU_DISCOVER), *c.expected);
      }
    }
  }
}

// Reads the option on a socket straight from bind_udp_socket, then again after set_user_mtu on the
// same descriptor, so the second pair of values shows the change from DO to DONT.
TEST(MtuDiscover, NewSocketsSayDoAndAUserMtuSaysDont) {
  std::optional<base::IoError> error;
  // The start value is -1 because the DONT constants are 0 on Linux: starting from 0, a read that
  // did not happen would pass as DONT.
  int fresh = -1, user_v4 = -1, user_v6 = -1;
  run_async([&]() -> asio::awaitable<void> {
    const udp::endpoint local(ip::make_address("::1"), 0);
    auto socket = co_await bind_udp_socket(local);
    error = testing::error_of(socket);
    if (!socket) co_return;
    // The descriptor still belongs to the socket object, which ends with the coroutine, so the
    // options have to be read in here.
    const int fd = socket->socket().native_handle();
    fresh = testing::int_option(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER);
    EXPECT_TRUE(set_user_mtu(true, fd, 1280).has_value());
    user_v4 = testing::int_option(fd, IPPROTO_IP, IP_MTU_DISCOVER);
    user_v6 = testing::int_option(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER);
  });
  ASSERT_FALSE(error.has_value()) << error->debug();
  EXPECT_EQ(fresh, IPV6_PMTUDISC_DO);
  EXPECT_EQ(user_v4, IP_PMTUDISC_DONT);
  EXPECT_EQ(user_v6, IPV6_PMTUDISC_DONT);
}

// A bind address of the other family is passed over, not refused: the socket then binds its own
// family's wildcard address, as it does with no bind address.
TEST(UdpSocketFor, BindsTheBindAddrOnlyForItsFamily) {
  const auto v4 = ip::make_address("127.0.0.2");
  const auto v6 = ip::make_address("::1");
  const struct {
    const char* name;
    Family family;
    std::optional<ip::address> bind_addr;
    ip::address local;
  } cases[] = {
      {"ipv4, none", Family::v4, std::nullopt, ip::address_v4::any()},
      {"ipv6, none", Family::v6, std::nullopt, ip::address_v6::any()},
      {"ipv4, ipv4 bind_addr", Family::v4, v4, v4},
      {"ipv4, ipv6 bind_addr", Family::v4, v6, ip::address_v4::any()},
      {"ipv6, ipv6 bind_addr", Family::v6, v6, v6},
      {"ipv6, ipv4 bind_addr", Family::v6, v4, ip::address_v6::any()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::IoResult<udp::endpoint>> local;
    run_async([&]() -> asio::awaitable<void> {
      const SocketOptions options{.bind_addr = c.bind_addr};
      auto socket = co_await udp_socket_for(c.family, options);
      local = socket ? socket->local_address() : std::unexpected(socket.error());
    });
    ASSERT_TRUE(local->has_value()) << local->error().debug();
    EXPECT_EQ((*local)->address(), c.local);
    // The kernel picks a port at bind time; port 0 would mean the socket was not bound at all,
    // which the wildcard rows could not show by address alone.
    EXPECT_NE((*local)->port(), 0);
  }
}

// A datagram to a closed port draws an ICMP port-unreachable; Linux reports it
// on the connected socket's next call, which must still do its work. A
// receive without waiting finds nothing behind the report, then the
// datagram once it is there.
TEST(UdpSocket, IcmpPortUnreachableDoesNotFailTheNextCall) {
  for (const std::string next : {"receive", "send", "receive without waiting"}) {
    SCOPED_TRACE(next);
    const bool next_is_send = next == "send";
    // A port that was just free: the peer binds it after the first datagram.
    std::uint16_t port = 0;
    {
      // The kernel picks the port, and the end of this block frees it again. Were the probe still
      // bound, the first datagram would be delivered to it and no ICMP report would come.
      testing::Fd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const udp::endpoint any(ip::make_address("127.0.0.1"), 0);
      testing::check(::bind(probe.get(), any.data(), any.size()) == 0, "bind");
      udp::endpoint bound;
      // In and out: the room available goes in, the length written comes back.
      socklen_t len = bound.capacity();
      testing::check(::getsockname(probe.get(), bound.data(), &len) == 0, "getsockname");
      port = bound.port();
    }
    const Address server = Address::ip(ip::make_address("127.0.0.1"), port);
    auto context = testing::make_context();
    std::optional<base::IoResult<std::size_t>> outcome;
    std::string received;
    run_async([&]() -> asio::awaitable<void> {
      // The leaf is built from a pointer, so the address is declared outside the coroutine and
      // outlives it.
      const config::RelayLeaf leaf = &server;
      auto opened = co_await connect_udp_leaf(leaf, *context);
      EXPECT_TRUE(opened.has_value());
      if (!opened) co_return;
      UdpLeafSocket& socket = *opened;
      const auto first = base::as_bytes("nobody");
      EXPECT_TRUE((co_await socket.send(first)).has_value());
      // The refusal is pending once the socket polls as failed.
      const int fd = std::get<UdpSocket>(socket.value()).socket().native_handle();
      // No event is asked for: poll reports an error condition regardless, so this wakes on the
      // refusal itself. Without the wait, the next call could run before the ICMP report arrives
      // and the test would prove nothing.
      EXPECT_TRUE(testing::wait_ready(fd, 0));

      // The peer takes the port only now, with the refusal already pending; bound earlier, it
      // would have received the first datagram.
      testing::Fd peer(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const udp::endpoint peer_at(ip::make_address("127.0.0.1"), port);
      testing::check(::bind(peer.get(), peer_at.data(), peer_at.size()) == 0, "bind peer");
      // The send must both report 5 bytes and reach the peer. Reading the text there tells a real
      // send from one that merely swallowed the pending error.
      if (next_is_send) {
        const auto second = base::as_bytes("hello");
        outcome = co_await socket.send(second);
        received = testing::read_some_text(peer.get());
      } else {
        // The peer is not connected, so it needs the client's own address to answer. The client
        // accepts the answer because it comes from the address and port it is connected to.
        auto client = std::get<UdpSocket>(socket.value()).local_address();
        std::array<std::uint8_t, 16> buf{};
        const base::MutableByteSpan into(buf);
        if (next == "receive without waiting") {
          auto& udp_socket = std::get<UdpSocket>(socket.value());
          // The report was taken: nothing is queued before the datagram.
          EXPECT_FALSE(udp_socket.try_recv(into).has_value());
          // Sent after the empty try_recv above, so that call had the pending report and no data
          // to deal with.
          testing::check(::sendto(peer.get(), "hello", 5, 0, client->data(), client->size()) == 5,
                         "sendto");
          // try_recv does not wait, so the datagram has to be there before it is called.
          EXPECT_TRUE(testing::wait_ready(fd, POLLIN));
          // An empty optional means nothing was queued; it becomes an error here so that the
          // checks after the run fail with a readable text.
          outcome =
              udp_socket.try_recv(into).value_or(std::unexpected(base::IoError::other("none")));
        } else {
          // Here the report is still pending when the datagram is queued, so one recv has to get
          // past the first and return the second.
          testing::check(::sendto(peer.get(), "hello", 5, 0, client->data(), client->size()) == 5,
                         "sendto");
          outcome = co_await socket.recv(into);
        }
        if (*outcome) received = std::string(base::as_text(into.first(**outcome)));
      }
    });
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value()) << outcome->error().debug();
    EXPECT_EQ(**outcome, 5u);
    EXPECT_EQ(received, "hello");
  }
}

// The tunnel carries IPv4 only: a name without an IPv4 address fails before
// any tunnel is asked for.
TEST(UdpLeafSocket, TarwanLeafNeedsAnIpv4Target) {
  // The leaf's target is a name that the context below resolves to an IPv6 address alone, so
  // resolving succeeds and the missing IPv4 address is what fails.
  const config::TarwanLeaf tarwan{.addr = Address::domain("v6only.test", 443)};
  auto context = testing::make_context({}, {{"v6only.test", ip::make_address("2001:db8::3")}});
  std::optional<base::IoError> error;
  run_async([&]() -> asio::awaitable<void> {
    const config::RelayLeaf leaf = &tarwan;
    error = testing::error_of(co_await connect_udp_leaf(leaf, *context));
  });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), base::IoKind::Other);
  EXPECT_EQ(error->display(), "tarwan: no IPv4 address for v6only.test");
}

// Reads the listener's state back from the kernel, once with fast open and once without.
TEST(TcpListener, ListensWithTheBacklogAndFastOpenWhenAsked) {
  for (const bool fast_open : {false, true}) {
    SCOPED_TRACE(fast_open ? "fast open" : "plain");
    std::optional<base::IoError> error;
    tcp_info info{};
    int reuse = -1, fast_open_queue = -1;
    run_async([&]() -> asio::awaitable<void> {
      const ip::tcp::endpoint local(ip::make_address("127.0.0.1"), 0);
      const TcpSocketOptions options{.fast_open = fast_open};
      auto listener = co_await bind_tcp_listener(local, options);
      error = testing::error_of(listener);
      if (!listener) co_return;
      const int fd = listener->native_handle();
      socklen_t len = sizeof info;
      EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
      reuse = testing::int_option(fd, SOL_SOCKET, SO_REUSEADDR);
      fast_open_queue = testing::int_option(fd, IPPROTO_TCP, TCP_FASTOPEN);
    });
    ASSERT_FALSE(error.has_value()) << error->debug();
    // For a listening socket Linux reports the backlog limit in tcpi_sacked. The kernel caps that
    // limit at net.core.somaxconn, so the check needs a system whose cap is at least
    // kListenBacklog.
    EXPECT_EQ(info.tcpi_sacked, static_cast<std::uint32_t>(kListenBacklog));
    EXPECT_EQ(reuse, 1);
    // TCP_FASTOPEN reads back as the length of the queue for pending fast-open requests; 0 means
    // it is off.
    EXPECT_EQ(fast_open_queue, fast_open ? kListenBacklog : 0);
  }
}

// A port whose last listener closed its connections first (they wait in
// TIME_WAIT) can be listened on again at once, as when a core restarts.
TEST(TcpListener, RebindsWhileClosedConnectionsWaitInTimeWait) {
  std::optional<base::IoError> error;
  run_async([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto first = co_await bind_tcp_listener({ip::make_address("127.0.0.1"), 0}, {});
    EXPECT_TRUE(first);
    if (!first) co_return;
    // Taken while the listener is open: the second bind must ask for this very port, not for port
    // 0.
    const ip::tcp::endpoint local = first->local_endpoint();
    ip::tcp::socket client(ex);
    // This finishes before accept is called, because the kernel completes the handshake from the
    // backlog; one coroutine can therefore play both sides in turn.
    co_await client.async_connect(local, asio::use_awaitable);
    auto accepted = co_await first->async_accept(asio::use_awaitable);
    accepted.close();  // the listener's side closes first: TIME_WAIT there
    std::array<char, 1> byte{};
    // End of file shows that the server side's FIN has arrived before the client closes. With the
    // order reversed, TIME_WAIT would fall on the client's port and the listener's port would not
    // be tested.
    auto [eof, n] =
        co_await client.async_read_some(asio::buffer(byte), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(eof, asio::error::eof);
    client.close();
    // The old listener has to be gone first, since a port that is still listened on would be
    // refused for a different reason.
    first->close();
    auto again = co_await bind_tcp_listener(local, {});
    error = testing::error_of(again);
  });
  EXPECT_FALSE(error.has_value()) << error->debug();
}

// A set-up step that fails returns the OS error or the pin's text and closes
// the socket it had made.
TEST(SocketSetUp, FailuresLeaveNoSocketOpen) {
  // This listener and the UDP socket below hold their ports until the test ends, so the attempts
  // to bind them again must fail with AddrInUse.
  testing::Listener taken;
  testing::Fd taken_udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const udp::endpoint udp_any(ip::make_address("127.0.0.1"), 0);
  testing::check(::bind(taken_udp.get(), udp_any.data(), udp_any.size()) == 0, "bind");
  udp::endpoint udp_taken;
  socklen_t len = udp_taken.capacity();
  testing::check(::getsockname(taken_udp.get(), udp_taken.data(), &len) == 0, "getsockname");

  // Relies on no interface having this number.
  const SocketOptions bad_pin{.out_if_luid = 999'999};
  const TcpSocketOptions no_options{};
  const ip::tcp::endpoint listener_in_use = taken.endpoint();
  using Attempt = std::function<asio::awaitable<std::optional<base::IoError>>()>;
  using testing::error_of;
  // The attempts are stored as functions and not as started work, so each socket is created
  // between the two counts below. The table also keeps the lambdas alive while their coroutines
  // use the captured references.
  const struct {
    const char* name;
    Attempt attempt;
    base::IoKind kind;
    const char* text;  // null: the OS's message
  } cases[] = {
      {"tcp listener in use",
       [&]() -> asio::awaitable<std::optional<base::IoError>> {
         co_return error_of(co_await bind_tcp_listener(listener_in_use, no_options));
       },
       base::IoKind::AddrInUse, nullptr},
      {"udp socket in use",
       [&]() -> asio::awaitable<std::optional<base::IoError>> {
         co_return error_of(co_await bind_udp_socket(udp_taken));
       },
       base::IoKind::AddrInUse, nullptr},
      {"udp pin to a missing interface",
       [&]() -> asio::awaitable<std::optional<base::IoError>> {
         co_return error_of(co_await udp_socket_for(Family::v4, bad_pin));
       },
       base::IoKind::InvalidInput, "invalid interface luid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::IoError> error;
    std::size_t before = 0, after = 0;
    run_async([&]() -> asio::awaitable<void> {
      // Counted right around the attempt, so sockets that were already open, such as the two
      // holding the ports, appear in both numbers and cancel out.
      before = testing::open_sockets();
      error = co_await c.attempt();
      after = testing::open_sockets();
    });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), c.kind);
    // The system's own message is not compared; for those rows the error kind is enough.
    if (c.text) {
      EXPECT_EQ(error->display(), c.text);
    }
    // A higher count would mean that the failed step left its socket open, which the error alone
    // would not reveal.
    EXPECT_EQ(after, before);
  }
}

}  // namespace
}  // namespace tarnix::core::relay
