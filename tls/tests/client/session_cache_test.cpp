// The session cache: tickets newest first and at most 8 per server, one TLS
// 1.2 session and one key-exchange hint per server, servers evicted in the
// order they were first stored, names compared ignoring ASCII case.
#include "tls/client/session_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tarnix::tls {
namespace {

// Drives TlsSessionCache through its store, take, read and forget calls, using keys and values
// built from one small number so that a returned value shows which store it came from. Taking a
// ticket removes it, while reading a session or a hint leaves it in place, so the order of calls
// inside a test matters. Eviction is checked through server_count and through reads of servers
// that should be gone. The last test shares one cache between threads and compares the collected
// ticket numbers only after joining them.
ServerName name(std::string_view text) {
  auto parsed = ServerName::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return *parsed;
}

// Distinct numbers give distinct names, s0.example, s1.example and so on, so a loop index is
// enough to address separate cache entries.
ServerName server(int i) {
  return name("s" + std::to_string(i) + ".example");
}

// Tickets and sessions told apart by a number.
Tls13SessionValue ticket(std::uint32_t n) {
  Tls13SessionValue value;
  value.ticket = std::make_shared<const base::Bytes>(base::Bytes{static_cast<std::uint8_t>(n)});
  value.psk = crypto::SecretBytes(base::Bytes(32, static_cast<std::uint8_t>(n)));
  // Keeps the full 32-bit number, while the ticket and PSK bytes above hold only its low 8 bits:
  // ticket(300) has byte 44 but age_add 300. Tests that tell many tickets apart must therefore
  // compare age_add.
  value.age_add = n;
  return value;
}

Tls12SessionValue session(std::uint8_t n) {
  Tls12SessionValue value;
  value.session_id = SessionId::from(base::Bytes(32, n));
  value.ticket = std::make_shared<const base::Bytes>(base::Bytes{n, n});
  value.master_secret = crypto::SecretBytes(base::Bytes(48, n));
  value.server_cert_chain =
      std::make_shared<const CertificateChain>(CertificateChain{OpaqueBytes::owned({n})});
  // The addition is done in int, so it does not wrap with the 8-bit n: session(1) gives 1001 and
  // session(255) gives 1255.
  value.made_at = 1000 + n;
  return value;
}

// Drains the server's tickets as a side effect: the loop ends at the first empty take, so a second
// call without a push in between returns an empty list.
std::vector<std::uint32_t> take_all(TlsSessionCache& cache, const ServerName& who) {
  std::vector<std::uint32_t> out;
  while (auto t = cache.take_tls13_ticket(who))
    out.push_back(t->age_add);
  return out;
}

TEST(TlsSessionCache, TicketsNewestFirstAndAtMostEight) {
  TlsSessionCache cache;
  const auto a = server(1);
  // Nine pushes exceed the limit by one, so ticket 1, the oldest, is dropped and 9 down to 2
  // remain.
  for (std::uint32_t i = 1; i <= 9; ++i)
    cache.push_tls13_ticket(a, ticket(i));
  EXPECT_EQ(take_all(cache, a), (std::vector<std::uint32_t>{9, 8, 7, 6, 5, 4, 3, 2}));

  // Taking and pushing interleaved: each ticket is offered once.
  cache.push_tls13_ticket(a, ticket(10));
  cache.push_tls13_ticket(a, ticket(11));
  // Takes 11 and leaves 10 behind; the next push puts 12 in front of it, hence 12, 10 below.
  EXPECT_EQ(cache.take_tls13_ticket(a)->age_add, 11u);
  cache.push_tls13_ticket(a, ticket(12));
  EXPECT_EQ(take_all(cache, a), (std::vector<std::uint32_t>{12, 10}));

  // The taken value is whole: ticket and PSK.
  cache.push_tls13_ticket(a, ticket(13));
  const auto taken = cache.take_tls13_ticket(a);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken->ticket, base::Bytes{13});
  EXPECT_EQ(taken->psk, crypto::SecretBytes(base::Bytes(32, 13)));
}

TEST(TlsSessionCache, Tls12SessionIsCopiedAndKept) {
  TlsSessionCache cache;
  const auto a = server(1);
  EXPECT_EQ(cache.tls12_session_for(a), std::nullopt);
  cache.store_tls12_session(a, session(1));
  const auto first = cache.tls12_session_for(a);
  const auto again = cache.tls12_session_for(a);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->session_id, SessionId::from(base::Bytes(32, 1)));
  EXPECT_EQ(first->master_secret, crypto::SecretBytes(base::Bytes(48, 1)));
  EXPECT_EQ(first->made_at, 1001u);
  // The copies share the ticket and the chain, not the master secret.
  EXPECT_EQ(first->ticket, again->ticket);
  // Equality of shared pointers compares addresses, so this and the ticket check above prove one
  // shared object rather than equal bytes.
  EXPECT_EQ(first->server_cert_chain, again->server_cert_chain);
  EXPECT_NE(first->master_secret.view().data(), again->master_secret.view().data());

  // A second store replaces the first session; there is no list as there is for tickets.
  cache.store_tls12_session(a, session(2));
  EXPECT_EQ(cache.tls12_session_for(a)->session_id, SessionId::from(base::Bytes(32, 2)));
}

TEST(TlsSessionCache, VersionsAndHintAreIndependent) {
  TlsSessionCache cache;
  const auto a = server(1);
  cache.push_tls13_ticket(a, ticket(1));
  cache.store_tls12_session(a, session(1));
  cache.store_kx_hint(a, NamedGroup::secp256r1);
  cache.store_kx_hint(a, NamedGroup::X25519);

  // Forgetting must clear the session alone. The hint is read straight after, and the ticket
  // pushed earlier is still there when take_all runs.
  cache.forget_tls12_session(a);
  EXPECT_EQ(cache.tls12_session_for(a), std::nullopt);
  EXPECT_EQ(cache.kx_hint_for(a), NamedGroup::X25519);
  cache.store_tls12_session(a, session(3));
  EXPECT_EQ(take_all(cache, a), std::vector<std::uint32_t>{1});
  EXPECT_EQ(cache.tls12_session_for(a)->made_at, 1003u);
  EXPECT_EQ(cache.kx_hint_for(a), NamedGroup::X25519);
  // An entry whose tickets and session are gone stays.
  cache.forget_tls12_session(a);
  // Only the hint is left, since take_all removed the ticket. The server still counts towards the
  // limit.
  EXPECT_EQ(cache.server_count(), 1u);
}

TEST(TlsSessionCache, ReadingUnknownServersAddsNothing) {
  TlsSessionCache cache;
  const auto a = server(1);
  EXPECT_EQ(cache.take_tls13_ticket(a), std::nullopt);
  EXPECT_EQ(cache.tls12_session_for(a), std::nullopt);
  EXPECT_EQ(cache.kx_hint_for(a), std::nullopt);
  // Forgetting is included with the reads because a lookup that inserted a default entry would
  // raise the count and use up room meant for real servers.
  cache.forget_tls12_session(a);
  EXPECT_EQ(cache.server_count(), 0u);
}

TEST(TlsSessionCache, ServerNames) {
  TlsSessionCache cache;
  cache.store_kx_hint(name("Example.COM"), NamedGroup::secp384r1);
  cache.store_kx_hint(name("192.0.2.1"), NamedGroup::secp256r1);
  struct Case {
    const char* name;
    std::optional<NamedGroup> hint;
  };
  const Case cases[] = {
      {"example.com", NamedGroup::secp384r1}, {"EXAMPLE.com", NamedGroup::secp384r1},
      {"example.com.", std::nullopt},  // a different length
      {"example.co", std::nullopt},           {"192.0.2.1", NamedGroup::secp256r1},
      {"::ffff:192.0.2.1", std::nullopt},  // another family
      {"192.0.2.10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cache.kx_hint_for(name(c.name)), c.hint);
  }
}

// Eviction starts as the arrival queue fills: 32 slots hold 31 servers.
TEST(TlsSessionCache, EvictsByFirstStoreOrder) {
  TlsSessionCache cache;
  // An assertion rather than an expectation, because every server number below is chosen for a
  // limit of 32.
  ASSERT_EQ(cache.max_servers(), 32u);
  // Server 0 gets all three kinds of content, so the checks after its eviction show that the whole
  // entry goes at once.
  cache.push_tls13_ticket(server(0), ticket(0));
  cache.store_tls12_session(server(0), session(0));
  cache.store_kx_hint(server(0), NamedGroup::X25519);
  for (int i = 1; i < 31; ++i)
    cache.store_kx_hint(server(i), NamedGroup::X25519);
  EXPECT_EQ(cache.server_count(), 31u);

  // Storing for a known server again, and reading, move nothing.
  cache.store_kx_hint(server(0), NamedGroup::secp256r1);
  EXPECT_EQ(cache.kx_hint_for(server(0)), NamedGroup::secp256r1);
  cache.store_kx_hint(server(31), NamedGroup::X25519);  // the 32nd server
  EXPECT_EQ(cache.server_count(), 31u);
  EXPECT_EQ(cache.kx_hint_for(server(0)), std::nullopt);
  EXPECT_EQ(cache.tls12_session_for(server(0)), std::nullopt);
  EXPECT_EQ(cache.take_tls13_ticket(server(0)), std::nullopt);
  // Server 1 is still present, so the arrival of server 31 evicted exactly one entry.
  EXPECT_EQ(cache.kx_hint_for(server(1)), NamedGroup::X25519);

  // Coming back makes server 0 the newest; server 1 goes next.
  cache.push_tls13_ticket(server(0), ticket(5));
  EXPECT_EQ(cache.kx_hint_for(server(1)), std::nullopt);
  EXPECT_EQ(cache.kx_hint_for(server(2)), NamedGroup::X25519);
  // The ticket is number 5, not the 0 stored before the eviction, so the returning server started
  // with a fresh entry.
  EXPECT_EQ(cache.take_tls13_ticket(server(0))->age_add, 5u);
}

TEST(TlsSessionCache, Sizes) {
  struct Case {
    std::size_t tickets;
    std::size_t servers;
    std::size_t held;  // after storing for many servers
  };
  // The server limit is the ticket count divided by 8, rounded up: 256 gives 32 and 9 gives 2. One
  // fewer is held, so a limit of 1 holds none: each server is evicted as it is stored.
  const Case cases[] = {{256, 32, 31}, {9, 2, 1}, {8, 1, 0}, {0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tickets);
    TlsSessionCache cache(c.tickets);
    EXPECT_EQ(cache.max_servers(), c.servers);
    for (int i = 0; i < 40; ++i)
      cache.push_tls13_ticket(server(i), ticket(1));
    EXPECT_EQ(cache.server_count(), c.held);
  }
}

// Connections on several threads share one cache; every ticket pushed is
// taken at most once.
TEST(TlsSessionCache, SharedBetweenThreads) {
  TlsSessionCache cache;
  constexpr int kThreads = 4;
  constexpr std::uint32_t kPerThread = 5000;
  std::atomic<std::uint32_t> taken{0};
  // Sized before the threads start and never resized afterwards. Each thread appends only to its
  // own inner vector, so no lock is needed.
  std::vector<std::vector<std::uint32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index t is captured by value because the loop changes it while threads run; the rest is
    // captured by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < kPerThread; ++i) {
        const auto who = server(static_cast<int>(i % 2));
        // Numbers are unique across threads: thread 2 at i = 7 pushes 10007. A repeated number in
        // the results can then only mean that one ticket was handed out twice.
        cache.push_tls13_ticket(who, ticket(static_cast<std::uint32_t>(t) * kPerThread + i));
        cache.store_kx_hint(who, NamedGroup::X25519);
        // May yield another thread's ticket, or none if others emptied the list after this
        // thread's push.
        if (auto got = cache.take_tls13_ticket(who)) {
          seen[t].push_back(got->age_add);
          ++taken;
        }
        cache.store_tls12_session(who, session(static_cast<std::uint8_t>(i)));
        (void)cache.tls12_session_for(who);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  std::vector<std::uint32_t> all;
  for (const auto& s : seen)
    all.insert(all.end(), s.begin(), s.end());
  // Sorting brings equal numbers together, which lets adjacent_find detect any duplicate.
  std::ranges::sort(all);
  EXPECT_EQ(std::ranges::adjacent_find(all), all.end());
  EXPECT_EQ(all.size(), taken.load());
  EXPECT_EQ(cache.server_count(), 2u);
}

}  // namespace
}  // namespace tarnix::tls
