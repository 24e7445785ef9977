// Connections to secure name servers kept open between queries, so that
// consecutive queries skip the TCP and TLS handshakes.
//
// A connection is taken for one exchange at a time and given back only after
// an exchange that ended well; one that failed or was cancelled is dropped.
// Kept connections belong to the event loop that opened them and are handed
// out again only to exchanges on that loop, so that a socket is never driven
// by two threads. When a loop shuts down, the connections it holds here are
// closed with it.
#pragma once

#include <boost/asio/execution_context.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "core/dns/name_server.hpp"

namespace tarnix::core::dns::detail {

// A kept connection; each transport has its own kind.
class IdleConnection {
 public:
  virtual ~IdleConnection() = default;
};

class SecureConnectionPool {
 public:
  // Connections kept per server and loop; more are closed when given back.
  static constexpr std::size_t kIdlePerServer = 4;

  SecureConnectionPool();
  ~SecureConnectionPool();
  SecureConnectionPool(const SecureConnectionPool&) = delete;
  SecureConnectionPool& operator=(const SecureConnectionPool&) = delete;

  // The most recently kept connection to `server` of `loop`, or null.
  std::unique_ptr<IdleConnection> take(const NameServerEntry& server,
                                       boost::asio::execution_context& loop);
  void give_back(const NameServerEntry& server, boost::asio::execution_context& loop,
                 std::unique_ptr<IdleConnection> connection);

  // Connections kept now, for every server and loop.
  std::size_t idle() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarnix::core::dns::detail
