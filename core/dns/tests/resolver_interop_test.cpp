// The resolver against real name servers on loopback: dnsmasq with records
// from its command line, a Python server that truncates every UDP answer,
// and a UDP socket that never answers.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async_test_support.hpp"
#include "base/task.hpp"
#include "core/dns/dns_resolver.hpp"
#include "dns_peers.hpp"
#include "relay_test_support.hpp"

namespace tarnix::core::dns {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using base::testing::run_async;
using namespace std::chrono_literals;
using test::Dnsmasq;
using testing::BlackHole;
using testing::TruncatingServer;

using LookupResult = std::expected<AddressLookup, DnsError>;

// Blocks until the coroutine has ended, which is what makes the reference captures and the
// unchecked dereference of result valid. The optional only carries the value out of the coroutine;
// success or failure is inside the LookupResult.
LookupResult lookup(DnsResolver& resolver, const std::string& name) {
  std::optional<LookupResult> result;
  run_async([&]() -> asio::awaitable<void> { result = co_await resolver.lookup_ip(name); });
  return std::move(*result);
}

// A failed lookup gives an empty list, just as a success without addresses would, so expect_result
// checks has_value() before it compares.
std::vector<std::string> addresses_of(const LookupResult& result) {
  std::vector<std::string> out;
  if (result) {
    for (const auto& address : result->addresses())
      out.push_back(address.to_string());
  }
  return out;
}

std::string shown(const LookupResult& result) {
  if (result) return "addresses " + ::testing::PrintToString(addresses_of(result));
  return std::string(dns_error_kind_name(result.error().kind)) + ": " + result.error().text;
}

// The default clock is built anew for each call, so resolvers made with quick() share no time
// source. A test that has to move time passes its own ManualClock instead.
ResolverOptions quick(std::shared_ptr<base::Clock> clock = std::make_shared<base::SteadyClock>()) {
  // Long enough for a loaded machine, short enough for the silent servers.
  return {.timeout = 1000ms, .attempts = 2, .cache_size = 64, .clock = std::move(clock)};
}

// What a lookup should give: addresses in order, or an error.
using Expected = std::variant<std::vector<std::string>, DnsError>;

// The order of addresses counts, and an error must match as a whole DnsError, not just in its
// kind. A failed ASSERT leaves this helper but not the calling test, so a loop over cases goes on
// to its next row.
void expect_result(const LookupResult& result, const Expected& expected) {
  if (const auto* addresses = std::get_if<std::vector<std::string>>(&expected)) {
    ASSERT_TRUE(result.has_value()) << shown(result);
    EXPECT_EQ(addresses_of(result), *addresses);
  } else {
    ASSERT_FALSE(result.has_value()) << shown(result);
    EXPECT_EQ(result.error(), std::get<DnsError>(expected)) << shown(result);
  }
}

// Pointers to const char* do not convert to std::string, so the braces pick vector's iterator-pair
// constructor, which makes one string of each item. The named vector type also tells Expected
// which alternative is meant.
std::vector<std::string> v(std::initializer_list<const char*> items) {
  return {items.begin(), items.end()};
}

TEST(ResolverInterop, AnswersFromDnsmasq) {
  // --local=/test/ makes dnsmasq answer for names under test itself, so an unknown one is
  // NXDOMAIN, while other.example lies outside and is refused. --address covers every name below
  // svc.test too, hence a.b.svc.test.
  Dnsmasq server({"--local=/test/", "--host-record=host.test,127.0.0.3,::3",
                  "--host-record=v4.test,10.0.0.4", "--host-record=v6.test,::6",
                  "--address=/svc.test/127.0.0.2", "--txt-record=txt.test,hello"});
  DnsResolver resolver({testing::entry_of(server)}, {}, quick());
  // The error text names the server with its port, known only once dnsmasq runs, so the expected
  // text is put together here.
  const std::string refused =
      "server 127.0.0.1:" + std::to_string(server.port()) + " answered REFUSED for ";
  const struct {
    const char* name;
    Expected expected;
  } cases[] = {
      {"host.test", v({"127.0.0.3", "::3"})},
      {"HOST.Test.", v({"127.0.0.3", "::3"})},
      {"v4.test", v({"10.0.0.4"})},
      {"v6.test", v({"::6"})},
      {"a.b.svc.test", v({"127.0.0.2"})},
      {"missing.test",
       DnsError{DnsErrorKind::NoSuchName, "no records found for missing.test. IN A"}},
      // The name exists, without addresses: not the same as a missing name.
      {"txt.test", DnsError{DnsErrorKind::NoRecordsFound, "no records found for txt.test. IN A"}},
      {"other.example", DnsError{DnsErrorKind::Proto, refused + "other.example. IN A"}},
      {"a..b", DnsError{DnsErrorKind::Proto, "invalid domain name \"a..b\""}},
  };
  // One resolver serves all rows, so a row can be answered from what an earlier one left in the
  // cache: HOST.Test. follows host.test and must give the same addresses either way.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_result(lookup(resolver, c.name), c.expected);
  }

  // The records themselves, ready to go into a response: the A query's
  // first, as the server wrote them.
  auto result = lookup(resolver, "host.test");
  ASSERT_TRUE(result.has_value()) << shown(result);
  // The host-record option names one IPv4 and one IPv6 address, so the two queries bring one
  // record each.
  ASSERT_EQ(result->records.size(), 2u);
  EXPECT_EQ(result->records[0].type(), kTypeA);
  EXPECT_EQ(result->records[1].type(), kTypeAaaa);
  for (const Record& record : result->records) {
    // The owner is the absolute name, with its final dot, though the lookup was given the name
    // without one.
    EXPECT_EQ(record.owner().text(), "host.test.");
    EXPECT_EQ(record.klass(), kClassIn);
    EXPECT_EQ(record.ttl(), 60u);
  }
}

// One shared resolver, many lookups at once on the runtime's four threads:
// every one gets its own answer, fresh or cached.
TEST(ResolverInterop, ConcurrentLookupsShareOneResolver) {
  Dnsmasq server({"--local=/test/", "--address=/svc.test/127.0.0.2"});
  auto resolver = std::make_shared<DnsResolver>(std::vector{testing::entry_of(server)},
                                                relay::SocketOptions{}, quick());
  // With i % 6 the 24 lookups share six names, four lookups to a name: 0, 6, 12 and 18 all ask for
  // n0.svc.test. Equal and different names are thus in flight together.
  constexpr int kLookups = 24;
  std::vector<std::string> names;
  for (int i = 0; i < kLookups; ++i)
    names.push_back("n" + std::to_string(i % 6) + ".svc.test");
  // Sized before any task starts: each task writes its own element and the vector never
  // reallocates, so the tasks need no lock among themselves.
  std::vector<std::optional<LookupResult>> results(kLookups);
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<base::Task<void>> tasks;
    for (int i = 0; i < kLookups; ++i) {
      // i is captured by value because the loop changes it while earlier tasks may still be
      // running; the rest is captured by reference and outlives the joins below.
      tasks.push_back(base::spawn(ex, [&, i]() -> asio::awaitable<void> {
        results[i] = co_await resolver->lookup_ip(names[i]);
      }));
    }
    // Every task is joined before the coroutine ends, so the results are complete when they are
    // read below. The join's own result tells whether the task ran to its end, not whether the
    // lookup found anything.
    for (auto& task : tasks)
      EXPECT_TRUE((co_await task.join()).has_value());
  });
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value());
    expect_result(*result, v({"127.0.0.2"}));
  }
}

// Answers are kept for their TTL (60 s here) and negative answers for 10 s
// (no SOA); within those times the resolver does not ask: the server is
// replaced by one with other records on the same port, and only expiry
// brings the new records.
TEST(ResolverInterop, CacheAnswersUntilExpiry) {
  auto clock = std::make_shared<base::ManualClock>();
  auto server = std::make_unique<Dnsmasq>(
      std::vector<std::string>{"--local=/test/", "--host-record=host.test,127.0.0.3"});
  // Kept apart because the replacement needs the same port after the first server object is gone.
  const std::uint16_t port = server->port();
  DnsResolver resolver({testing::entry_of(*server)}, {}, quick(clock));
  const DnsError missing{DnsErrorKind::NoSuchName, "no records found for missing.test. IN A"};
  // These two lookups fill the cache at time zero of the test, one with a positive and one with a
  // negative answer; the expiry times below count from here.
  expect_result(lookup(resolver, "host.test"), v({"127.0.0.3"}));
  expect_result(lookup(resolver, "missing.test"), missing);

  // The old server must go first to free the port. Assigning the new one directly would construct
  // it while the old one still held the port.
  server.reset();
  server =
      std::make_unique<Dnsmasq>(std::vector<std::string>{"--host-record=host.test,127.0.0.9",
                                                         "--host-record=missing.test,10.0.0.9"},
                                port);
  expect_result(lookup(resolver, "Host.Test"), v({"127.0.0.3"}));
  expect_result(lookup(resolver, "missing.test"), missing);
  // One nanosecond before the 10 s are over the negative answer still holds; the next step lands
  // on exactly 10 s, where it no longer does.
  clock->advance(10s - 1ns);
  expect_result(lookup(resolver, "missing.test"), missing);
  clock->advance(1ns);
  expect_result(lookup(resolver, "missing.test"), v({"10.0.0.9"}));
  // 10 s + 49 s = 59 s since the first lookup, still inside the TTL of 60 s; one more second
  // reaches the expiry itself.
  clock->advance(49s);
  expect_result(lookup(resolver, "host.test"), v({"127.0.0.3"}));
  clock->advance(1s);
  expect_result(lookup(resolver, "host.test"), v({"127.0.0.9"}));
}

TEST(ResolverInterop, TruncatedAnswerIsAskedAgainOverTcp) {
  TruncatingServer server(40);
  // The Python server is slow on a loaded machine: no short time-out here.
  DnsResolver resolver({testing::udp_server(server.port())}, {}, {});
  auto result = lookup(resolver, "big.test");
  std::vector<std::string> expected;
  for (int i = 1; i <= 40; ++i)
    expected.push_back("10.1.0." + std::to_string(i));
  expect_result(result, expected);
  // A and AAAA must each have gone out over both transports. The search looks for each line
  // anywhere in the log, so it does not check their order.
  const std::string log = server.log();
  for (const char* line :
       {"udp big.test. A\n", "tcp big.test. A\n", "udp big.test. AAAA\n", "tcp big.test. AAAA\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " missing from\n" << log;
}

// Which servers are asked, in which order, and what ends a query.
TEST(ResolverInterop, ServersInTurn) {
  BlackHole hole;
  Dnsmasq local({"--local=/test/", "--host-record=host.test,127.0.0.3"});
  // This server has addresses for the two names that local denies or refuses, so the address in a
  // result shows which server gave it.
  Dnsmasq other({"--host-record=missing.test,10.7.7.7", "--host-record=host.example,10.8.8.8"});
  relay::testing::Listener tls_port;  // no secure server may ever connect here
  auto secure = [&](DnsTransport transport, std::optional<std::string> name) {
    return NameServerEntry{ip::make_address("127.0.0.1"), tls_port.endpoint().port(), transport,
                           std::move(name), false};
  };
  const std::string tls_server = "127.0.0.1:" + std::to_string(tls_port.endpoint().port());
  const DnsError missing{DnsErrorKind::NoSuchName, "no records found for missing.test. IN A"};

  // The two rows with local and other for missing.test differ only in the flag given to entry_of:
  // trusted, the lookup ends with local's NXDOMAIN; untrusted, it goes on and finds 10.7.7.7.
  const struct {
    const char* name;
    std::vector<NameServerEntry> servers;
    const char* query;
    Expected expected;
  } cases[] = {
      {"a server that never answers",
       {hole.entry()},
       "host.test",
       DnsError{DnsErrorKind::Timeout, "request timed out"}},
      {"silent first server, answering second",
       {hole.entry(), testing::entry_of(local)},
       "host.test",
       v({"127.0.0.3"})},
      {"refusing first server, answering second",
       {testing::entry_of(local), testing::entry_of(other)},
       "host.example",
       v({"10.8.8.8"})},
      {"a trusted NXDOMAIN is final",
       {testing::entry_of(local), testing::entry_of(other)},
       "missing.test",
       missing},
      {"an untrusted NXDOMAIN asks the next server",
       {testing::entry_of(local, false), testing::entry_of(other)},
       "missing.test",
       v({"10.7.7.7"})},
      {"an untrusted NXDOMAIN alone", {testing::entry_of(local, false)}, "missing.test", missing},
      {"no servers",
       {},
       "host.test",
       DnsError{DnsErrorKind::NoConnections, "no connections available"}},
      {"dns over tls with an empty name",
       {secure(DnsTransport::Tls, "")},
       "host.test",
       DnsError{DnsErrorKind::Io, "dns over tls server " + tls_server + " has no tls server name"}},
      {"dns over https without a name",
       {secure(DnsTransport::Https, std::nullopt)},
       "host.test",
       DnsError{DnsErrorKind::Io,
                "dns over https server " + tls_server + " has no tls server name"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new resolver for each row: the rows repeat host.test and missing.test, and a shared cache
    // would let one row's answer decide the next.
    DnsResolver resolver(c.servers, {}, quick());
    expect_result(lookup(resolver, c.query), c.expected);
  }
  // Nothing in this test accepts from the listener, so a connection made by any of the rows would
  // still be waiting in its queue.
  EXPECT_EQ(tls_port.queued(), 0u);
}

}  // namespace
}  // namespace tarnix::core::dns
