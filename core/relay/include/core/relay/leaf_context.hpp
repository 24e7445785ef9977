// What a leaf connect borrows from the running core: the socket options, the
// resolver for names and the clock its time limits run on. The routing
// context supplies one per core run (and a copy per latency probe); tests
// build one with a fixed resolver and a ManualClock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <functional>
#include <memory>

#include "base/byte_stream.hpp"
#include "base/clock.hpp"
#include "core/common/address.hpp"
#include "core/config/relay_config.hpp"
#include "core/relay/socket_options.hpp"

namespace tarnix::core::relay {

class TarwanRegistry;

// Turns a host name into one IP address. The routing core implements it over
// its DNS; a name without any address fails with
// "[DNS] lookup {name} failed, no IP found" (kind Other).
class AddressResolver {
 public:
  virtual ~AddressResolver() = default;
  virtual boost::asio::awaitable<base::IoResult<boost::asio::ip::address>> lookup(
      const DomainName& name) = 0;
};

// Runs the ShadowTLS client handshake over a connected leaf (taken over) and
// hands back the stream of its data phase. The client belongs to the outbound
// protocols above this library; the core's context supplies it.
using ShadowTlsLayer =
    std::function<boost::asio::awaitable<base::IoResult<std::unique_ptr<base::ByteStream>>>(
        std::unique_ptr<base::ByteStream> leaf, const config::ShadowTlsInner& settings)>;

struct LeafContext {
  SocketOptions socket_options;
  // Null: names cannot be resolved and fail the connect.
  std::shared_ptr<AddressResolver> resolver;
  std::shared_ptr<base::Clock> clock = std::make_shared<base::SteadyClock>();
  // The inner layer of a tarmux relay over ShadowTLS. Empty: such a relay
  // fails with kind Unsupported, "tarmux over shadow_tls is not available".
  ShadowTlsLayer shadowtls_layer;
  // The tarwan tunnels of the leaves. Null: the process's registry.
  std::shared_ptr<TarwanRegistry> tarwan_registry;
};

// One socket address for `target`: an IP socket address as it is (no resolver
// is asked), a name through the context's resolver with the name's port.
boost::asio::awaitable<base::IoResult<SocketAddress>> resolve_target(const LeafContext& context,
                                                                     const Address& target);

// The resolver's text for a name without any address.
base::IoError no_ip_found(const DomainName& name);

}  // namespace tarnix::core::relay
