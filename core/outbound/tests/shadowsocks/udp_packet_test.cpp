/*
 * Checks how UDP packets of the AEAD and 2022 methods are opened and sealed, with no network and
 * with the time passed in as a number. Server packets are put together by hand from crypto
 * primitives and given to UdpPacketOpener; packets from UdpPacketSealer are taken apart the same
 * way, so a mistake shared by opener and sealer still shows. One opener sees the packets of a row
 * in order, because its replay state depends on that order. The rest covers the client's id
 * counter, refused keys and the session cipher cache.
 */
#include "core/outbound/shadowsocks/udp_packet.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "core/outbound/shadowsocks_session.hpp"
#include "crypto/blake3.hpp"

namespace tarnix::core {
namespace {

using M = ShadowsocksMethod;
// A fixed time makes the limit testable to the second: 30 s off on either side opens, 31 s is
// refused.
constexpr std::uint64_t kNow = 1'700'000'000;

crypto::SecretBytes key_of(M method, std::uint8_t fill) {
  return crypto::SecretBytes(base::Bytes(key_len(method), fill));
}

// The fill 0x11 is the main key that the packet builders below use too; a change on one side alone
// makes their packets fail to decrypt.
UdpKeys keys_of(M method, std::vector<crypto::SecretBytes> identity = {}) {
  return UdpKeys{method, key_of(method, 0x11),
                 std::make_shared<const std::vector<crypto::SecretBytes>>(std::move(identity))};
}

// The address bytes come from the production write_address, so these tests take the address
// encoding as given.
base::Bytes wire(const Address& address) {
  base::Bytes out;
  base::ByteWriter w(out);
  EXPECT_TRUE(write_address(address, w));
  return out;
}

base::Bytes be64(std::uint64_t v) {
  base::Bytes out;
  base::ByteWriter(out).u64_be(v);
  return out;
}

// Chosen by key length alone, which fits the classic and the 2022 AES methods. A 32-byte ChaCha
// key would get AES-256-GCM too, so server_packet_2022 handles that method before calling this.
crypto::AeadAlgorithm gcm(M method) {
  return key_len(method) == 16 ? crypto::AeadAlgorithm::Aes128Gcm
                               : crypto::AeadAlgorithm::Aes256Gcm;
}

base::Bytes seal_with(crypto::AeadAlgorithm alg, base::ByteSpan key, base::ByteSpan nonce,
                      base::ByteSpan plain) {
  auto aead = crypto::Aead::create(alg, key);
  base::Bytes out(plain.size() + 16);
  EXPECT_TRUE(aead->seal(nonce, {}, plain, out));
  return out;
}

// A server packet of the AEAD family around a given plaintext.
base::Bytes aead_server_packet(M method, base::ByteSpan plain) {
  // The salt is as long as the key, 16 or 32 bytes, and travels in front. The subkey derived from
  // it is meant for a single packet, which is why the nonce can stay zero.
  const base::Bytes salt(key_len(method), 0x5a);
  auto subkey = derive_session_subkey(method, key_of(method, 0x11).view(), salt);
  const std::array<std::uint8_t, 12> nonce{};
  base::Bytes out = salt;
  const auto sealed = seal_with(gcm(method), subkey.view(), nonce, plain);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

// The defaults give a packet that opens at kNow, so a row changes just the fields it is about.
// Type 1 marks the server's direction; the sealed client packets below carry 0.
struct ServerFields {
  std::uint64_t session = 0xabcdef;
  std::uint64_t packet_id = 1;
  std::uint8_t type = 1;
  std::uint64_t timestamp = kNow;
  std::uint64_t client_session = 77;
  std::uint16_t padding = 0;
  base::Bytes address = wire(Address::domain("echo", 9));
  std::string payload = "pong";
  std::size_t cut = 0;  // bytes of the plaintext dropped at the end
};

// The two ids must come first, because the AES methods split off exactly these 16 bytes as a
// separate header. Up to and including the padding length the fields take 8 + 8 + 1 + 8 + 8 + 2 =
// 35 bytes.
base::Bytes fields_of(const ServerFields& f) {
  base::Bytes out;
  base::ByteWriter w(out);
  w.u64_be(f.session);
  w.u64_be(f.packet_id);
  w.u8(f.type);
  w.u64_be(f.timestamp);
  w.u64_be(f.client_session);
  w.u16_be(f.padding);
  out.resize(out.size() + f.padding, 0);
  w.bytes(f.address);
  w.text(f.payload);
  // Cutting comes last and leaves the padding length as written, so a packet can claim more than
  // it holds. cut must not exceed the size, or the subtraction wraps around.
  out.resize(out.size() - f.cut);
  return out;
}

// A 2022 server packet, built from the wire layout with the primitives.
base::Bytes server_packet_2022(M method, const ServerFields& f) {
  const auto key = key_of(method, 0x11);
  const base::Bytes plain = fields_of(f);
  if (method == M::Blake3Chacha20Poly1305) {
    // With XChaCha20-Poly1305 the main key seals everything, ids included, and the 24-byte nonce
    // goes in front in the clear.
    const base::Bytes nonce(24, 0x42);
    base::Bytes out = nonce;
    const auto sealed =
        seal_with(crypto::AeadAlgorithm::XChaCha20Poly1305, key.view(), nonce, plain);
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
  }
  // The AES methods seal under a subkey made from the key followed by the session id, so packets
  // of one session share it.
  base::Bytes material(key.view().begin(), key.view().end());
  const auto sid = be64(f.session);
  material.insert(material.end(), sid.begin(), sid.end());
  base::Bytes subkey(key_len(method));
  crypto::blake3_derive_key("shadowsocks 2022 session subkey", material, subkey);
  const base::ByteSpan header = base::ByteSpan(plain).first(16);
  // The ids are encrypted as a single AES block under the main key. The nonce comes from the plain
  // block, bytes 4 to 15: the low half of the session id and the whole packet id, so a new packet
  // id gives a new nonce.
  base::Bytes out(16);
  EXPECT_TRUE(crypto::aes_encrypt_block(key.view(), crypto::AesBlockIn(header.data(), 16),
                                        crypto::AesBlockOut(out.data(), 16)));
  const auto sealed =
      seal_with(gcm(method), subkey, header.subspan(4), base::ByteSpan(plain).subspan(16));
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

// The last byte belongs to the tag, so the size stays right and only authentication fails.
base::Bytes flip_last(base::Bytes packet) {
  packet.back() ^= 1;
  return packet;
}

base::Bytes cut_to(base::Bytes packet, std::size_t n) {
  packet.resize(n);
  return packet;
}

struct OpenCase {
  const char* name;
  M method;
  std::vector<base::Bytes> packets;  // opened in order; the last one is checked
  std::string error;                 // empty: opens to source "echo:9" and "pong"
};

std::string address_text(AddressError e) {
  return "invalid address in packet, " + e.display();
}

TEST(ShadowsocksUdpOpen, Table) {
  const M a128 = M::Aes128Gcm, b128 = M::Blake3Aes128Gcm, b256 = M::Blake3Aes256Gcm,
          xc = M::Blake3Chacha20Poly1305;
  const auto good_aead = [](M m) {
    auto plain = wire(Address::domain("echo", 9));
    plain.insert(plain.end(), {'p', 'o', 'n', 'g'});
    return aead_server_packet(m, plain);
  };
  const auto pkt = [](M m, auto change) {
    ServerFields f;
    change(f);
    return server_packet_2022(m, f);
  };
  const auto same = [](ServerFields&) {};
  // Ids are tracked for each server session. Id 3 twice in session 9 is refused, 5 then 4 passes,
  // and 2 is too old after 1 + (1 << 20) = 1048577.
  const auto with_id = [&](M m, std::uint64_t session, std::uint64_t id) {
    return pkt(m, [&](ServerFields& f) {
      f.session = session;
      f.packet_id = id;
    });
  };
  const std::vector<OpenCase> cases = {
      {"aead ok", a128, {good_aead(a128)}, ""},
      {"aead-256 ok", M::Aes256Gcm, {good_aead(M::Aes256Gcm)}, ""},
      {"aead short for salt",
       a128,
       {base::Bytes(7)},
       "packet too short for salt, at least 16 bytes, but only 7 bytes"},
      {"aead short for tag",
       a128,
       {base::Bytes(31)},
       "packet too short for tag, at least 16 bytes, but only 15 bytes"},
      {"aead decrypt failure", a128, {flip_last(good_aead(a128))}, "decrypt payload failed"},
      {"aead bad address",
       a128,
       {aead_server_packet(a128, base::Bytes{9, 1, 2, 3})},
       address_text(AddressError::type_not_supported(9))},
      {"aead empty plaintext",
       a128,
       {aead_server_packet(a128, {})},
       address_text(AddressError::read_from_buf())},
      {"2022 aes-128 ok", b128, {pkt(b128, same)}, ""},
      {"2022 aes-256 ok", b256, {pkt(b256, same)}, ""},
      {"2022 chacha ok", xc, {pkt(xc, same)}, ""},
      {"2022 padding skipped", b128, {pkt(b128, [](ServerFields& f) { f.padding = 900; })}, ""},
      {"2022 aes 42 bytes",
       b128,
       {base::Bytes(42)},
       "packet too short, at least 43 bytes, but found 42 bytes"},
      {"2022 chacha 66 bytes",
       xc,
       {base::Bytes(66)},
       "packet too short, at least 67 bytes, but found 66 bytes"},
      {"2022 aes decrypt failure", b128, {flip_last(pkt(b128, same))}, "decrypt payload error"},
      {"2022 chacha decrypt failure", xc, {flip_last(pkt(xc, same))}, "decrypt payload error"},
      {"2022 aes cut by the server", b256, {cut_to(pkt(b256, same), 43)}, "decrypt payload error"},
      {"2022 type 0",
       b128,
       {pkt(b128, [](ServerFields& f) { f.type = 0; })},
       "invalid socket type, expecting 0x1, but found 0x0"},
      {"2022 timestamp 31 s old",
       xc,
       {pkt(xc, [](ServerFields& f) { f.timestamp = kNow - 31; })},
       "invalid timestamp 1699999969 - now 1700000000 = -31"},
      {"2022 timestamp 31 s ahead",
       b128,
       {pkt(b128, [](ServerFields& f) { f.timestamp = kNow + 31; })},
       "invalid timestamp 1700000031 - now 1700000000 = 31"},
      {"2022 timestamp 30 s old",
       b128,
       {pkt(b128, [](ServerFields& f) { f.timestamp = kNow - 30; })},
       ""},
      {"2022 timestamp 30 s ahead",
       xc,
       {pkt(xc, [](ServerFields& f) { f.timestamp = kNow + 30; })},
       ""},
      {"2022 fixed fields cut",
       b128,
       {pkt(b128,
            [](ServerFields& f) {
              // The fixed fields end at 35 bytes; one cut leaves 34, and with the 16-byte tag the
              // packet has 50, one below the 51 required. Address and payload are emptied so that
              // the cut reaches the padding length.
              f.address.clear();
              f.payload.clear();
              f.cut = 1;
            })},
       "packet too short, at least 51 bytes, but found 50 bytes"},
      {"2022 padding past the end",
       xc,
       {pkt(xc,
            [](ServerFields& f) {
              // Here the padding length says 10 but 9 bytes follow, since one is cut: the
              // plaintext has 44 bytes instead of 45. The error is the same as for a missing
              // address.
              f.padding = 10;
              f.address.clear();
              f.payload.clear();
              f.cut = 1;
            })},
       address_text(AddressError::read_from_buf())},
      {"2022 bad address",
       b256,
       {pkt(b256,
            [](ServerFields& f) {
              f.address = {5, 0, 0};
            })},
       address_text(AddressError::type_not_supported(5))},
      {"2022 replayed packet",
       b128,
       {with_id(b128, 9, 3), with_id(b128, 9, 3)},
       "replayed packet id 3 of server session 0x9"},
      {"2022 chacha replayed packet",
       xc,
       {with_id(xc, 9, 3), with_id(xc, 9, 3)},
       "replayed packet id 3 of server session 0x9"},
      {"2022 stale packet",
       b256,
       {with_id(b256, 9, 1), with_id(b256, 9, 1 + (1 << 20)), with_id(b256, 9, 2)},
       "packet id 2 of server session 0x9 is too old"},
      {"2022 new server session", b128, {with_id(b128, 9, 3), with_id(b128, 10, 3)}, ""},
      {"2022 back to the previous session",
       b128,
       {with_id(b128, 9, 3), with_id(b128, 10, 3), with_id(b128, 9, 4)},
       ""},
      {"2022 a packet that fails to open takes no id",
       b128,
       {flip_last(with_id(b128, 9, 3)), with_id(b128, 9, 3)},
       ""},
      {"2022 a packet that fails to parse takes no id",
       xc,
       {pkt(xc,
            [](ServerFields& f) {
              // This packet decrypts but its type is refused. The next one has the same ids and
              // must still open, so an id may be recorded only once parsing has succeeded.
              f.session = 9;
              f.packet_id = 3;
              f.type = 0;
            }),
        with_id(xc, 9, 3)},
       ""},
      {"2022 out of order inside the window", xc, {with_id(xc, 9, 5), with_id(xc, 9, 4)}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new opener for each row keeps the replay state of one row out of the next.
    auto opener = UdpPacketOpener::create(keys_of(c.method));
    ASSERT_TRUE(opener);
    std::expected<OpenedUdpPacket, ShadowsocksUdpError> result =
        std::unexpected(UdpPacketError::decrypt_failed());
    base::Bytes buf;
    for (const auto& packet : c.packets) {
      // open works inside the buffer and leaves the payload at its start, so it gets a copy and
      // the table stays unchanged.
      buf = packet;
      result = opener->open(buf, kNow);
    }
    // Every row reports, so a fault shows all the rows it breaks.
    if (c.error.empty()) {
      if (!result) {
        ADD_FAILURE() << display(result.error());
        continue;
      }
      EXPECT_EQ(result->source, Address::domain("echo", 9));
      EXPECT_EQ(base::as_text(base::ByteSpan(buf).first(result->payload_len)), "pong");
      // Only the 2022 format carries a client session id, so for the AEAD methods it must be
      // absent.
      EXPECT_EQ(result->client_session_id.has_value(), is_2022(c.method));
    } else if (result) {
      ADD_FAILURE() << "opened, expected " << c.error;
    } else {
      EXPECT_EQ(display(result.error()), c.error);
    }
  }
}

TEST(ShadowsocksUdpOpen, ReturnsTheIds) {
  auto opener = UdpPacketOpener::create(keys_of(M::Blake3Aes256Gcm));
  ServerFields f;
  f.session = 0x1122334455667788;
  f.packet_id = 42;
  f.client_session = 0x99;
  auto buf = server_packet_2022(M::Blake3Aes256Gcm, f);
  auto r = opener->open(buf, kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->server_session_id, 0x1122334455667788u);
  EXPECT_EQ(r->packet_id, 42u);
  EXPECT_EQ(r->client_session_id, 0x99u);
}

TEST(UdpClientSession, Counter) {
  // next() raises the counter before returning it: a new session hands out 2 and then 3, and one
  // that stands at UINT64_MAX - 1 hands out UINT64_MAX.
  UdpClientSession fresh;
  const auto first = fresh.next();
  EXPECT_NE(first.session_id, 0u);
  EXPECT_EQ(first.packet_id, 2u);
  EXPECT_EQ(fresh.next(), (UdpClientSession::Ids{first.session_id, 3}));

  UdpClientSession at_end(5, UINT64_MAX - 1);
  EXPECT_EQ(at_end.next(), (UdpClientSession::Ids{5, UINT64_MAX}));
  // The counter must not wrap within a session, as a repeated packet id would repeat a nonce under
  // the same subkey. A new session begins instead, this time at 1.
  const auto renewed = at_end.next();
  EXPECT_EQ(renewed.packet_id, 1u);
  EXPECT_NE(renewed.session_id, 0u);
}

TEST(UdpKeys, Refused) {
  struct Case {
    const char* name;
    UdpKeys keys;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"none", UdpKeys{M::None, {}, nullptr}, "shadowsocks udp does not support method none"});
  // The key has 32 bytes, the right length for this method, so the method itself is what gets
  // refused.
  cases.push_back({"chacha20-ietf",
                   UdpKeys{M::Chacha20IetfPoly1305, key_of(M::Aes256Gcm, 1), nullptr},
                   "shadowsocks udp does not support method chacha20-ietf-poly1305"});
  cases.push_back({"short key", UdpKeys{M::Blake3Aes256Gcm, key_of(M::Aes128Gcm, 1), nullptr},
                   "shadowsocks udp key of 2022-blake3-aes-256-gcm must be 32 bytes"});
  // Identity keys are counted from 1 in the message: the first has the right 16 bytes, the second
  // has 32.
  std::vector<crypto::SecretBytes> bad{key_of(M::Aes128Gcm, 2), key_of(M::Aes256Gcm, 3)};
  cases.push_back({"identity key length", keys_of(M::Blake3Aes128Gcm, bad),
                   "shadowsocks udp identity key 2 of 2022-blake3-aes-128-gcm must be 16 bytes"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = UdpPacketSealer::create(c.keys);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), base::IoKind::InvalidInput);
    EXPECT_EQ(*r.error().custom_text(), c.text);
  }
}

// Client packets, checked by undoing each layer with the primitives.
TEST(ShadowsocksUdpSeal, AeadLayout) {
  auto sealer = UdpPacketSealer::create(keys_of(M::Aes256Gcm));
  base::Bytes out;
  // The ids {1, 2} leave no trace in this format; the size below has room for just the salt,
  // address, payload and tag.
  ASSERT_TRUE(sealer->seal(Address::domain("echo", 9), {1, 2}, base::as_bytes("ping"), kNow, out));
  const auto addr = wire(Address::domain("echo", 9));
  ASSERT_EQ(out.size(), 32 + addr.size() + 4 + 16);
  auto subkey = derive_session_subkey(M::Aes256Gcm, key_of(M::Aes256Gcm, 0x11).view(),
                                      base::ByteSpan(out).first(32));
  auto aead = crypto::Aead::create(crypto::AeadAlgorithm::Aes256Gcm, subkey.view());
  const std::array<std::uint8_t, 12> nonce{};
  base::Bytes plain(out.size() - 32 - 16);
  ASSERT_TRUE(aead->open(nonce, {}, base::ByteSpan(out).subspan(32), plain));
  base::Bytes want = addr;
  want.insert(want.end(), {'p', 'i', 'n', 'g'});
  EXPECT_EQ(plain, want);
}

TEST(ShadowsocksUdpSeal, TwoIdentityKeys) {
  const M m = M::Blake3Aes128Gcm;
  const auto ik1 = key_of(m, 0xa1), ik2 = key_of(m, 0xa2), key = key_of(m, 0x11);
  auto sealer = UdpPacketSealer::create(keys_of(m, {ik1, ik2}));
  base::Bytes out;
  ASSERT_TRUE(sealer->seal(Address::domain("echo", 9), {0x0102030405060708, 2}, base::as_bytes("x"),
                           kNow, out));
  // Separate header under the first identity key.
  std::array<std::uint8_t, 16> header{};
  ASSERT_TRUE(crypto::aes_decrypt_block(ik1.view(), crypto::AesBlockIn(out.data(), 16), header));
  base::Bytes want_header = be64(0x0102030405060708);
  const auto pid = be64(2);
  want_header.insert(want_header.end(), pid.begin(), pid.end());
  EXPECT_EQ(base::Bytes(header.begin(), header.end()), want_header);
  // Identity header i: AES under ik_i of BLAKE3(next key)[..16] XOR header.
  const crypto::SecretBytes* next[] = {&ik2, &key};
  // Block 0 opens with ik1 and points to ik2; block 1 opens with ik2 and points to the main key,
  // so the order given to the sealer matters.
  const crypto::SecretBytes* own[] = {&ik1, &ik2};
  for (int i = 0; i < 2; ++i) {
    std::array<std::uint8_t, 16> block{};
    ASSERT_TRUE(crypto::aes_decrypt_block(own[i]->view(),
                                          crypto::AesBlockIn(out.data() + 16 + 16 * i, 16), block));
    // The XOR with the plain header ties the block to this packet's ids. Only the first 16 bytes
    // of the hash are used.
    const auto hash = crypto::blake3(next[i]->view());
    for (int j = 0; j < 16; ++j)
      EXPECT_EQ(block[j] ^ header[j], hash[j]) << i << " " << j;
  }
  // Body under the session subkey, nonce = header bytes 4..15.
  base::Bytes material(key.view().begin(), key.view().end());
  material.insert(material.end(), header.begin(), header.begin() + 8);
  base::Bytes subkey(16);
  crypto::blake3_derive_key("shadowsocks 2022 session subkey", material, subkey);
  auto aead = crypto::Aead::create(crypto::AeadAlgorithm::Aes128Gcm, subkey);
  // The body starts at 48: 16 bytes of header and two identity blocks of 16.
  const auto body = base::ByteSpan(out).subspan(48);
  base::Bytes plain(body.size() - 16);
  ASSERT_TRUE(aead->open(base::ByteSpan(header).subspan(4), {}, body, plain));
  base::Bytes want;
  base::ByteWriter w(want);
  // Type 0 marks a client packet. The client session id of server packets has no counterpart here,
  // so the fields before the address take 11 bytes.
  w.u8(0);
  w.u64_be(kNow);
  w.u16_be(0);  // no padding for a non-empty payload
  w.bytes(wire(Address::domain("echo", 9)));
  w.text("x");
  EXPECT_EQ(plain, want);
}

TEST(ShadowsocksUdpSeal, EmptyPayloadIsPadded) {
  for (const M m : {M::Blake3Aes256Gcm, M::Blake3Chacha20Poly1305}) {
    SCOPED_TRACE(canonical_name(m));
    auto sealer = UdpPacketSealer::create(keys_of(m));
    const auto addr = wire(Address::domain("echo", 9));
    const std::size_t fixed = (m == M::Blake3Chacha20Poly1305 ? 24 : 0) + 16 + 11 + 16;
    for (int i = 0; i < 20; ++i) {
      base::Bytes out;
      ASSERT_TRUE(sealer->seal(Address::domain("echo", 9), {1, 2}, {}, kNow, out));
      // This has to stop the test: with a smaller packet the unsigned subtraction below would wrap
      // around.
      ASSERT_GE(out.size(), fixed + addr.size());
      EXPECT_LE(out.size() - fixed - addr.size(), 900u);
    }
  }
}

TEST(ShadowsocksUdpSeal, NameTooLongLeavesOutputAlone) {
  auto sealer = UdpPacketSealer::create(keys_of(M::Blake3Chacha20Poly1305));
  base::Bytes out{1, 2, 3};
  // A name length has to fit in one byte, so 256 characters are one too many. The caller's buffer
  // must come back untouched, without a half-written packet.
  EXPECT_FALSE(sealer->seal(Address::domain(std::string(256, 'a'), 1), {1, 2}, base::as_bytes("x"),
                            kNow, out));
  EXPECT_EQ(out, (base::Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace tarnix::core

namespace tarnix::core {
namespace {

TEST(ShadowsocksUdpSessionCache, ReusesTheCipherOfASessionUntil30SecondsIdle) {
  using namespace std::chrono_literals;
  const std::vector<std::uint8_t> key(16, 7);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  const auto m = ShadowsocksMethod::Blake3Aes128Gcm;
  const auto first = shadowsocks_udp_session(m, key, 42, t0);
  // Each hit restarts the 30 s: the call at +60 s still finds the cipher only because of this one,
  // and exactly 30 s of idling is still allowed. The last use of session 42 is at +60 s, so +91 s
  // comes too late.
  EXPECT_EQ(shadowsocks_udp_session(m, key, 42, t0 + 30s), first);  // refreshed at +30 s
  EXPECT_EQ(shadowsocks_udp_session(m, key, 42, t0 + 60s), first);
  EXPECT_NE(shadowsocks_udp_session(m, key, 43, t0 + 60s), first);  // another session
  EXPECT_NE(shadowsocks_udp_session(m, key, 42, t0 + 91s), first);  // 31 s idle: made again
}

}  // namespace
}  // namespace tarnix::core
