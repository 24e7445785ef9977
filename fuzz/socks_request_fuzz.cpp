// The SOCKS4/4a request parser and the SOCKS4 and SOCKS5 dialogues of the
// mixed port, run against an in-memory client that sends the input in read
// sizes the input picks. No outbound is active, so a granted CONNECT ends
// before any connection is made.
//
// Input: a settings byte (bit 0: the server has users; bits 1-2: the
// listener's mode), a count and that many read-size bytes, then what the
// client sends; its first byte picks the dialogue as the mixed port does
// (04 SOCKS4, anything else SOCKS5, which refuses other versions itself).
// What the client is sent and how the dialogue ends must not depend on how
// its bytes arrive: each input is also run with the whole input in one read.
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/inbound/socks/socks4_request.hpp"
#include "core/inbound/socks/socks4_server.hpp"
#include "core/inbound/socks/socks5_server.hpp"
#include "support/memory_stream.hpp"

using namespace tarnix;
using namespace tarnix::core::inbound::socks;
using tarnix::core::inbound::InboundMode;
namespace asio = boost::asio;

namespace {

// The bytes the client is sent, then the dialogue's outcome.
std::string dialogue(std::uint8_t flags, std::span<const std::uint8_t> client_bytes,
                     fuzz::ReadSizes sizes) {
  SocksSettings settings;
  auto users = std::make_shared<SocksUserTable>();
  if (flags & 1) users->emplace("alice", "s3cret");
  settings.users = std::move(users);
  const std::uint8_t mode = (flags >> 1) & 3;
  settings.mode = mode == 0 ? InboundMode::TcpAndUdp : static_cast<InboundMode>(mode);
  settings.udp_associate = core::SocketAddress{asio::ip::make_address("127.0.0.1"), 1086};
  settings.context.outbound = [] { return std::optional<core::ResolvedOutbound>(); };
  settings.context.clock = std::make_shared<base::ManualClock>();
  const auto deadline = settings.context.clock->now() + settings.handshake_timeout;
  const asio::ip::tcp::endpoint client(asio::ip::make_address("192.0.2.7"), 40000);

  fuzz::MemoryStream stream(client_bytes, sizes);
  std::string outcome;
  fuzz::run_to_end([&]() -> asio::awaitable<void> {
    SocksResult result;
    if (!client_bytes.empty() && client_bytes[0] == 0x04)
      result = co_await handle_socks4_connection(stream, settings, deadline);
    else
      result = co_await handle_socks5_connection(stream, client, settings, deadline);
    outcome = result ? "ok" : result.error().display();
  });
  const auto& written = stream.written();
  return std::string(written.begin(), written.end()) + "|" + outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::uint8_t flags = in.u8();
  const fuzz::ReadSizes sizes(in.take(in.u8() % 16));
  const auto client_bytes = in.rest();

  // The pure parser first, on everything the client sends: a request it
  // finds is complete at its size, and no shorter prefix is a request.
  if (auto parsed = parse_socks4_request(client_bytes); parsed && *parsed) {
    const std::size_t n = (*parsed)->size;
    if (n > client_bytes.size()) std::abort();
    (void)(*parsed)->target.to_string();
    auto exact = parse_socks4_request(client_bytes.first(n));
    if (!exact || !*exact || (*exact)->size != n || (*exact)->target != (*parsed)->target)
      std::abort();
    for (const std::size_t k : {n - 1, n / 2, std::size_t{8}}) {
      if (k >= n) continue;
      auto prefix = parse_socks4_request(client_bytes.first(k));
      if (!prefix || *prefix) std::abort();
    }
  }

  if (dialogue(flags, client_bytes, sizes) != dialogue(flags, client_bytes, fuzz::ReadSizes({})))
    std::abort();
  return 0;
}
