/*
 * Resolves names by asking the configured servers in order, with a cache in front. An address
 * lookup runs an A and an AAAA query side by side and merges them, so one family is enough for
 * success. Each query tries the cache, then every server for a number of attempts, until one gives
 * records or a negative answer that counts as final. Those two outcomes are cached; timeouts,
 * transport errors and error codes are not. The TLS configuration and connection pool exist only
 * when some server needs them.
 */
#include "core/dns/dns_resolver.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <exception>
#include <limits>
#include <unordered_set>

#include "answer_cache.hpp"
#include "dns_exchange.hpp"
#include "dns_over_tls_config.hpp"
#include "dns_over_tls_pool.hpp"
#include "tarnix/build_settings.hpp"

namespace tarnix::core::dns {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using Clock = base::Clock;

namespace {

bool has_records_of(const std::vector<Record>& records, std::uint16_t type) {
  return std::ranges::any_of(records, [type](const Record& r) { return r.type() == type; });
}

// The shortest TTL decides, since the records are cached as one set: TTLs of 300 and 60 give 60
// seconds, if the cap allows it. The caller passes at least one record; an empty list would yield
// the cap.
Clock::duration positive_lifetime(const std::vector<Record>& records) {
  std::uint32_t ttl = std::numeric_limits<std::uint32_t>::max();
  for (const Record& record : records)
    ttl = std::min(ttl, record.ttl());
  return std::min<Clock::duration>(std::chrono::seconds(ttl), kMaxPositiveTtl);
}

Clock::duration negative_lifetime(const Message& response) {
  const auto ttl = response.negative_ttl();
  const std::chrono::seconds lifetime = ttl ? std::chrono::seconds(*ttl) : kNegativeTtlWithoutSoa;
  return std::min<Clock::duration>(lifetime, kMaxNegativeTtl);
}

DnsError negative(const Question& question, bool no_such) {
  return no_such ? no_such_name(question) : no_records_found(question);
}

// lookup_ip's result from the results of its A and AAAA queries.
std::expected<AddressLookup, DnsError> combined_lookup(
    std::expected<std::vector<Record>, DnsError> a,
    std::expected<std::vector<Record>, DnsError> aaaa) {
  // When both fail, the error of the A query stands for the two. When one fails, its error is
  // dropped and the other's records are the result.
  if (!a && !aaaa) return std::unexpected(std::move(a.error()));
  AddressLookup lookup;
  if (a) lookup.records = std::move(*a);
  if (aaaa) std::ranges::move(*aaaa, std::back_inserter(lookup.records));
  return lookup;
}

}  // namespace

std::vector<ip::address> AddressLookup::addresses() const {
  std::vector<ip::address> out;
  for (const Record& record : records) {
    if (auto address = record.ip()) out.push_back(*address);
  }
  return out;
}

// The cache size is read from options_, as the parameter has been moved from by then; options_
// must therefore be declared before cache_.
DnsResolver::DnsResolver(std::vector<NameServerEntry> servers, relay::SocketOptions socket_options,
                         ResolverOptions options)
    : servers_(std::move(servers)),
      socket_options_(std::move(socket_options)),
      options_(std::move(options)),
      cache_(std::make_unique<AnswerCache>(options_.cache_size)) {
  const bool secure = std::ranges::any_of(
      servers_, [](const NameServerEntry& s) { return s.transport != DnsTransport::Udp; });
  // Otherwise both pointers stay null, and query() passes them on as null in the exchange context.
  if (secure) {
    secure_config_ =
        std::make_unique<const detail::SecureDnsConfig>(detail::build_secure_dns_config());
    pool_ = std::make_unique<detail::SecureConnectionPool>();
  }
}

DnsResolver::~DnsResolver() = default;

asio::awaitable<std::expected<AddressLookup, DnsError>> DnsResolver::lookup_ip(
    std::string_view name) {
  using asio::experimental::make_parallel_group;
  using asio::experimental::wait_for_all;

  // Keeps the resolver alive for the whole lookup when it is shared.
  const auto self = weak_from_this().lock();
  // `name` is a view and is read only here and in the error below, before the first suspension;
  // the caller must keep it alive until then.
  auto parsed = DnsName::from_text(name);
  if (!parsed) co_return std::unexpected(invalid_name(name));

  auto ex = co_await asio::this_coro::executor;
  auto a_op = query(Question{*parsed, kTypeA, kClassIn});
  auto aaaa_op = query(Question{*parsed, kTypeAaaa, kClassIn});
  // Waits for both even if one fails early, so neither query outlives this coroutine's frame.
  auto [order, a_failure, a, aaaa_failure, aaaa] =
      co_await make_parallel_group(asio::co_spawn(ex, std::move(a_op), asio::deferred),
                                   asio::co_spawn(ex, std::move(aaaa_op), asio::deferred))
          .async_wait(wait_for_all(), asio::use_awaitable);
  // Set only when a query threw; ordinary DNS failures arrive as values in `a` and `aaaa`.
  if (a_failure) std::rethrow_exception(a_failure);
  if (aaaa_failure) std::rethrow_exception(aaaa_failure);

  co_return combined_lookup(std::move(a), std::move(aaaa));
}

// Answers without suspending, and only if both queries are in the cache. With A cached and AAAA
// missing it returns nullopt, and the caller has to use lookup_ip(). An invalid name is an answer
// too, since no server could change it.
std::optional<std::expected<AddressLookup, DnsError>> DnsResolver::cached_lookup_ip(
    std::string_view name) {
  auto parsed = DnsName::from_text(name);
  if (!parsed) return std::unexpected(invalid_name(name));
  Question question{std::move(*parsed), kTypeA, kClassIn};
  auto a = cached_query(question);
  if (!a) return std::nullopt;
  question.type = kTypeAaaa;
  auto aaaa = cached_query(question);
  if (!aaaa) return std::nullopt;
  return combined_lookup(std::move(*a), std::move(*aaaa));
}

std::optional<DnsResolver::QueryResult> DnsResolver::cached_query(const Question& question) {
  auto hit = cache_->get(question, options_.clock->now());
  if (!hit) return std::nullopt;
  // An entry without records is a cached negative answer, and the flag tells which of the two
  // negative errors to rebuild.
  if (!hit->records) return std::unexpected(negative(question, hit->no_such_name));
  return *hit->records;
}

// The question is taken by value because the coroutine starts after the call has returned and must
// own it.
asio::awaitable<DnsResolver::QueryResult> DnsResolver::query(Question question) {
  Clock& clock = *options_.clock;
  if (auto cached = cached_query(question)) co_return std::move(*cached);
  if (servers_.empty()) co_return std::unexpected(no_connections());

  const detail::ExchangeContext context{socket_options_, clock, options_.timeout,
                                        secure_config_.get(), pool_.get()};
  std::optional<DnsError> failure;
  // The first negative answer of a server whose word is not final.
  std::optional<DnsError> untrusted_negative;
  for (const NameServerEntry& server : servers_) {
    // At least one attempt is made, even when the option is 0.
    for (unsigned attempt = 0; attempt < std::max(1u, options_.attempts); ++attempt) {
      // A fresh ID for every try: an answer to an earlier one, arriving late,
      // is not taken for this one.
      Message request = Message::query(question, kEdnsUdpPayload);
      auto exchange_op = detail::exchange(server, std::move(request), context);
      // Bounds the whole exchange, connecting included, so one attempt cannot outlast the timeout
      // by adding up its steps.
      auto timed = co_await base::with_timeout(clock, options_.timeout, std::move(exchange_op));
      if (!timed) {
        failure = timeout();
        continue;
      }
      if (!*timed) {
        failure = std::move(timed->error());
        continue;
      }
      const Message& response = **timed;
      const std::uint8_t rcode = response.rcode();
      // Other codes, such as SERVFAIL, say nothing about the name, so they count as a failed
      // attempt and are not cached.
      if (rcode != kRcodeNoError && rcode != kRcodeNxDomain) {
        failure = error_rcode(server, rcode, question);
        continue;
      }
      std::vector<Record> records = response.answers();
      // An answer holding only records of another type, such as a CNAME without its target's
      // address, falls through and is treated as negative.
      if (rcode == kRcodeNoError && has_records_of(records, question.type)) {
        const auto now = clock.now();
        cache_->put_records(question, records, now + positive_lifetime(records), now);
        co_return std::move(records);
      }
      const bool no_such = rcode == kRcodeNxDomain;
      if (server.trust_negative_responses) {
        // The time is read after the exchange, so a slow answer still gets its full lifetime.
        const auto now = clock.now();
        cache_->put_negative(question, no_such, now + negative_lifetime(response), now);
        co_return std::unexpected(negative(question, no_such));
      }
      // This server's word is not final; the next one is asked.
      if (!untrusted_negative) untrusted_negative = negative(question, no_such);
      // Ends the attempts at this server only: it did answer, and asking it again is not expected
      // to change that.
      break;
    }
  }
  // A negative answer outranks failures of other servers: if the first server says there is no
  // such name and the second times out, the caller gets the first's answer. It is not cached, so
  // the next query asks again.
  if (untrusted_negative) co_return std::unexpected(std::move(*untrusted_negative));
  if (!failure) co_return std::unexpected(no_records_found(question));
  co_return std::unexpected(std::move(*failure));
}

std::shared_ptr<DnsResolver> parse_dns_servers(const std::vector<std::string>& texts,
                                               const relay::SocketOptions& socket_options,
                                               ResolverOptions options) {
  std::vector<NameServerEntry> servers;
  // Views into `texts`, which outlives the set. Duplicates are found by exact text, so two
  // spellings of one server are both kept.
  std::unordered_set<std::string_view> seen;
  for (const std::string& text : texts) {
    if (!seen.insert(text).second) continue;
    // A text that does not parse is skipped. If none is left, the resolver is still made, and its
    // queries fail with no_connections().
    if (auto server = parse_name_server(text)) servers.push_back(std::move(*server));
  }
  return std::make_shared<DnsResolver>(std::move(servers), socket_options, std::move(options));
}

std::shared_ptr<DnsResolver> fallback_dns_config(const relay::SocketOptions& socket_options,
                                                 ResolverOptions options) {
  std::vector<NameServerEntry> servers;
  boost::system::error_code ec;
  // The address is a build setting; one that is no address leaves the
  // resolver without servers rather than stopping the service.
  const auto address = ip::make_address(std::string(build::kFallbackDns), ec);
  if (!ec) servers.push_back({address, 53, DnsTransport::Udp, std::nullopt, true});
  return std::make_shared<DnsResolver>(std::move(servers), socket_options, std::move(options));
}

}  // namespace tarnix::core::dns
