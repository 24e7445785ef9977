/*
 * Checks QUIC key derivation, packet sealing and header masking, first against published packets
 * and then on refused or altered input. A test looks up a TLS 1.3 suite, derives keys from a
 * connection id or a secret, and either runs whole packets through a sender and receiver helper
 * pair or calls the packet and header keys directly. The order in those helpers matters: sealing
 * comes before masking because the mask is computed from ciphertext, and unmasking comes before
 * opening because the clear header is authenticated. Encryption and decryption work in place, so
 * the tests build a fresh buffer wherever the original bytes are needed again.
 */
#include "tls/keys/quic_keys.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tls/provider/crypto_provider.hpp"
#include "tls_test_support.hpp"

namespace tarnix::tls {
namespace {

using namespace tls::testing;
using base::MutableByteSpan;

const Tls13CipherSuite& suite_of(const TlsCryptoProvider& provider, CipherSuite code) {
  for (const auto& suite : provider.cipher_suites)
    if (suite.suite() == code && suite.tls13()) return *suite.tls13();
  throw std::logic_error("no such suite");
}

const Tls13CipherSuite& default_suite(CipherSuite code) {
  // Static, so the provider is built on the first call and the returned reference stays usable
  // after this function ends.
  static const TlsCryptoProvider provider = default_tls_provider();
  return suite_of(provider, code);
}

// The client's destination connection id of the published samples.
const Bytes kSampleDcid = hex("8394c8f03e515708");

// The client's first CRYPTO frame, padded with zeros to 1162 bytes.
Bytes sample_client_initial_payload() {
  // The frame starts with 06 00 40f1: type, offset 0 and a two-byte length of 0xf1 = 241. With
  // those 4 leading bytes the literal comes to 245 bytes, and the remainder up to 1162 is padding.
  Bytes payload =
      hex("060040f1010000ed0303ebf8fa56f129 39b9584a3896472ec40bb863cfd3e868"
          "04fe3a47f06a2b69484c000004130113 02010000c000000010000e00000b6578"
          "616d706c652e636f6dff01000100000a 00080006001d00170018001000070005"
          "04616c706e0005000501000000000033 00260024001d00209370b2c9caa47fba"
          "baf4559fedba753de171fa71f50f1ce1 5d43e994ec74d748002b000302030400"
          "0d0010000e0403050306030203080408 050806002d00020101001c0002400100"
          "3900320408ffffffffffffffff050480 00ffff07048000ffff08011001048000"
          "75300901100f088394c8f03e51570806 048000ffff");
  // The size is tied to the length field 449e in the sample header: 0x49e = 1182 = 4 packet-number
  // bytes + 1162 payload + 16 tag. Any other size would no longer match the published packet.
  payload.resize(1162, 0);
  return payload;
}

// 99 bytes: a 5-byte ACK frame, then a CRYPTO frame with 4 bytes of its own header and 0x5a = 90
// bytes of data. The server sample's length field agrees: 0x75 = 117 = 2 + 99 + 16.
const Bytes kServerInitialPayload =
    hex("02000000000600405a020000560303ee fce7f7b37ba1d1632e96677825ddf739"
        "88cfc79825df566dc5430b9a045a1200 130100002e00330024001d00209d3c94"
        "0d89690b84d08a60993c144eca684d10 81287c834d5311bcf32bb9da1a002b00"
        "020304");

// Seals the payload behind the header (whose last pn_len bytes are the
// packet number) and protects the header, as a sender does.
Bytes protect(QuicDirectionKeys& keys, Bytes header, std::size_t pn_len, std::uint64_t pn,
              Bytes payload) {
  // The header goes in as associated data while it is still unmasked, and the payload is
  // overwritten with its ciphertext. The packet must therefore be assembled after this call.
  auto tag = keys.packet.encrypt_in_place(pn, header, payload);
  // EXPECT is used because the ASSERT macros return without a value and cannot appear in a
  // function that returns Bytes. The early return below keeps a missing tag from being
  // dereferenced.
  EXPECT_TRUE(tag.has_value());
  if (!tag) return {};
  Bytes packet = cat({header, payload, to_vec(*tag)});
  const std::size_t pn_offset = header.size() - pn_len;
  // The sample starts 4 bytes after the packet number begins, whatever pn_len is, because a
  // receiver does not yet know the real length. The packet must reach pn_offset + 20. The one-byte
  // payload sample just fits: 4 header + 1 payload + 16 tag = 21 bytes, with pn_offset 1 and the
  // sample at 5 to 20.
  const ByteSpan sample = ByteSpan(packet).subspan(pn_offset + 4, kQuicSampleLen);
  // The mask changes the first byte and the packet-number bytes in place. Neither overlaps the
  // sample, so the receiver can read the same 16 bytes and compute the same mask.
  EXPECT_TRUE(
      keys.header
          .encrypt_in_place(sample, packet[0], MutableByteSpan(packet).subspan(pn_offset, pn_len))
          .has_value());
  return packet;
}

// Removes header protection (up to 4 packet-number bytes are offered) and
// opens the payload, as a receiver does; the packet number is the bytes sent
// over the high bits given.
Bytes unprotect(QuicDirectionKeys& keys, Bytes packet, std::size_t pn_offset,
                std::uint64_t pn_high = 0) {
  // Takes the 16 bytes at pn_offset + 4, the same place the sender sampled. A packet shorter than
  // pn_offset + 20 must not be passed in, as nothing here checks the length.
  const Bytes sample(packet.begin() + pn_offset + 4, packet.begin() + pn_offset + 20);
  EXPECT_TRUE(
      keys.header.decrypt_in_place(sample, packet[0], MutableByteSpan(packet).subspan(pn_offset, 4))
          .has_value());
  // The low two bits hold the packet-number length minus one. They are masked on the wire, so they
  // mean something only after the call above.
  const std::size_t pn_len = (packet[0] & 0x03) + 1u;
  std::uint64_t pn = 0;
  // Network byte order: each byte shifts the earlier ones up.
  for (std::size_t i = 0; i < pn_len; ++i)
    pn = pn << 8 | packet[pn_offset + i];
  // Keeps the caller's bits above those that were sent. For the short-header sample 3 bytes arrive
  // as 0x00bff4 and pn_high is 0x2700bff4; clearing its low 24 bits leaves 0x27000000, and the
  // result is 0x2700bff4 = 654360564. The nonce depends on the full number, so opening fails
  // without this step.
  pn |= pn_high & ~((std::uint64_t{1} << (8 * pn_len)) - 1);
  const std::size_t header_len = pn_offset + pn_len;
  // Copied after unmasking, and cut at the real packet-number length, so that it equals the
  // associated data the sender sealed with.
  const Bytes header(packet.begin(), packet.begin() + header_len);
  const auto opened =
      keys.packet.decrypt_in_place(pn, header, MutableByteSpan(packet).subspan(header_len));
  EXPECT_TRUE(opened.has_value());
  return opened ? to_vec(*opened) : Bytes{};
}

// One QUIC version's pair of Initial packets as hex text. The headers are in clear form and end
// with the packet number; the packets are the complete protected bytes.
struct InitialSample {
  const char* name;
  QuicVersion version;
  const char* client_header;
  const char* client_packet;
  const char* server_header;
  const char* server_packet;
};

// Both rows use the same connection ids, payloads and packet numbers. The clear first byte differs
// as well as the version field (c3 against d3 for the client), because version 2 renumbers the
// long-header packet types.
const InitialSample kInitialSamples[] = {
    {"version 1", QuicVersion::V1, "c300000001088394c8f03e5157080000449e00000002",
     "c000000001088394c8f03e5157080000 449e7b9aec34d1b1c98dd7689fb8ec11"
     "d242b123dc9bd8bab936b47d92ec356c 0bab7df5976d27cd449f63300099f399"
     "1c260ec4c60d17b31f8429157bb35a12 82a643a8d2262cad67500cadb8e7378c"
     "8eb7539ec4d4905fed1bee1fc8aafba1 7c750e2c7ace01e6005f80fcb7df6212"
     "30c83711b39343fa028cea7f7fb5ff89 eac2308249a02252155e2347b63d58c5"
     "457afd84d05dfffdb20392844ae81215 4682e9cf012f9021a6f0be17ddd0c208"
     "4dce25ff9b06cde535d0f920a2db1bf3 62c23e596d11a4f5a6cf3948838a3aec"
     "4e15daf8500a6ef69ec4e3feb6b1d98e 610ac8b7ec3faf6ad760b7bad1db4ba3"
     "485e8a94dc250ae3fdb41ed15fb6a8e5 eba0fc3dd60bc8e30c5c4287e53805db"
     "059ae0648db2f64264ed5e39be2e20d8 2df566da8dd5998ccabdae053060ae6c"
     "7b4378e846d29f37ed7b4ea9ec5d82e7 961b7f25a9323851f681d582363aa5f8"
     "9937f5a67258bf63ad6f1a0b1d96dbd4 faddfcefc5266ba6611722395c906556"
     "be52afe3f565636ad1b17d508b73d874 3eeb524be22b3dcbc2c7468d54119c74"
     "68449a13d8e3b95811a198f3491de3e7 fe942b330407abf82a4ed7c1b311663a"
     "c69890f4157015853d91e923037c227a 33cdd5ec281ca3f79c44546b9d90ca00"
     "f064c99e3dd97911d39fe9c5d0b23a22 9a234cb36186c4819e8b9c5927726632"
     "291d6a418211cc2962e20fe47feb3edf 330f2c603a9d48c0fcb5699dbfe58964"
     "25c5bac4aee82e57a85aaf4e2513e4f0 5796b07ba2ee47d80506f8d2c25e50fd"
     "14de71e6c418559302f939b0e1abd576 f279c4b2e0feb85c1f28ff18f58891ff"
     "ef132eef2fa09346aee33c28eb130ff2 8f5b766953334113211996d20011a198"
     "e3fc433f9f2541010ae17c1bf202580f 6047472fb36857fe843b19f5984009dd"
     "c324044e847a4f4a0ab34f719595de37 252d6235365e9b84392b061085349d73"
     "203a4a13e96f5432ec0fd4a1ee65accd d5e3904df54c1da510b0ff20dcc0c77f"
     "cb2c0e0eb605cb0504db87632cf3d8b4 dae6e705769d1de354270123cb11450e"
     "fc60ac47683d7b8d0f811365565fd98c 4c8eb936bcab8d069fc33bd801b03ade"
     "a2e1fbc5aa463d08ca19896d2bf59a07 1b851e6c239052172f296bfb5e724047"
     "90a2181014f3b94a4e97d117b4381303 68cc39dbb2d198065ae3986547926cd2"
     "162f40a29f0c3c8745c0f50fba3852e5 66d44575c29d39a03f0cda721984b6f4"
     "40591f355e12d439ff150aab7613499d bd49adabc8676eef023b15b65bfc5ca0"
     "6948109f23f350db82123535eb8a7433 bdabcb909271a6ecbcb58b936a88cd4e"
     "8f2e6ff5800175f113253d8fa9ca8885 c2f552e657dc603f252e1a8e308f76f0"
     "be79e2fb8f5d5fbbe2e30ecadd220723 c8c0aea8078cdfcb3868263ff8f09400"
     "54da48781893a7e49ad5aff4af300cd8 04a6b6279ab3ff3afb64491c85194aab"
     "760d58a606654f9f4400e8b38591356f bf6425aca26dc85244259ff2b19c41b9"
     "f96f3ca9ec1dde434da7d2d392b905dd f3d1f9af93d1af5950bd493f5aa731b4"
     "056df31bd267b6b90a079831aaf579be 0a39013137aac6d404f518cfd4684064"
     "7e78bfe706ca4cf5e9c5453e9f7cfd2b 8b4c8d169a44e55c88d4a9a7f9474241"
     "e221af44860018ab0856972e194cd934",
     "c1000000010008f067a5502a4262b50040750001",
     "cf000000010008f067a5502a4262b500 4075c0d95a482cd0991cd25b0aac406a"
     "5816b6394100f37a1c69797554780bb3 8cc5a99f5ede4cf73c3ec2493a1839b3"
     "dbcba3f6ea46c5b7684df3548e7ddeb9 c3bf9c73cc3f3bded74b562bfb19fb84"
     "022f8ef4cdd93795d77d06edbb7aaf2f 58891850abbdca3d20398c276456cbc4"
     "2158407dd074ee"},
    {"version 2", QuicVersion::V2, "d36b3343cf088394c8f03e5157080000449e00000002",
     "d76b3343cf088394c8f03e5157080000 449ea0c95e82ffe67b6abcdb4298b485"
     "dd04de806071bf03dceebfa162e75d6c 96058bdbfb127cdfcbf903388e99ad04"
     "9f9a3dd4425ae4d0992cfff18ecf0fdb 5a842d09747052f17ac2053d21f57c5d"
     "250f2c4f0e0202b70785b7946e992e58 a59ac52dea6774d4f03b55545243cf1a"
     "12834e3f249a78d395e0d18f4d766004 f1a2674802a747eaa901c3f10cda5500"
     "cb9122faa9f1df66c392079a1b40f0de 1c6054196a11cbea40afb6ef5253cd68"
     "18f6625efce3b6def6ba7e4b37a40f77 32e093daa7d52190935b8da58976ff33"
     "12ae50b187c1433c0f028edcc4c2838b 6a9bfc226ca4b4530e7a4ccee1bfa2a3"
     "d396ae5a3fb512384b2fdd851f784a65 e03f2c4fbe11a53c7777c023462239dd"
     "6f7521a3f6c7d5dd3ec9b3f233773d4b 46d23cc375eb198c63301c21801f6520"
     "bcfb7966fc49b393f0061d974a2706df 8c4a9449f11d7f3d2dcbb90c6b877045"
     "636e7c0c0fe4eb0f697545460c806910 d2c355f1d253bc9d2452aaa549e27a1f"
     "ac7cf4ed77f322e8fa894b6a83810a34 b361901751a6f5eb65a0326e07de7c12"
     "16ccce2d0193f958bb3850a833f7ae43 2b65bc5a53975c155aa4bcb4f7b2c4e5"
     "4df16efaf6ddea94e2c50b4cd1dfe060 17e0e9d02900cffe1935e0491d77ffb4"
     "fdf85290fdd893d577b1131a610ef6a5 c32b2ee0293617a37cbb08b847741c3b"
     "8017c25ca9052ca1079d8b78aebd4787 6d330a30f6a8c6d61dd1ab5589329de7"
     "14d19d61370f8149748c72f132f0fc99 f34d766c6938597040d8f9e2bb522ff9"
     "9c63a344d6a2ae8aa8e51b7b90a4a806 105fcbca31506c446151adfeceb51b91"
     "abfe43960977c87471cf9ad4074d30e1 0d6a7f03c63bd5d4317f68ff325ba3bd"
     "80bf4dc8b52a0ba031758022eb025cdd 770b44d6d6cf0670f4e990b22347a7db"
     "848265e3e5eb72dfe8299ad7481a4083 22cac55786e52f633b2fb6b614eaed18"
     "d703dd84045a274ae8bfa73379661388 d6991fe39b0d93debb41700b41f90a15"
     "c4d526250235ddcd6776fc77bc97e7a4 17ebcb31600d01e57f32162a8560cacc"
     "7e27a096d37a1a86952ec71bd89a3e9a 30a2a26162984d7740f81193e8238e61"
     "f6b5b984d4d3dfa033c1bb7e4f0037fe bf406d91c0dccf32acf423cfa1e70710"
     "10d3f270121b493ce85054ef58bada42 310138fe081adb04e2bd901f2f13458b"
     "3d6758158197107c14ebb193230cd115 7380aa79cae1374a7c1e5bbcb80ee23e"
     "06ebfde206bfb0fcbc0edc4ebec30966 1bdd908d532eb0c6adc38b7ca7331dce"
     "8dfce39ab71e7c32d318d136b6100671 a1ae6a6600e3899f31f0eed19e3417d1"
     "34b90c9058f8632c798d4490da498730 7cba922d61c39805d072b589bd52fdf1"
     "e86215c2d54e6670e07383a27bbffb5a ddf47d66aa85a0c6f9f32e59d85a44dd"
     "5d3b22dc2be80919b490437ae4f36a0a e55edf1d0b5cb4e9a3ecabee93dfc6e3"
     "8d209d0fa6536d27a5d6fbb17641cde2 7525d61093f1b28072d111b2b4ae5f89"
     "d5974ee12e5cf7d5da4d6a31123041f3 3e61407e76cffcdcfd7e19ba58cf4b53"
     "6f4c4938ae79324dc402894b44faf8af bab35282ab659d13c93f70412e85cb19"
     "9a37ddec600545473cfb5a05e08d0b20 9973b2172b4d21fb69745a262ccde96b"
     "a18b2faa745b6fe189cf772a9f84cbfc",
     "d16b3343cf0008f067a5502a4262b50040750001",
     "dc6b3343cf0008f067a5502a4262b500 4075d92faaf16f05d8a4398c47089698"
     "baeea26b91eb761d9b89237bbf872630 17915358230035f7fd3945d88965cf17"
     "f9af6e16886c61bfc703106fbaf3cb4c fa52382dd16a393e42757507698075b2"
     "c984c707f0a0812d8cd5a6881eaf21ce da98f4bd23f6fe1a3e2c43edd9ce7ca8"
     "4bed8521e2e140"},
};

// Both sides' initial keys against the published Initial packets: the
// client seals and protects its packet byte for byte and opens the server's,
// and a server made from the same connection id does the reverse.
TEST(QuicInitialKeys, PublishedInitialPackets) {
  // Initial packets use this suite in both versions, before any negotiation has taken place.
  const auto& initial_suite = default_suite(CipherSuite::TLS13_AES_128_GCM_SHA256);
  for (const auto& row : kInitialSamples) {
    SCOPED_TRACE(row.name);
    // Both sides derive from the connection id the client chose, and the side argument decides
    // which of the two directions is local. So client.local must pair with server.remote, and
    // server.local with client.remote.
    QuicLevelKeys client = quic_initial_keys(row.version, Side::Client, kSampleDcid, initial_suite);
    QuicLevelKeys server = quic_initial_keys(row.version, Side::Server, kSampleDcid, initial_suite);

    // Header byte c3 has length bits 11, hence 4 packet-number bytes, and the number is 2. Passing
    // the expected text through hex and to_hex drops the blanks in the literals and gives readable
    // output on a mismatch.
    EXPECT_EQ(to_hex(protect(client.local, hex(row.client_header), 4, 2,
                             sample_client_initial_payload())),
              to_hex(hex(row.client_packet)));
    // Opens the published packet, not the one sealed above, so an error made alike in both
    // directions cannot cancel out. The packet number starts at 18: 1 first byte + 4 version + 1 +
    // 8 destination id + 1 source id length + 1 token length + 2 length.
    EXPECT_EQ(to_hex(unprotect(server.remote, hex(row.client_packet), 18)),
              to_hex(sample_client_initial_payload()));

    // Header byte c1 has length bits 01, hence 2 packet-number bytes, and the number is 1.
    EXPECT_EQ(to_hex(protect(server.local, hex(row.server_header), 2, 1, kServerInitialPayload)),
              to_hex(hex(row.server_packet)));
    // The offset is 18 again, since the 8-byte id has merely moved from the destination field to
    // the source field.
    EXPECT_EQ(to_hex(unprotect(client.remote, hex(row.server_packet), 18)),
              to_hex(kServerInitialPayload));
  }
}

// The ciphertext is the sealed one-byte payload with its tag, 17 bytes; the packet is the masked
// 4-byte header followed by that ciphertext. The next secret is the traffic secret one key update
// later.
struct ShortHeaderSample {
  const char* name;
  QuicVersion version;
  const char* ciphertext;
  const char* packet;
  const char* next_secret;
};

constexpr char kChaChaSecret[] = "9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1";
// 0x2700bff4 in hex; the sample header carries just its low three bytes, 00bff4.
constexpr std::uint64_t kShortHeaderPn = 654360564;

// The secret, header and payload are the same in both rows; the outputs differ because the
// derivation labels depend on the version.
const ShortHeaderSample kShortHeaderSamples[] = {
    {"version 1", QuicVersion::V1, "655e5cd55c41f69080575d7999c25a5bfb",
     "4cfe4189655e5cd55c41f69080575d7999c25a5bfb",
     "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9"},
    {"version 2", QuicVersion::V2, "0ae7b6b932bc27d786f4bc2bb20f2162ba",
     "5558b1c60ae7b6b932bc27d786f4bc2bb20f2162ba",
     "c69374c49e3d2a9466fa689e49d476db5d0dfbc87d32ceeaa6343fd0ae4c7d88"},
};

// The published ChaCha20-Poly1305 short-header packet (a short header masks
// five bits of the first byte, and a 3-byte packet number).
TEST(QuicKeysFromSecret, ChaChaShortHeaderPacket) {
  const auto& suite = default_suite(CipherSuite::TLS13_CHACHA20_POLY1305_SHA256);
  for (const auto& row : kShortHeaderSamples) {
    SCOPED_TRACE(row.name);
    QuicDirectionKeys keys =
        quic_keys_from_secret(suite, *suite.quic, SecretBlock(hex(kChaChaSecret)), row.version);
    // First byte 0x42 has length bits 10, so the packet number takes 3 bytes, 00bff4, while the
    // nonce is built from the full number.
    const Bytes packet = protect(keys, hex("4200bff4"), 3, kShortHeaderPn, hex("01"));
    EXPECT_EQ(to_hex(packet), to_hex(hex(row.packet)));
    // Skips 1 first byte and 3 packet-number bytes. Header masking does not touch what follows, so
    // this separates a sealing error from a masking error.
    EXPECT_EQ(to_hex(ByteSpan(packet).subspan(4)), to_hex(hex(row.ciphertext)));
    // The packet number starts at 1 because this header has no connection id. The full number can
    // serve as the high bits, since the helper clears the low 24 itself.
    EXPECT_EQ(to_hex(unprotect(keys, packet, 1, kShortHeaderPn)), "01");
  }
}

// A key update: the first generation is the secret's own packet key, the
// next one comes from the "ku" secret (the published value), and a packet
// sealed under it differs; header keys are not part of the update at all.
TEST(QuicNextPacketKeys, AdvancesBothSecretsOneGeneration) {
  const auto& suite = default_suite(CipherSuite::TLS13_CHACHA20_POLY1305_SHA256);
  for (const auto& row : kShortHeaderSamples) {
    SCOPED_TRACE(row.name);
    // Both directions get the same secret, so local and remote keys come out equal and either can
    // be compared with the published values.
    QuicSecrets secrets{
        .client = SecretBlock(hex(kChaChaSecret)),
        .server = SecretBlock(hex(kChaChaSecret)),
        .suite = &suite,
        .quic = suite.quic,
        .side = Side::Server,
        .version = row.version,
    };
    // Gives ciphertext followed by tag, the same shape as the table's ciphertext column. The
    // payload is rebuilt on each call because sealing overwrites it.
    auto seal = [](QuicPacketKey& key) {
      Bytes payload = hex("01");
      auto tag = key.encrypt_in_place(kShortHeaderPn, hex("4200bff4"), payload);
      EXPECT_TRUE(tag.has_value());
      return to_hex(cat({payload, tag ? to_vec(*tag) : Bytes{}}));
    };

    // The call returns keys for the current secrets and then moves both secrets on. That is why
    // the keys match the original ciphertext while the secrets already hold the next value.
    QuicPacketKeySet first = quic_next_packet_keys(secrets);
    EXPECT_EQ(seal(first.local), to_hex(hex(row.ciphertext)));
    EXPECT_EQ(to_hex(secrets.server.view()), to_hex(hex(row.next_secret)));
    EXPECT_EQ(to_hex(secrets.client.view()), to_hex(hex(row.next_secret)));

    QuicPacketKeySet second = quic_next_packet_keys(secrets);
    // Derives the expected key separately from the published next secret, so the second generation
    // is not checked merely against itself.
    QuicDirectionKeys from_next =
        quic_keys_from_secret(suite, *suite.quic, SecretBlock(hex(row.next_secret)), row.version);
    EXPECT_EQ(seal(second.local), seal(from_next.packet));
    EXPECT_NE(seal(second.remote), to_hex(hex(row.ciphertext)));

    // The receiver keeps its header key across the update: the packet sealed
    // under the new packet key still unmasks with the first generation's.
    QuicDirectionKeys original =
        quic_keys_from_secret(suite, *suite.quic, SecretBlock(hex(kChaChaSecret)), row.version);
    // Pairs the first generation's header key with the second generation's packet key.
    // second.remote is moved from here, so it must not be used after this line.
    QuicDirectionKeys updated{std::move(original.header), std::move(second.remote)};
    Bytes packet = protect(updated, hex("4200bff4"), 3, kShortHeaderPn, hex("01"));
    EXPECT_EQ(to_hex(unprotect(updated, packet, 1, kShortHeaderPn)), "01");
  }
}

// Header protection refuses a sample that is not 16 bytes and more than four
// packet-number bytes, and leaves the header as it was.
TEST(QuicHeaderKey, RefusedInputLeavesHeaderUntouched) {
  const auto& suite = default_suite(CipherSuite::TLS13_AES_128_GCM_SHA256);
  // Each row breaks one rule: the five-byte row has a valid 16-byte sample, so its error can come
  // from the packet-number length alone.
  const struct {
    const char* name;
    std::size_t sample_len;
    std::size_t pn_len;
    const char* error;
  } rows[] = {
      {"15-byte sample", 15, 4, "sample of invalid length"},
      {"17-byte sample", 17, 4, "sample of invalid length"},
      {"five packet-number bytes", 16, 5, "packet number too long"},
  };
  QuicLevelKeys keys = quic_initial_keys(QuicVersion::V1, Side::Client, kSampleDcid, suite);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes sample(row.sample_len, 0x5a);
    std::uint8_t first = 0xc3;
    Bytes pn(row.pn_len, 0x11);
    // first and pn are shared by the two passes on purpose: a change made by a refused protect
    // call would be caught by the checks below before the second pass runs.
    for (bool protecting : {true, false}) {
      auto result = protecting ? keys.local.header.encrypt_in_place(sample, first, pn)
                               : keys.local.header.decrypt_in_place(sample, first, pn);
      // ASSERT, because the next line reads the error and that needs a failed result.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display(), std::string("unexpected error: ") + row.error);
      EXPECT_EQ(first, 0xc3);
      EXPECT_EQ(pn, Bytes(row.pn_len, 0x11));
    }
  }
}

// The packet-number length bits decide how many bytes are masked: read before
// masking when protecting, after unmasking when removing protection; never
// more bytes than were given.
TEST(QuicHeaderKey, PacketNumberLengthFromFirstByte) {
  const auto& suite = default_suite(CipherSuite::TLS13_AES_128_GCM_SHA256);
  QuicLevelKeys keys = quic_initial_keys(QuicVersion::V1, Side::Client, kSampleDcid, suite);
  const Bytes sample = counting(0x20, 16);
  // Fetches the raw mask for the same key and sample, from which the expected bytes are worked out
  // by hand: mask[0] applies to the first byte and mask[1] onward to the packet number.
  const QuicHeaderMask mask = *keys.local.header.mask(sample);
  const struct {
    const char* name;
    std::uint8_t first;  // unprotected
    std::size_t given;
    // The smaller of the length coded in the first byte and the number of bytes given. 0x41 codes
    // 2 of 4 given, so 2 are masked; 0x43 codes 4 but 2 are given, so 2 are masked.
    std::size_t masked;
    // First-byte bits open to masking: the low four for a long header (top bit set), the low five
    // for a short one.
    std::uint8_t bits;
  } rows[] = {
      {"short header, length bits 01, four given", 0x41, 4, 2, 0x1f},
      {"short header, length bits 11, two given", 0x43, 2, 2, 0x1f},
      {"long header, length bits 00", 0xc0, 4, 1, 0x0f},
      {"long header, length bits 11", 0xc3, 4, 4, 0x0f},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The packet number starts as zeros, so XOR leaves the mask bytes themselves, and bytes past
    // the masked count must stay zero.
    Bytes expected_pn(row.given, 0);
    for (std::size_t i = 0; i < row.masked; ++i)
      expected_pn[i] = mask[1 + i];
    const std::uint8_t expected_first = row.first ^ (mask[0] & row.bits);

    std::uint8_t first = row.first;
    Bytes pn(row.given, 0);
    ASSERT_TRUE(keys.local.header.encrypt_in_place(sample, first, pn).has_value());
    EXPECT_EQ(first, expected_first);
    EXPECT_EQ(to_hex(pn), to_hex(expected_pn));

    // The first byte is masked at this point, so its length bits may be wrong until it has been
    // restored. Reading them too early could unmask a different number of bytes and leave pn
    // nonzero.
    ASSERT_TRUE(keys.local.header.decrypt_in_place(sample, first, pn).has_value());
    EXPECT_EQ(first, row.first);
    EXPECT_EQ(pn, Bytes(row.given, 0));
  }
}

// Opening refuses a payload shorter than a tag and any altered byte.
TEST(QuicPacketKey, OpeningFailures) {
  const auto& suite = default_suite(CipherSuite::TLS13_AES_256_GCM_SHA384);
  const Bytes header = hex("41aabb");
  Bytes sealed = hex("00112233445566778899");
  // The secret is 48 bytes long to match this suite's SHA-384 output.
  QuicDirectionKeys keys =
      quic_keys_from_secret(suite, *suite.quic, SecretBlock(counting(1, 48)), QuicVersion::V1);
  const auto tag = keys.packet.encrypt_in_place(7, header, sealed);
  ASSERT_TRUE(tag.has_value());
  sealed = cat({sealed, to_vec(*tag)});

  // The cases share one key and header: fifteen bytes is one short of a tag, the next two change a
  // single bit of the tag or the text, and the last keeps the bytes but changes the nonce through
  // the packet number.
  const struct {
    const char* name;
    Bytes payload;
    std::uint64_t pn;
  } rows[] = {
      {"fifteen bytes", Bytes(15, 0), 7},
      {"flipped tag bit",
       [&] {
         Bytes b = sealed;
         b.back() ^= 1;
         return b;
       }(),
       7},
      {"flipped text bit",
       [&] {
         Bytes b = sealed;
         b[0] ^= 0x80;
         return b;
       }(),
       7},
      {"other packet number", sealed, 8},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Opening works in place and the row is const, so each case gets its own copy.
    Bytes payload = row.payload;
    const auto opened = keys.packet.decrypt_in_place(row.pn, header, payload);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().display(), "cannot decrypt peer's message");
  }
  // The untouched bytes still open with the same key after the refusals, which shows that the
  // failures came from the changes and left the key usable.
  Bytes payload = sealed;
  const auto opened = keys.packet.decrypt_in_place(7, header, payload);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(to_hex(*opened), to_hex(hex("00112233445566778899")));
}

// The path forms put the path id before the packet number: path 0 is the
// plain nonce, another path a different one that only the same path opens.
TEST(QuicPacketKey, PathNonce) {
  const auto& suite = default_suite(CipherSuite::TLS13_AES_128_GCM_SHA256);
  for (const auto* provider : {"default", "aws-lc"}) {
    SCOPED_TRACE(provider);
    // Held in a local for the whole pass because the suite reference below is reached through it.
    const TlsCryptoProvider p =
        std::string(provider) == "default" ? default_tls_provider() : aws_lc_tls_provider();
    const auto& s = suite_of(p, suite.common.suite);
    QuicDirectionKeys keys =
        quic_keys_from_secret(s, *s.quic, SecretBlock(counting(9, 32)), QuicVersion::V1);
    const Bytes header = hex("40");
    // An empty optional selects the plain call and a value selects the path call, so seal(0) means
    // path 0 and not a missing path.
    auto seal = [&](std::optional<std::uint32_t> path) {
      Bytes payload = hex("0102030405");
      auto tag = path ? keys.packet.encrypt_in_place_for_path(*path, 1, header, payload)
                      : keys.packet.encrypt_in_place(1, header, payload);
      EXPECT_TRUE(tag.has_value());
      return cat({payload, tag ? to_vec(*tag) : Bytes{}});
    };
    EXPECT_EQ(seal(std::nullopt), seal(0));
    const Bytes on_path = seal(0x01020304);
    EXPECT_NE(on_path, seal(0));

    // The plain form stands for path 0, so its nonce does not match the one used for this path and
    // the tag check fails.
    Bytes payload = on_path;
    EXPECT_FALSE(keys.packet.decrypt_in_place(1, header, payload).has_value());
    // Restored before the second attempt, since the refused call was given the buffer to work on
    // in place.
    payload = on_path;
    const auto opened = keys.packet.decrypt_in_place_for_path(0x01020304, 1, header, payload);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(to_hex(*opened), to_hex(hex("0102030405")));
  }
}

// Every TLS 1.3 suite of both providers carries the QUIC keys of its cipher,
// with the limits of RFC 9001 6.6.
TEST(QuicKeyAlgorithm, SuitesCarryTheirAlgorithmAndLimits) {
  const struct {
    CipherSuite suite;
    std::size_t key_len;
    // Number of packets that may be sealed under one key. All ones for ChaCha20-Poly1305 means no
    // limit that a sender could reach.
    std::uint64_t confidentiality;
    // Number of packets that may fail to open before the key has to be given up.
    std::uint64_t integrity;
  } rows[] = {
      {CipherSuite::TLS13_AES_128_GCM_SHA256, 16, std::uint64_t{1} << 23, std::uint64_t{1} << 52},
      {CipherSuite::TLS13_AES_256_GCM_SHA384, 32, std::uint64_t{1} << 23, std::uint64_t{1} << 52},
      {CipherSuite::TLS13_CHACHA20_POLY1305_SHA256, 32, ~std::uint64_t{0}, std::uint64_t{1} << 36},
  };
  const TlsCryptoProvider providers[] = {default_tls_provider(), aws_lc_tls_provider()};
  for (const auto& provider : providers) {
    for (const auto& row : rows) {
      SCOPED_TRACE(debug_text(row.suite));
      const auto& suite = suite_of(provider, row.suite);
      // Stops the test before the pointer is dereferenced below.
      ASSERT_NE(suite.quic, nullptr);
      EXPECT_EQ(suite.quic->cipher(), suite.aead->cipher());
      EXPECT_EQ(suite.quic->aead_key_len(), row.key_len);
      EXPECT_FALSE(suite.quic->fips());
      // The secret is sized from the suite's own hash, 32 or 48 bytes, so one loop body serves all
      // the rows.
      QuicDirectionKeys keys = quic_keys_from_secret(
          suite, *suite.quic, SecretBlock(counting(3, suite.hkdf->hash_len())), QuicVersion::V1);
      EXPECT_EQ(keys.packet.confidentiality_limit(), row.confidentiality);
      EXPECT_EQ(keys.packet.integrity_limit(), row.integrity);
      EXPECT_EQ(keys.packet.tag_len(), 16u);
      EXPECT_EQ(keys.header.sample_len(), 16u);
    }
  }
  // The two providers must hold separate algorithm objects; otherwise the loop above would have
  // tested one implementation twice.
  EXPECT_NE(suite_of(providers[0], CipherSuite::TLS13_AES_128_GCM_SHA256).quic,
            suite_of(providers[1], CipherSuite::TLS13_AES_128_GCM_SHA256).quic);
}

// The pre-RFC version has its own salt and the labels of version 1.
TEST(QuicInitialKeys, PreRfcSaltDiffersLabelsShared) {
  const auto& suite = default_suite(CipherSuite::TLS13_AES_128_GCM_SHA256);
  EXPECT_EQ(quic_labels(QuicVersion::PreRfc).key, "quic key");
  EXPECT_EQ(quic_labels(QuicVersion::V2).ku, "quicv2 ku");
  QuicLevelKeys pre = quic_initial_keys(QuicVersion::PreRfc, Side::Client, kSampleDcid, suite);
  QuicLevelKeys v1 = quic_initial_keys(QuicVersion::V1, Side::Client, kSampleDcid, suite);
  // Two equal plaintexts in separate buffers, because sealing overwrites its input.
  Bytes a = hex("00"), b = hex("00");
  // Connection id, packet number, empty header and plaintext are the same on both sides, so
  // differing tags show that the derived keys differ. Just the tags are compared, not the
  // ciphertext.
  EXPECT_NE(to_vec(*pre.local.packet.encrypt_in_place(0, {}, a)),
            to_vec(*v1.local.packet.encrypt_in_place(0, {}, b)));
}

}  // namespace
}  // namespace tarnix::tls
