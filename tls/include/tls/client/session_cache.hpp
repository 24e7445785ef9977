// Where a client configuration keeps what later connections need to resume a
// session or to guess the server's key-exchange group, per server name: the
// interface, and the in-memory cache every configuration gets by default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tls/client/session_value.hpp"
#include "tls/codec/codes.hpp"
#include "tls/provider/server_cert_verifier.hpp"

namespace tarnix::tls {

// Shared by every connection of a configuration, on any thread; none of the
// operations fails. Server names are taken by reference and copied when kept.
class ResumptionStore {
 public:
  virtual ~ResumptionStore() = default;
  virtual std::string debug() const = 0;
  // The group the server chose last time, replacing any earlier one.
  virtual void store_kx_hint(const ServerName& server, NamedGroup group) = 0;
  virtual std::optional<NamedGroup> kx_hint_for(const ServerName& server) const = 0;
  // Replaces the server's TLS 1.2 session.
  virtual void store_tls12_session(const ServerName& server, Tls12SessionValue value) = 0;
  // A copy; the store keeps its own.
  virtual std::optional<Tls12SessionValue> tls12_session_for(const ServerName& server) const = 0;
  virtual void forget_tls12_session(const ServerName& server) = 0;
  // Adds the ticket as the server's newest.
  virtual void push_tls13_ticket(const ServerName& server, Tls13SessionValue value) = 0;
  // Removes and returns the server's newest ticket.
  virtual std::optional<Tls13SessionValue> take_tls13_ticket(const ServerName& server) = 0;
};

// In memory, under one lock. Servers are dropped oldest first by the time
// their entry was created (not by use), and each keeps its last 8 tickets.
// Eviction runs as soon as the arrival queue fills, so a cache for N servers
// holds at most N - 1 of them after any call.
class TlsSessionCache final : public ResumptionStore {
 public:
  static constexpr std::size_t kTicketsPerServer = 8;

  // Room for `tickets` tickets: that many divided by 8 (rounded up) servers.
  explicit TlsSessionCache(std::size_t tickets = 256);
  ~TlsSessionCache() override;
  TlsSessionCache(const TlsSessionCache&) = delete;
  TlsSessionCache& operator=(const TlsSessionCache&) = delete;

  std::string debug() const override;
  void store_kx_hint(const ServerName& server, NamedGroup group) override;
  std::optional<NamedGroup> kx_hint_for(const ServerName& server) const override;
  void store_tls12_session(const ServerName& server, Tls12SessionValue value) override;
  std::optional<Tls12SessionValue> tls12_session_for(const ServerName& server) const override;
  void forget_tls12_session(const ServerName& server) override;
  void push_tls13_ticket(const ServerName& server, Tls13SessionValue value) override;
  std::optional<Tls13SessionValue> take_tls13_ticket(const ServerName& server) override;

  std::size_t max_servers() const { return max_servers_; }
  // Servers that have an entry now.
  std::size_t server_count() const;

 private:
  struct ServerData;
  // DNS names hash and compare ignoring ASCII case; a name never equals an
  // address. The hash is keyed per cache.
  struct KeyHash {
    std::uint64_t k0;
    std::uint64_t k1;
    std::size_t operator()(const ServerName& name) const;
  };
  struct KeyEqual {
    bool operator()(const ServerName& a, const ServerName& b) const;
  };
  using Table = std::unordered_map<ServerName, ServerData, KeyHash, KeyEqual>;

  // Applies `change` to the server's entry under the lock, creating the
  // entry first when missing (and then evicting the oldest server once the
  // arrival queue is full).
  template <class Change>
  void store(const ServerName& server, Change&& change);
  ServerData* find(const ServerName& server);
  const ServerData* find(const ServerName& server) const;

  const std::size_t max_servers_;
  mutable std::mutex mutex_;
  std::unique_ptr<Table> servers_;
  // Server names in the order their entries were created: a ring of
  // max_servers_ slots, oldest at arrival_head_.
  std::vector<std::optional<ServerName>> arrival_;
  std::size_t arrival_head_ = 0;
  std::size_t arrival_count_ = 0;
};

}  // namespace tarnix::tls
