// The live tarwan tunnels of the process: at most one per gateway account and
// settings (a TarwanTunnelKey), shared by every stream and UDP socket that
// uses them, opened on demand by one keeper task per key.
//
//   - Many callers asking at once for a key without a tunnel cause one login;
//     they all get its tunnel, or all its error.
//   - A failed login is remembered: every caller within 30 s (a rejected
//     authentication, kind PermissionDenied) or 3 s (anything else) gets a
//     new error of the same kind and text at once, and nothing logs in
//     meanwhile. The next caller after that logs in again.
//   - A tunnel whose task ended or that was closed is never handed out; the
//     next caller opens a new one.
//   - When the last handle of a tunnel goes, its task is aborted and the
//     tunnel closed ("tarwan: tunnel shut down").
//   - A slot that nobody uses and that holds no live tunnel, no login and no
//     running back-off is removed on the next lookup, or when its tunnel task
//     ends.
//
// A login that assigns a broadcast, multicast or unspecified tunnel address
// fails (InvalidData "tarwan: unusable tunnel address {}") with the 3 s
// back-off.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/byte_stream.hpp"
#include "base/clock.hpp"
#include "base/task.hpp"
#include "core/relay/leaf_context.hpp"
#include "core/relay/tarwan_login.hpp"
#include "core/relay/tarwan_tunnel.hpp"

namespace tarnix::core::relay {

inline constexpr std::chrono::seconds kTarwanAuthBackoff{30};
inline constexpr std::chrono::seconds kTarwanBackoff{3};

// What callers hold: a tunnel and its task. The last one to go shuts the
// tunnel down.
class TarwanTunnelHandle {
 public:
  TarwanTunnelHandle(std::shared_ptr<TarwanTunnel> tunnel, base::Task<void> task,
                     std::shared_ptr<std::atomic<bool>> task_ended)
      : tunnel_(std::move(tunnel)), task_(std::move(task)), task_ended_(std::move(task_ended)) {}
  ~TarwanTunnelHandle();
  TarwanTunnelHandle(const TarwanTunnelHandle&) = delete;
  TarwanTunnelHandle& operator=(const TarwanTunnelHandle&) = delete;

  TarwanTunnel& tunnel() const { return *tunnel_; }
  const std::shared_ptr<TarwanTunnel>& shared_tunnel() const { return tunnel_; }
  // The task runs and the tunnel has no close reason.
  bool alive() const;

 private:
  std::shared_ptr<TarwanTunnel> tunnel_;
  base::Task<void> task_;
  std::shared_ptr<std::atomic<bool>> task_ended_;
};
using TarwanTunnelRef = std::shared_ptr<TarwanTunnelHandle>;

struct TarwanTunnelKeyHash {
  std::size_t seed;
  std::size_t operator()(const TarwanTunnelKey& key) const noexcept;
};

class TarwanRegistry : public std::enable_shared_from_this<TarwanRegistry> {
 public:
  // Time (back-off, the tunnels' own rules) runs on `clock`.
  static std::shared_ptr<TarwanRegistry> create(std::shared_ptr<base::Clock> clock);
  // The process's registry, on the steady clock; made on first use.
  static const std::shared_ptr<TarwanRegistry>& process();

  // The live tunnel of `key`, or the outcome of a login for it. `context`
  // resolves the gateway's name and binds its socket, and serves the
  // tunnel's later re-logins (the latest caller's context is kept).
  boost::asio::awaitable<base::IoResult<TarwanTunnelRef>> tunnel_for(
      TarwanTunnelKey key, std::shared_ptr<const LeafContext> context);

  // Slots held now, and logins started so far (for tests and logs).
  std::size_t slots() const;
  std::size_t logins() const { return logins_.load(); }
  base::Clock& clock() const { return *clock_; }

  // Removes the slots nobody needs any more.
  void prune();

 private:
  struct Slot;
  explicit TarwanRegistry(std::shared_ptr<base::Clock> clock);
  std::shared_ptr<Slot> slot_for(const TarwanTunnelKey& key);
  boost::asio::awaitable<void> keep(TarwanTunnelKey key, std::shared_ptr<Slot> slot,
                                    std::shared_ptr<const LeafContext> context);
  boost::asio::awaitable<base::IoResult<TarwanTunnelRef>> open(
      TarwanTunnelKey key, std::shared_ptr<const LeafContext> context);

  const std::shared_ptr<base::Clock> clock_;
  std::atomic<std::size_t> logins_{0};
  mutable std::mutex mutex_;
  std::unordered_map<TarwanTunnelKey, std::shared_ptr<Slot>, TarwanTunnelKeyHash> slots_;
};

}  // namespace tarnix::core::relay
