// Shadowsocks UDP against real servers on loopback: ss-server (AEAD methods)
// relaying to a UDP echo run by the test, and the Python 2022 server (its
// in-process "echo" target and its fault switches).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "core/outbound/shadowsocks/udp_socket.hpp"
#include "core/outbound/shadowsocks_keys.hpp"
#include "core/relay/udp_leaf_socket.hpp"
#include "crypto/base64.hpp"
#include "test_support/peer_process.hpp"
#include "test_support/ports.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::core {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using M = ShadowsocksMethod;

using Peer = test::PeerProcess;

// The keys reach the Python server as base64 text in its arguments.
std::string base64(const base::Bytes& bytes) {
  return crypto::base64_encode(bytes);
}

struct Exchange {
  std::string payload;  // sent, and expected back
};

// The received strings and the sources are parallel: entry i of both comes from the answer to
// payload i. done is set once the payload loop is over, also when a failed receive or a missing
// answer broke it off, so error has to be read as well. It stays false when connecting, key setup
// or a send failed.
struct Outcome {
  bool done = false;
  std::vector<std::string> received;
  std::vector<Address> sources;
  std::string error;  // of the first receive that failed
};

// Sends each payload and receives one answer for it, on one association.
Outcome run_association(UdpKeys keys, std::uint16_t server_port, const Address& target,
                        const std::vector<std::string>& payloads,
                        std::optional<std::uint16_t> echo_port) {
  // ctx is declared first, so it is destroyed after echo, whose socket needs its context alive.
  // Both coroutines use these locals by reference, which holds because they resume only inside
  // run_for below.
  asio::io_context ctx;
  Outcome outcome;
  // The test's own UDP echo, for ss-server to relay to.
  std::optional<udp::socket> echo;
  if (echo_port) {
    echo.emplace(ctx, udp::endpoint(asio::ip::make_address("127.0.0.1"), *echo_port));
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          std::vector<std::uint8_t> buf(65536);
          for (;;) {
            udp::endpoint from;
            boost::system::error_code ec;
            // A failed receive ends the echo, and closing the socket further down is such a
            // failure. A failed send is dropped, because ec is made anew on each pass; the
            // client's resend covers the loss.
            const auto n = co_await echo->async_receive_from(
                asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            co_await echo->async_send_to(asio::buffer(buf.data(), n), from,
                                         asio::redirect_error(asio::use_awaitable, ec));
          }
        },
        asio::detached);
  }
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        udp::socket raw(ctx, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        relay::UdpSocket socket(std::move(raw));
        if (auto ok =
                socket.connect(udp::endpoint(asio::ip::make_address("127.0.0.1"), server_port));
            !ok) {
          outcome.error = "connect failed";
          co_return;
        }
        auto leaf = std::make_unique<relay::UdpLeafSocket>(std::move(socket));
        auto ss = ShadowsocksUdpSocket::create(std::move(leaf), std::move(keys));
        if (!ss) {
          outcome.error = *ss.error().custom_text();
          co_return;
        }
        std::vector<std::uint8_t> buf(65536);
        base::SteadyClock clock;
        for (const auto& p : payloads) {
          const base::ByteSpan data = base::as_bytes(p);
          const base::MutableByteSpan into(buf);
          // UDP may lose a datagram on a loaded machine: a payload whose
          // answer does not come within 2 s is sent again (a few times).
          std::optional<base::IoResult<UdpReceived>> answer;
          // A timeout leaves answer empty and leads to another send, while a failed receive fills
          // it with the error and ends the attempts. Five attempts of 2 s allow 10 s for one
          // payload, half of the 20 s that bound the whole run.
          for (int attempt = 0; attempt < 5 && !answer; ++attempt) {
            auto sent = co_await ss->send_to(target, data);
            if (!sent) {
              outcome.error = "send failed";
              co_return;
            }
            auto got = co_await base::with_timeout(clock, 2s, ss->recv_from(into));
            if (got) answer.emplace(std::move(*got));
          }
          if (!answer) {
            outcome.error = "no answer";
            break;
          }
          auto& got = *answer;
          if (!got) {
            const auto* text = got.error().custom_text();
            outcome.error = text ? *text : "recv failed";
            break;
          }
          // The bytes are copied out now because the next receive overwrites buf.
          outcome.received.emplace_back(reinterpret_cast<const char*>(buf.data()), got->len);
          outcome.sources.push_back(got->source);
        }
        outcome.done = true;
        // Closing fails the echo's pending receive, so its coroutine returns and run_for runs out
        // of work instead of waiting for its limit.
        if (echo) echo->close();
      },
      asio::detached);
  // A bound on a broken exchange, not a measure of time: a working one ends
  // at once.
  ctx.run_for(20s);
  return outcome;
}

const std::vector<std::string> kPayloads = {"hello", std::string(1400, 'x'), "third"};

struct AeadCase {
  const char* name;
  M method;
  const char* method_text;
};

// Both sides start from the same password: ss-server gets it as an argument, and the client turns
// it into a key with parse_identity_keys, so a differing derivation would leave the packets
// unreadable.
TEST(ShadowsocksUdpInterop, SsServerAead) {
  const AeadCase cases[] = {
      {"aes-128-gcm", M::Aes128Gcm, "aes-128-gcm"},
      {"aes-256-gcm", M::Aes256Gcm, "aes-256-gcm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("ss-udp");
    const auto port = test::free_loopback_port();
    // peer comes after dir, so it is destroyed before the directory that holds its log. The -u
    // switch turns on the UDP relay.
    Peer peer({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "testpass", "-m",
               c.method_text, "-u"},
              dir / "ss-server.log");
    // A datagram sent before the server has bound its port would be lost, hence the wait for this
    // log line.
    ASSERT_TRUE(peer.wait_log("udp server listening")) << peer.log();
    auto parsed = parse_identity_keys(c.method, "testpass");
    ASSERT_TRUE(parsed);
    UdpKeys keys{c.method, parsed->key, nullptr};
    const auto echo_port = test::free_loopback_port();
    const Address echo = Address::ip(asio::ip::make_address("127.0.0.1"), echo_port);
    const auto out = run_association(std::move(keys), port, echo, kPayloads, echo_port);
    ASSERT_TRUE(out.done) << out.error << "\n" << peer.log();
    EXPECT_EQ(out.received, kPayloads);
    for (const auto& s : out.sources)
      EXPECT_EQ(s, echo);
  }
}

// One run against the Python server. With error empty, replayed or stale packets have to be passed
// over inside recv_from; otherwise the first receive must fail with that text and nothing may be
// delivered.
struct Case2022 {
  const char* name;
  M method;
  std::vector<std::string> faults;
  bool identity_key = false;
  std::string error;  // empty: every payload comes back, in order
};

TEST(ShadowsocksUdpInterop, Python2022Server) {
  // The smallest sizes in the messages add up from the layout: type 1, timestamp 8 and padding
  // length 2 make 11 bytes, with 16 for the session and packet ids and 16 for the tag, so 43. The
  // ChaCha method puts a 24-byte nonce in front, which gives 67. The short packets stay one byte
  // below.
  const Case2022 cases[] = {
      {"aes-128", M::Blake3Aes128Gcm, {}},
      {"aes-256", M::Blake3Aes256Gcm, {}},
      {"chacha", M::Blake3Chacha20Poly1305, {}},
      {"aes-256 with an identity key", M::Blake3Aes256Gcm, {}, true},
      {"aes-128 replayed packets skipped", M::Blake3Aes128Gcm, {"replay-udp"}},
      {"chacha replayed packets skipped", M::Blake3Chacha20Poly1305, {"replay-udp"}},
      {"aes-256 stale packets skipped", M::Blake3Aes256Gcm, {"stale-udp"}},
      {"chacha stale packets skipped", M::Blake3Chacha20Poly1305, {"stale-udp"}},
      {"aes-128 short packet",
       M::Blake3Aes128Gcm,
       {"short-udp"},
       false,
       "packet too short, at least 43 bytes, but found 42 bytes"},
      {"chacha short packet",
       M::Blake3Chacha20Poly1305,
       {"short-udp"},
       false,
       "packet too short, at least 67 bytes, but found 66 bytes"},
      {"aes-256 bad tag", M::Blake3Aes256Gcm, {"bad-tag"}, false, "decrypt payload error"},
      {"chacha wrong type",
       M::Blake3Chacha20Poly1305,
       {"wrong-type"},
       false,
       "invalid socket type, expecting 0x1, but found 0x0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("ss2022-udp");
    // Different fill bytes keep the user key and the identity key apart, so using one for the
    // other cannot work by accident.
    const base::Bytes user(key_len(c.method), 0x3c);
    const base::Bytes identity(key_len(c.method), 0x7e);
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     TARNIX_PEERS_DIR "/ss2022_server.py",
                                     "--method",
                                     std::string(canonical_name(c.method)),
                                     "--key",
                                     base64(user),
                                     "--listen",
                                     "127.0.0.1:0"};
    if (c.identity_key) {
      argv.push_back("--identity-key");
      argv.push_back(base64(identity));
    }
    for (const auto& f : c.faults)
      argv.push_back("--fault=" + f);
    Peer peer(argv, dir / "ss2022.log");
    ASSERT_TRUE(peer.wait_log("ss2022-server ready")) << peer.log();
    const auto log = peer.log();
    // The server listens on port 0 and prints the port it got. The searched text is 16 characters
    // long, so at + 16 is the first digit, and stoi stops after the last one.
    const auto at = log.find("ready 127.0.0.1:");
    const auto port = static_cast<std::uint16_t>(std::stoi(log.substr(at + 16)));

    std::vector<crypto::SecretBytes> ids;
    if (c.identity_key) ids.emplace_back(identity);
    UdpKeys keys{c.method, crypto::SecretBytes(user),
                 std::make_shared<const std::vector<crypto::SecretBytes>>(std::move(ids))};
    const Address echo = Address::domain("echo", 7);
    // An empty payload exercises the padding on the way out.
    const std::vector<std::string> payloads = {"hello", "", std::string(1400, 'y'), "last"};
    const auto out = run_association(std::move(keys), port, echo, payloads, std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(out.done) << out.error << "\n" << peer.log();
      EXPECT_EQ(out.received, payloads);
      for (const auto& s : out.sources)
        EXPECT_EQ(s, echo);
    } else {
      // The failed receive only breaks the loop, so done is true here too and proves nothing; the
      // text and the empty list are what counts.
      EXPECT_EQ(out.error, c.error) << peer.log();
      EXPECT_TRUE(out.received.empty());
    }
  }
}

}  // namespace
}  // namespace tarnix::core
