// The TCP address translation: segments both ways through the table, the
// closing rules (FIN counting, RST, the ring of closed translations), port
// allocation and pool exhaustion, and the shared table behind its lock.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <string>
#include <utility>

#include "async_test_support.hpp"
#include "core/inbound/tun/ip_checksum.hpp"
#include "core/inbound/tun/ip_packet.hpp"
#include "core/inbound/tun/tun_tcp_translate.hpp"
#include "kernel_packets.hpp"
#include "packet_test_support.hpp"
#include "test_support/hex.hpp"

namespace tarnix::core::inbound::tun {
namespace {

using namespace testing;
namespace ip = boost::asio::ip;
using Endpoint = ip::tcp::endpoint;

Endpoint ep(const char* address, std::uint16_t port) {
  return {ip::make_address(address), port};
}

std::vector<ip::address> default_pool() {
  std::vector<ip::address> pool;
  for (int i = 12; i <= 20; ++i)
    pool.push_back(ip::make_address("10.10.0." + std::to_string(i)));
  return pool;
}

constexpr std::uint16_t kAck = TcpHeader::kAck;
constexpr std::uint16_t kSyn = TcpHeader::kSyn;
constexpr std::uint16_t kFin = TcpHeader::kFin;
constexpr std::uint16_t kRst = TcpHeader::kRst;

// A TCP segment with valid checksums, a timestamp option and a payload.
base::Bytes tcp_packet(const Endpoint& from, const Endpoint& to, std::uint16_t flags,
                       std::string_view payload = "") {
  TcpHeader tcp;
  tcp.source_port = from.port();
  tcp.destination_port = to.port();
  tcp.sequence = 0x01020304;
  // The acknowledgement number has a meaning only with the ACK flag set, so a bare SYN or RST
  // carries zero.
  tcp.acknowledgement = (flags & kAck) ? 0x0a0b0c0d : 0;
  // Counted in 32-bit words: 8 words are 32 bytes, the 20 fixed bytes plus the 12 option bytes
  // copied in below. Changing the options means changing this too.
  tcp.data_offset = 8;
  tcp.flags = flags;
  tcp.window = 0xfaf0;
  const auto options = test::hex("0101080a0000000100000002");
  std::copy(options.begin(), options.end(), tcp.options.begin());
  const std::size_t segment = tcp.header_len() + payload.size();
  const bool v4 = from.address().is_v4();
  const std::size_t ip_len = v4 ? kIpv4HeaderLen : kIpv6HeaderLen;
  base::Bytes packet(ip_len + segment);
  if (v4) {
    Ipv4Header header;
    header.total_length = static_cast<std::uint16_t>(packet.size());
    header.identification = 0x4242;
    header.dont_fragment = true;
    header.ttl = 64;
    header.protocol = kProtoTcp;
    header.source = from.address().to_v4().to_bytes();
    header.destination = to.address().to_v4().to_bytes();
    write_ipv4_header(header, packet);
  } else {
    Ipv6Header header;
    header.payload_length = static_cast<std::uint16_t>(segment);
    header.next_header = kProtoTcp;
    header.hop_limit = 64;
    header.source = from.address().to_v6().to_bytes();
    header.destination = to.address().to_v6().to_bytes();
    write_ipv6_header(header, packet);
  }
  // The header is written twice because the checksum covers header and payload: first to lay out
  // the segment, then again with the computed checksum in its field.
  write_tcp_header(tcp, base::MutableByteSpan(packet).subspan(ip_len));
  std::copy(payload.begin(), payload.end(),
            packet.begin() + static_cast<std::ptrdiff_t>(ip_len + tcp.header_len()));
  auto parsed = parse_ip_packet(packet);
  tcp.checksum = transport_checksum(parsed->source_address(), parsed->destination_address(),
                                    kProtoTcp, base::ByteSpan(packet).subspan(ip_len));
  write_tcp_header(tcp, base::MutableByteSpan(packet).subspan(ip_len));
  return packet;
}

// Reads the source and destination back out of the packet bytes, so a test compares what was
// really written. A packet that does not parse or is not TCP gives two default endpoints, which
// then fail the caller's comparison.
std::pair<Endpoint, Endpoint> endpoints_of(base::ByteSpan packet) {
  auto parsed = parse_ip_packet(packet);
  EXPECT_TRUE(parsed.has_value());
  if (!parsed || !parsed->tcp()) return {};
  auto address = [](base::ByteSpan bytes) -> ip::address {
    // The length of the address tells the version: 4 bytes are IPv4, otherwise the bytes are
    // copied into a 16-byte IPv6 address.
    if (bytes.size() == 4) return ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]});
    ip::address_v6::bytes_type v6{};
    std::copy(bytes.begin(), bytes.end(), v6.begin());
    return ip::address_v6(v6);
  };
  return {Endpoint(address(parsed->source_address()), parsed->tcp()->source_port),
          Endpoint(address(parsed->destination_address()), parsed->tcp()->destination_port)};
}

// Drives one session table through the lock-free entry point, `translate_tcp_packet_locked`, so no
// coroutine is needed. Every segment a test sends goes through `run`, which checks the rules
// common to all translations; the tests then look only at endpoints and table state. GoogleTest
// builds a new fixture for each test, so flows do not leak from one test to the next.
class Translation : public ::testing::Test {
 protected:
  // Translates `packet` in place; the packet is unchanged when dropped.
  TranslateVerdict run(base::Bytes& packet) {
    // The translation works in place, so the original bytes are kept to prove that a drop changed
    // nothing and that a rewrite left the payload alone.
    const base::Bytes before = packet;
    auto parsed = parse_ip_packet(packet);
    EXPECT_TRUE(parsed.has_value());
    const auto verdict = translate_tcp_packet_locked(packet, *parsed, table, listener);
    if (verdict == TranslateVerdict::Drop) {
      EXPECT_EQ(packet, before);
    } else {
      EXPECT_TRUE(checksums_valid(packet));
      auto after = parse_ip_packet(packet);
      EXPECT_TRUE(after.has_value());
      // Only addresses, ports and checksums change.
      EXPECT_EQ(after->tcp()->sequence, parsed->tcp()->sequence);
      // `parsed` was taken before the rewrite and still holds the old header values, which makes
      // it the reference for the fields that must survive.
      EXPECT_EQ(after->tcp()->flags, parsed->tcp()->flags);
      EXPECT_EQ(after->tcp()->options, parsed->tcp()->options);
      EXPECT_TRUE(std::equal(packet.begin() + static_cast<std::ptrdiff_t>(parsed->payload_offset),
                             packet.end(),
                             before.begin() + static_cast<std::ptrdiff_t>(parsed->payload_offset)));
      // Rewritten packets are collected so that a test can hand them all to tshark at its end.
      written.push_back(packet);
    }
    return verdict;
  }
  // Sends `flags` on the flow and returns the rewritten endpoints, or
  // nothing when the segment is dropped.
  std::optional<std::pair<Endpoint, Endpoint>> send(const Endpoint& from, const Endpoint& to,
                                                    std::uint16_t flags,
                                                    std::string_view payload = "") {
    auto packet = tcp_packet(from, to, flags, payload);
    if (run(packet) == TranslateVerdict::Drop) return std::nullopt;
    return endpoints_of(packet);
  }
  // Opens a flow and returns its translation address.
  Endpoint open(const Endpoint& app, const Endpoint& destination) {
    auto rewritten = send(app, destination, kSyn);
    EXPECT_TRUE(rewritten.has_value());
    return rewritten ? rewritten->first : Endpoint{};
  }
  // An orderly close: FIN each way, then the application's last ACK.
  void close(const Endpoint& app, const Endpoint& destination, const Endpoint& translated) {
    EXPECT_TRUE(send(app, destination, kFin | kAck));
    EXPECT_TRUE(send(listener, translated, kAck));
    EXPECT_TRUE(send(listener, translated, kFin | kAck));
    EXPECT_TRUE(send(app, destination, kAck));
  }

  TunSessionTable table{default_pool()};
  // The listener has the same address as the application and differs from it by port alone. A
  // segment sent from this endpoint to a translated address is an answer, expected to come out as
  // one from the site to the application.
  Endpoint listener = ep("10.10.0.10", 4321);
  Endpoint app = ep("10.10.0.10", 50000);
  Endpoint site = ep("203.0.113.5", 443);
  std::vector<base::Bytes> written;
};

// Follows one connection from a SYN given as hex bytes through the listener's answer to the first
// data, checking the rewritten endpoints in both directions.
TEST_F(Translation, KernelSynReachesTheListenerAndItsAnswerComesBack) {
  auto syn = test::hex(kV4TcpSyn);
  ASSERT_EQ(run(syn), TranslateVerdict::WriteBack);
  const auto [translated, to] = endpoints_of(syn);
  EXPECT_EQ(to, listener);
  const auto& pool = table.pool();
  EXPECT_NE(std::find(pool.begin(), pool.end(), translated.address()), pool.end());
  // The lowest and highest port the table hands out: 1024 plus a remainder of 0 to 64510 ends at
  // 65534.
  EXPECT_GE(translated.port(), 1024);
  EXPECT_LE(translated.port(), 65534);
  const Endpoint kernel_app = ep("10.10.0.10", 46156);
  // The translated endpoint is the key that leads back to the original pair; the listener side
  // sees no other trace of the destination.
  EXPECT_EQ(table.lookup(translated),
            (TunSession{.source = kernel_app, .destination = site, .translated = translated}));

  const auto answer = send(listener, translated, kSyn | kAck);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, site);
  EXPECT_EQ(answer->second, kernel_app);
  // A later segment of the same flow must reuse the translation made by the SYN, or the listener
  // would see it come from a stranger.
  const auto data = send(kernel_app, site, kAck, "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->first, translated);

  // Three packets were written: SYN, answer and data. Without tshark this part is skipped and the
  // sums checked in `run` have to do. The UDP field at the end of each line is empty, as these are
  // TCP packets.
  if (auto verdicts = tshark_checksum_status(written)) {
    ASSERT_EQ(verdicts->size(), written.size());
    for (const auto& line : *verdicts)
      EXPECT_EQ(line, "1\t1\t") << line;
  }
}

// A second SYN for the same pair does not reuse the first translation. Both stay live, each
// reachable by its own translated address, while the lookup by application and destination gives
// the newer one.
TEST_F(Translation, RetransmittedSynGetsANewTranslation) {
  const Endpoint first = open(app, site);
  const Endpoint second = open(app, site);
  EXPECT_NE(first, second);
  EXPECT_EQ(table.live_count(), 2u);
  EXPECT_EQ(table.live_flow(app, site), second);
  EXPECT_TRUE(table.live(first));
  EXPECT_EQ(send(app, site, kAck)->first, second);

  // The listener resets the first attempt: that closes the first translation
  // only, the flow keeps its current one.
  EXPECT_EQ(send(listener, first, kRst)->second, app);
  EXPECT_FALSE(table.live(first));
  EXPECT_EQ(table.live_flow(app, site), second);
  EXPECT_EQ(send(app, site, kAck)->first, second);
}

// Walks the close step by step: one FIN each way raises `fin_count` to 2, and the translation ends
// on the application's ACK that follows, not on the second FIN.
TEST_F(Translation, OrderlyCloseMovesTheTranslationToTheClosedRing) {
  const Endpoint translated = open(app, site);
  EXPECT_TRUE(send(app, site, kFin | kAck));
  EXPECT_EQ(table.live(translated)->fin_count, 1);
  // The listener's ACK of the first FIN ends nothing, because only one side has finished.
  EXPECT_TRUE(send(listener, translated, kAck));
  EXPECT_TRUE(send(listener, translated, kFin | kAck));
  EXPECT_EQ(table.live(translated)->fin_count, 2);
  // The last ACK is still delivered, and ends the translation.
  EXPECT_EQ(send(app, site, kAck)->first, translated);
  EXPECT_EQ(table.live_count(), 0u);
  EXPECT_EQ(table.closed_count(), 1u);
  EXPECT_FALSE(table.live_flow(app, site));
  // Late segments still find it: a retransmitted last ACK, a late RST back.
  EXPECT_EQ(send(app, site, kAck)->first, translated);
  // The late RST is delivered from the closed entry. It must not close the translation a second
  // time, so the ring still counts one entry at the end.
  EXPECT_EQ(send(listener, translated, kRst)->second, app);
  EXPECT_EQ(table.lookup(translated)->destination, site);
  EXPECT_EQ(table.closed_count(), 1u);
}

TEST_F(Translation, RetransmittedFinCountsOnce) {
  // The application half-closes and its FIN is retransmitted; the listener
  // side still has data to send, so the translation must stay.
  const Endpoint translated = open(app, site);
  EXPECT_TRUE(send(app, site, kFin | kAck));
  EXPECT_TRUE(send(app, site, kFin | kAck));
  // Had the repeated FIN counted, the value would be 2 and the application's plain ACK below would
  // end the translation while the listener is still sending.
  EXPECT_EQ(table.live(translated)->fin_count, 1);
  EXPECT_TRUE(send(listener, translated, kAck, "more data"));
  EXPECT_TRUE(send(app, site, kAck));
  EXPECT_EQ(table.live_count(), 1u);
  // Its own FIN and the application's last ACK end it.
  EXPECT_TRUE(send(listener, translated, kFin | kAck));
  EXPECT_TRUE(send(app, site, kAck));
  EXPECT_EQ(table.live_count(), 0u);
}

// The RST itself is still translated and delivered, then the translation is closed without waiting
// for FINs or an ACK. The second flow uses another application port, so the two closings are told
// apart.
TEST_F(Translation, ResetFromEitherSideEndsTheTranslationAtOnce) {
  const Endpoint a = open(app, site);
  EXPECT_EQ(send(app, site, kRst)->first, a);
  EXPECT_FALSE(table.live(a));

  const Endpoint other_app = ep("10.10.0.10", 50001);
  const Endpoint b = open(other_app, site);
  EXPECT_EQ(send(listener, b, kRst | kAck)->second, other_app);
  EXPECT_FALSE(table.live(b));
  EXPECT_EQ(table.closed_count(), 2u);
}

TEST_F(Translation, ClosedRingKeepsTheLast32) {
  const Endpoint first = open(app, site);
  EXPECT_TRUE(send(app, site, kRst));
  // One closed flow from above plus these 31, from ports 40000 to 40030, fill the ring to exactly
  // 32 entries.
  for (std::uint16_t i = 0; i < 31; ++i) {
    const Endpoint other = ep("10.10.0.10", static_cast<std::uint16_t>(40000 + i));
    open(other, site);
    EXPECT_TRUE(send(other, site, kRst));
  }
  EXPECT_EQ(table.closed_count(), 32u);
  // A segment of the oldest closed flow is still translated. Using the entry does not renew it:
  // the next closing pushes it out all the same, so the ring goes by order of closing.
  EXPECT_TRUE(send(app, site, kAck));
  EXPECT_TRUE(table.lookup(first));

  // Port 39999 lies outside the range used by the loop, so this is a new flow and the 33rd to
  // close.
  const Endpoint last = ep("10.10.0.10", 39999);
  open(last, site);
  EXPECT_TRUE(send(last, site, kRst));
  EXPECT_EQ(table.closed_count(), 32u);
  // Once pushed out, the first flow is unknown in both directions: by its own endpoints here and
  // by its translated address below.
  EXPECT_FALSE(send(app, site, kAck));
  EXPECT_FALSE(send(listener, first, kAck));
  EXPECT_FALSE(table.lookup(first));
}

TEST_F(Translation, UnknownSegmentsAreDropped) {
  EXPECT_FALSE(send(app, site, kAck));
  // A SYN with ACK from the listener to a pool address that was never handed out. It must not be
  // taken for the opening of a flow, hence the live count of zero below.
  EXPECT_FALSE(send(listener, ep("10.10.0.12", 5555), kSyn | kAck));
  EXPECT_EQ(table.live_count(), 0u);
}

TEST_F(Translation, Ipv6SynIsRecordedButDropped) {
  // The pool and the listener are IPv4: the segment cannot be rewritten.
  EXPECT_FALSE(send(ep("fd00::10", 50000), ep("2001:db8::5", 443), kSyn));
  // The translation is allocated before the rewrite is tried, and the drop does not take it back.
  EXPECT_EQ(table.live_count(), 1u);
  EXPECT_TRUE(table.live_flow(ep("fd00::10", 50000), ep("2001:db8::5", 443)));
}

TEST_F(Translation, Ipv6FlowsTranslateWithAnIpv6PoolAndListener) {
  // Table and listener are replaced together, because a rewrite needs both new endpoints in the IP
  // version of the packet.
  table = TunSessionTable({ip::make_address("fd00::12")});
  listener = ep("fd00::10", 4321);
  const Endpoint app6 = ep("fd00::10", 50000);
  const Endpoint site6 = ep("2001:db8::5", 443);
  auto syn = test::hex(kV6TcpSyn);
  ASSERT_EQ(run(syn), TranslateVerdict::WriteBack);
  const auto [translated, to] = endpoints_of(syn);
  EXPECT_EQ(translated.address(), ip::make_address("fd00::12"));
  EXPECT_EQ(to, listener);
  open(app6, site6);
  if (auto verdicts = tshark_checksum_status(written)) {
    // IPv6 has no header checksum, so the first field is empty and only the TCP verdict is filled
    // in.
    for (const auto& line : *verdicts)
      EXPECT_EQ(line, "\t1\t") << line;
  }
}

// The folded sum of the segment's pseudo-header, as the kernel leaves it in
// the TCP checksum field when the adapter's checksum offload is on.
std::uint16_t pseudo_header_sum(base::ByteSpan packet) {
  auto parsed = parse_ip_packet(packet);
  EXPECT_TRUE(parsed.has_value());
  if (!parsed) return 0;
  // The sum is folded but not complemented, unlike a finished checksum. Using 16-bit words is
  // enough for IPv6 too: the upper halves of its 32-bit length and next header are zero here and
  // add nothing.
  return ChecksumSum()
      .add(parsed->source_address())
      .add(parsed->destination_address())
      .add_u16(kProtoTcp)
      .add_u16(static_cast<std::uint16_t>(parsed->packet_length - parsed->transport_offset))
      .folded();
}

// With a partial checksum only the addresses are in the field: after the
// rewrite it is the pseudo-header sum of the new addresses, and the kernel's
// completion (summing the segment with that field in place) gives a checksum
// that verifies, ports included.
TEST(PartialChecksumTranslation, LeavesThePseudoHeaderSumOfTheNewAddresses) {
  const struct {
    const char* name;
    Endpoint from, to, new_from, new_to;
  } cases[] = {
      {"ipv4", ep("10.10.0.10", 50000), ep("203.0.113.5", 443), ep("10.10.0.13", 4099),
       ep("10.10.0.10", 4321)},
      {"ipv6", ep("fd00::10", 50000), ep("2001:db8::5", 443), ep("fd00::12", 1025),
       ep("fd00::10", 4321)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The payload of 1001 bytes makes a segment of 1033 bytes, an odd length, so the last byte has
    // to be summed as if a zero byte followed it.
    auto packet = tcp_packet(c.from, c.to, kAck, std::string(1001, 'd'));
    auto parsed = parse_ip_packet(packet);
    ASSERT_TRUE(parsed.has_value());
    TcpHeader tcp = *parsed->tcp();
    tcp.checksum = pseudo_header_sum(packet);
    write_tcp_header(tcp, base::MutableByteSpan(packet).subspan(parsed->transport_offset));
    // Parsed again so that the rewrite is given the partial checksum just stored, not the complete
    // one the packet was built with.
    parsed = parse_ip_packet(packet);

    ASSERT_TRUE(rewrite_tcp_headers(packet, *parsed, c.new_from, c.new_to,
                                    TcpChecksumForm::PseudoHeaderSum));
    EXPECT_EQ(endpoints_of(packet), std::pair(c.new_from, c.new_to));
    auto after = parse_ip_packet(packet);
    ASSERT_TRUE(after.has_value());
    // The ports and the payload are no part of the pseudo-header and the length stays the same, so
    // only the change of addresses may show in this field.
    EXPECT_EQ(after->tcp()->checksum, pseudo_header_sum(packet));

    tcp = *after->tcp();
    tcp.checksum =
        ChecksumSum().add(base::ByteSpan(packet).subspan(after->transport_offset)).checksum();
    write_tcp_header(tcp, base::MutableByteSpan(packet).subspan(after->transport_offset));
    EXPECT_TRUE(checksums_valid(packet));
  }
}

TEST(TunSessionTableTest, PortsFollowTheDrawAndSkipTakenAddresses) {
  std::vector<std::uint64_t> draws;
  // Counts the draws used. `draws.at` throws if the table asks for more numbers than the test has
  // laid out.
  std::size_t next = 0;
  TunSessionTable table({ip::make_address("10.10.0.12"), ip::make_address("10.10.0.13")},
                        [&] { return draws.at(next++); });
  const Endpoint app = ep("10.10.0.10", 50000);
  const Endpoint site = ep("203.0.113.5", 443);
  // Low 16 bits: the port is 1024 + r mod 64511; the rest picks the address.
  draws = {0x1'0000 | 0, 0xffff, 64510, 64510, 64511};
  EXPECT_EQ(table.allocate(app, site)->translated, ep("10.10.0.13", 1024));
  EXPECT_EQ(table.allocate(app, site)->translated, ep("10.10.0.12", 2048));
  EXPECT_EQ(table.allocate(app, site)->translated, ep("10.10.0.12", 65534));
  // The same pair again is taken: drawn again.
  EXPECT_EQ(table.allocate(app, site)->translated, ep("10.10.0.12", 1024));
  // Four allocations used five draws, which proves that the collision cost exactly one extra draw.
  EXPECT_EQ(next, draws.size());
}

TEST(TunSessionTableTest, ExhaustedPool) {
  // One address: 64511 ports. A draw that keeps hitting taken ports still
  // finds the last free one, and a full pool refuses the flow.
  std::uint64_t counter = 0;
  bool stuck = false;
  TunSessionTable table({ip::make_address("10.10.0.12")}, [&] { return stuck ? 0 : counter++; });
  const Endpoint site = ep("203.0.113.5", 443);
  // The counter draws 0 to 64509 in turn, taking ports 1024 to 65533 without a collision and
  // leaving 65534 as the one free port.
  for (std::uint32_t i = 0; i < kTranslationPortCount - 1; ++i) {
    const Endpoint app(ip::make_address("10.10.0.10"), static_cast<std::uint16_t>(i % 65536));
    ASSERT_TRUE(table.allocate(app, site)) << i;
  }
  // From here each draw is 0, which means the taken port 1024. Drawing again could never succeed,
  // so the allocation must find the free port some other way.
  stuck = true;
  // Application ports 1, 2 and 3 already have flows from the loop. That does not help them: an
  // allocation for a known pair still needs a free translation address.
  auto last = table.allocate(ep("10.10.0.10", 1), site);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->translated.port(), 65534);
  EXPECT_FALSE(table.allocate(ep("10.10.0.10", 2), site));

  // The same refusal seen through the packet path: with no address to give, the SYN is dropped and
  // its bytes stay as they were.
  auto syn = tcp_packet(ep("10.10.0.10", 3), site, kSyn);
  auto parsed = parse_ip_packet(syn);
  const base::Bytes before = syn;
  EXPECT_EQ(translate_tcp_packet_locked(syn, *parsed, table, ep("10.10.0.10", 4321)),
            TranslateVerdict::Drop);
  EXPECT_EQ(syn, before);
}

TEST(TunSessionTableTest, LookupPrefersTheLiveTranslation) {
  // A fixed draw gives the same translation address again once it is free.
  TunSessionTable table({ip::make_address("10.10.0.12")}, [] { return 100; });
  const Endpoint site = ep("203.0.113.5", 443);
  const auto closed = table.allocate(ep("10.10.0.10", 50000), site);
  table.remove(closed->translated);
  // A closed translation no longer holds its address, so a new flow may get the same one while the
  // old entry is still in the ring.
  const auto live = table.allocate(ep("10.10.0.10", 50001), site);
  ASSERT_EQ(live->translated, closed->translated);
  EXPECT_EQ(table.lookup(live->translated)->source, ep("10.10.0.10", 50001));
  table.remove(live->translated);
  // Both closed now: the newer one answers.
  EXPECT_EQ(table.lookup(live->translated)->source, ep("10.10.0.10", 50001));
  // Sharing a translated address does not merge the entries: the ring keeps both, and a lookup has
  // to choose between them.
  EXPECT_EQ(table.closed_count(), 2u);
}

// Runs the coroutine forms against a table shared through a lock. The checks inside are EXPECT and
// not ASSERT, because a failing ASSERT uses a plain `return`, which a coroutine does not allow.
TEST(SharedTunSessionsTest, EngineTranslatesWhileTheAcceptLoopLooksUp) {
  base::testing::run_async([]() -> boost::asio::awaitable<void> {
    auto sessions = std::make_shared<SharedTunSessions>(default_pool());
    const Endpoint listener = ep("10.10.0.10", 4321);
    auto syn = tcp_packet(ep("10.10.0.10", 50000), ep("203.0.113.5", 443), kSyn);
    auto parsed = parse_ip_packet(syn);
    // The accept loop holds a read lock: the SYN's allocation waits for it.
    auto reader = sessions->lock().try_read();
    EXPECT_TRUE(reader);
    std::optional<TranslateVerdict> verdict;
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [](std::span<std::uint8_t> packet, ParsedPacket parsed, TunSessionsRef table, Endpoint to,
           std::optional<TranslateVerdict>& out) -> boost::asio::awaitable<void> {
          out = co_await translate_tcp_packet(packet, parsed, *table, to);
        }(syn, *parsed, sessions, listener, verdict),
        boost::asio::detached);
    // Lets the spawned coroutine run until it waits for the lock; an unset verdict shows that it
    // has not got past it.
    co_await base::testing::yield();
    EXPECT_FALSE(verdict);
    reader->unlock();
    // The number of turns is bounded, so a translation that never finishes fails the check below
    // instead of hanging the test.
    for (int i = 0; i < 10 && !verdict; ++i)
      co_await base::testing::yield();
    EXPECT_EQ(verdict, TranslateVerdict::WriteBack);
    const auto [translated, to] = endpoints_of(syn);
    EXPECT_EQ(to, listener);
    const Endpoint key = translated;
    auto found = co_await tun_session_lookup(*sessions, key);
    EXPECT_TRUE(found);
    if (found) {
      EXPECT_EQ(found->destination, ep("203.0.113.5", 443));
    }
    // The address is in the pool, but port 1 is below 1024 and so is never handed out.
    auto missing = co_await tun_session_lookup(*sessions, ep("10.10.0.13", 1));
    EXPECT_FALSE(missing);
  });
}

}  // namespace
}  // namespace tarnix::core::inbound::tun
