// The core's DNS resolver: plain DNS over UDP with TCP for truncated answers,
// DNS over TLS and over HTTPS, the name servers asked in order, and a small
// answer cache.
//
// One query (a name and a type) goes to the servers in their order. Each
// server gets up to `attempts` tries, each bounded by `timeout`: a fresh UDP
// socket (random port, random ID, connected to the server) and, when the
// answer comes truncated, the same question over a new TCP connection. Secure
// servers are asked over TLS connections that the resolver keeps open for
// the queries that follow (see dns_over_tls.hpp and dns_over_https.hpp); a
// resolver with such servers builds their TLS client configuration when it
// is made: the system's public roots plus the secure-DNS certificate list of
// the settings, and the service's client identity when it has one.
// Answers that do not carry our ID and question are dropped as forged or late
// ones would be. SERVFAIL, REFUSED and other error codes, time-outs and
// socket errors move on to the next try, then the next server. "No such
// name" and "no records of that type" end the query only when the server is
// trusted with negative answers; otherwise the next server is asked. When no
// server gives an answer, a negative answer seen on the way wins, else the
// last failure is returned.
//
// Queries offer EDNS0 with a UDP payload of kEdnsUdpPayload bytes, so that
// most answers fit one datagram; no other option is sent.
//
// Cache, keyed by name (any letter case) and type, least recently used entry
// pushed out when full:
//   answers            for their smallest TTL, at most kMaxPositiveTtl;
//                      a TTL of 0 is not kept
//   negative answers   of trusted servers only, for the SOA's negative TTL
//                      (RFC 2308), kNegativeTtlWithoutSoa when the answer
//                      has no SOA, and at most kMaxNegativeTtl
// A cache hit does no I/O.
//
// Safe to use from any number of tasks at once; the cache is behind a lock
// held only for one look-up or one insertion.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "core/dns/dns_error.hpp"
#include "core/dns/message.hpp"
#include "core/dns/name_server.hpp"
#include "core/relay/socket_options.hpp"

namespace tarnix::core::dns {

inline constexpr std::uint16_t kEdnsUdpPayload = 1232;
inline constexpr std::chrono::seconds kMaxPositiveTtl{86'400};
inline constexpr std::chrono::seconds kMaxNegativeTtl{60};
inline constexpr std::chrono::seconds kNegativeTtlWithoutSoa{10};

struct ResolverOptions {
  // Bounds one try with one server, UDP and TCP together.
  base::Clock::duration timeout = std::chrono::seconds(5);
  // Tries per server (at least one is made).
  unsigned attempts = 2;
  // Entries of the answer cache; 0 keeps nothing.
  std::size_t cache_size = 64;
  // Time-outs and cache expiry run on this clock.
  std::shared_ptr<base::Clock> clock = std::make_shared<base::SteadyClock>();
};

// The result of an address lookup: the answer records of the A query, then
// those of the AAAA query, as the servers sent them (CNAME records included),
// ready to be put into a response.
struct AddressLookup {
  std::vector<Record> records;

  // The addresses of the A and AAAA records, in record order.
  std::vector<boost::asio::ip::address> addresses() const;
};

class AnswerCache;
namespace detail {
struct SecureDnsConfig;
class SecureConnectionPool;
}  // namespace detail

class DnsResolver : public std::enable_shared_from_this<DnsResolver> {
 public:
  DnsResolver(std::vector<NameServerEntry> servers, relay::SocketOptions socket_options,
              ResolverOptions options = {});
  ~DnsResolver();
  DnsResolver(const DnsResolver&) = delete;
  DnsResolver& operator=(const DnsResolver&) = delete;

  bool has_servers() const { return !servers_.empty(); }
  const std::vector<NameServerEntry>& servers() const { return servers_; }

  // The IPv4 and IPv6 addresses of `name` (presentation form, with or
  // without the final "."; no search domain is added), both queries asked at
  // once. Succeeds when either query found records; when both fail, the A
  // query's error is returned (NoSuchName when the name does not exist,
  // NoRecordsFound when it has no address records). `name` must stay valid until the lookup ends.
  boost::asio::awaitable<std::expected<AddressLookup, DnsError>> lookup_ip(std::string_view name);

  // What lookup_ip(name) gives when the cache answers both queries (or the
  // name is invalid), found without any wait; nothing when either query
  // would have to ask a server.
  std::optional<std::expected<AddressLookup, DnsError>> cached_lookup_ip(std::string_view name);

 private:
  using QueryResult = std::expected<std::vector<Record>, DnsError>;

  boost::asio::awaitable<QueryResult> query(Question question);
  // The cache's answer to a query; nothing on a miss.
  std::optional<QueryResult> cached_query(const Question& question);

  const std::vector<NameServerEntry> servers_;
  const relay::SocketOptions socket_options_;
  const ResolverOptions options_;
  std::unique_ptr<AnswerCache> cache_;
  // Only with Tls or Https servers.
  std::unique_ptr<const detail::SecureDnsConfig> secure_config_;
  std::unique_ptr<detail::SecureConnectionPool> pool_;
};

// A resolver over the servers of `texts`, in their order; a text met before
// is not looked at again, and a text of no known form is skipped. Always a
// resolver, possibly without servers (then every lookup fails with
// NoConnections).
std::shared_ptr<DnsResolver> parse_dns_servers(const std::vector<std::string>& texts,
                                               const relay::SocketOptions& socket_options,
                                               ResolverOptions options = {});

// A resolver with the one built-in fallback server: plain UDP, port 53,
// negative answers trusted.
std::shared_ptr<DnsResolver> fallback_dns_config(const relay::SocketOptions& socket_options,
                                                 ResolverOptions options = {});

}  // namespace tarnix::core::dns
