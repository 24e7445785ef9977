// Opening a session with a tarwan gateway: a connected UDP socket, the login
// request and the gateway's OPENACK (or reject). The registry's keeper logs
// in once per tunnel; the tunnel task logs in again when the gateway closes
// the session or falls silent, passing the old socket and the old session's
// close message along.
//
// Timing: the request goes out at once and again every 3 s while nothing
// usable arrives; 13 s after the start the login fails (in practice after the
// fourth request's 3 s, at about 12 s, since less than a whole second would
// be left for a fifth). Datagrams that do not parse, and every message other
// than a reject or an OPENACK, are dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/byte_stream.hpp"
#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "core/common/address.hpp"
#include "core/config/relay_config.hpp"
#include "core/relay/leaf_context.hpp"
#include "core/relay/tarwan/control_message.hpp"
#include "core/relay/tarwan/packet_cipher.hpp"
#include "core/relay/udp_socket.hpp"

namespace tarnix::core::relay {

// What identifies a tunnel: everything of a tarwan leaf but its target. The
// MTU is clamped to 576..1500.
struct TarwanTunnelKey {
  std::string username;
  std::string password;
  std::string salt;
  Address server;
  std::uint16_t mtu = 1400;
  config::TarwanCipherMode encrypt = config::TarwanCipherMode::xor_;
  friend bool operator==(const TarwanTunnelKey&, const TarwanTunnelKey&) = default;
};
TarwanTunnelKey tarwan_tunnel_key(const config::TarwanLeaf& leaf);

struct TarwanSession {
  std::shared_ptr<UdpSocket> socket;
  std::shared_ptr<const tarwan::PacketCipher> cipher;
  tarwan::IPv4Bytes tunnel_ip{};
  tarwan::IPv4Bytes peer_ip{};  // the router; the tunnel address when the gateway names none
  tarwan::SessionIds session;
  std::uint16_t mtu = 0;  // the key's, lowered to the gateway's, within 576..1500
};

// Given by a re-login: sent once on the old socket and once on the new one
// before every request, with a 1 s pause after when either send went out.
struct TarwanResume {
  std::shared_ptr<UdpSocket> old_socket;
  base::Bytes message;
};

inline constexpr base::Clock::duration kTarwanLoginDeadline = std::chrono::seconds(13);
inline constexpr base::Clock::duration kTarwanLoginRetry = std::chrono::seconds(3);

// With a context the gateway is resolved through it and the socket bound by
// its options; without, through the system resolver (the first IPv4 answer,
// else the first). Errors:
//   Other             "tarwan: cannot resolve gateway {host}"
//   PermissionDenied  "tarwan: gateway {server} rejected login: {reason}" for
//                     rejects of the credentials or account
//   ConnectionRefused the same text for any other reject
//   TimedOut          "tarwan: no OPENACK from {server} within 13s"
//   InvalidData       "tarwan: OPENACK carries no tunnel IP"
// and socket errors as reported. The time limits run on `clock`.
boost::asio::awaitable<base::IoResult<TarwanSession>> open_tarwan_session(
    const TarwanTunnelKey& key, std::shared_ptr<const LeafContext> context,
    std::optional<TarwanResume> resume, base::Clock& clock);

}  // namespace tarnix::core::relay
