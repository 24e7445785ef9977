// The ClientHello we encode, read by implementations we did not write:
// tshark's dissector must show it without a malformed-packet or error report,
// and openssl s_server must parse it and answer with its ServerHello.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "openssl_server_peer.hpp"
#include "test_support/loopback.hpp"
#include "test_support/peer_process.hpp"
#include "test_support/ports.hpp"
#include "test_support/temp_dir.hpp"
#include "tls/codec/client_extensions.hpp"
#include "tls/codec/handshake_payload.hpp"
#include "tls/codec/wire_writer.hpp"
#include "tls_test_support.hpp"

namespace tarnix::tls {
namespace {

using test::PeerProcess;
using test::TempDir;
using test::text_bytes;

// Makes a fresh key pair and returns only its public half. The private half is freed before
// returning, so a test can get as far as the server's first flight but could never derive
// handshake keys from it.
Bytes x25519_public_key() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &key);
  // An X25519 public key is exactly 32 bytes. The length goes into the OpenSSL call as the
  // buffer's capacity and comes back as the number of bytes written.
  Bytes out(32);
  std::size_t len = out.size();
  EVP_PKEY_get_raw_public_key(key, out.data(), &len);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// A hello as the client sends it to an ordinary server: both versions, the
// usual groups and schemes, one X25519 key share, ALPN, and a seed that
// shuffles the extension order.
ClientHelloPayload typical_client_hello(std::uint16_t seed) {
  ClientHelloPayload hello;
  // TLS 1.3 freezes this legacy field at TLS 1.2; the real offer of both versions is made in
  // supported_versions below.
  hello.client_version = ProtocolVersion::TLSv1_2;
  auto random = test::random_bytes(32);
  std::copy(random.begin(), random.end(), hello.random.begin());
  hello.session_id = SessionId::from(test::random_bytes(32));
  hello.cipher_suites = {CipherSuite::TLS13_AES_256_GCM_SHA384,
                         CipherSuite::TLS13_AES_128_GCM_SHA256,
                         CipherSuite::TLS13_CHACHA20_POLY1305_SHA256,
                         CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
                         CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
                         CipherSuite::TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
                         CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
                         CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
                         CipherSuite::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
                         CipherSuite::TLS_EMPTY_RENEGOTIATION_INFO_SCSV};
  hello.compression_methods = {Compression::Null};
  auto& ext = hello.extensions;
  ext.server_name = ServerNameValue{ServerNameValue::Kind::DnsName, "localhost"};
  ext.supported_groups = {{NamedGroup::X25519, NamedGroup::secp256r1, NamedGroup::secp384r1}};
  ext.ec_point_formats = EcPointFormatsValue{true};
  ext.signature_algorithms = {
      {SignatureScheme::ECDSA_NISTP384_SHA384, SignatureScheme::ECDSA_NISTP256_SHA256,
       SignatureScheme::ED25519, SignatureScheme::RSA_PSS_SHA512, SignatureScheme::RSA_PSS_SHA384,
       SignatureScheme::RSA_PSS_SHA256, SignatureScheme::RSA_PKCS1_SHA512,
       SignatureScheme::RSA_PKCS1_SHA384, SignatureScheme::RSA_PKCS1_SHA256}};
  ext.application_layer_protocol_negotiation = {{text_bytes("h2"), text_bytes("http/1.1")}};
  ext.extended_master_secret = true;
  ext.session_ticket = SessionTicketOffer{};
  ext.supported_versions = OfferedVersions{.tls12 = true, .tls13 = true};
  ext.psk_key_exchange_modes = OfferedPskModes{.psk_ke = false, .psk_dhe_ke = true};
  // The share's group has to appear in supported_groups too. Since X25519 is listed there, a
  // server that supports it can answer directly instead of asking for another share.
  ext.key_share = {{KeyShareItem{NamedGroup::X25519, x25519_public_key()}}};
  ext.renegotiation_info = Bytes{};
  ext.status_request = OcspStatusRequest{};
  ext.compress_certificate = {{CertificateCompressionAlgorithm::Zlib}};
  ext.shuffle_seed = seed;
  return hello;
}

// The hello in one handshake record, as it goes on the wire.
Bytes client_hello_record(std::uint16_t seed) {
  Bytes message;
  encode_handshake_message(typical_client_hello(seed), message);
  // Record header: content type 22 (handshake), then version 3.1, the legacy value permitted for a
  // first ClientHello. put_vec16 supplies the two-byte length and the message behind it.
  Bytes record = {22, 3, 1};
  put_vec16(message, record);
  return record;
}

// One TCP segment to port 443 holding the payload, in a pcap file.
std::string pcap_of(const Bytes& payload) {
  Bytes out;
  // Least significant byte first: 0xa1b2c3d4 comes out as d4 c3 b2 a1, which is how a pcap reader
  // recognises a little-endian file. The packet headers further down are big-endian and therefore
  // spelled out as bytes.
  auto le32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto le16 = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  // The pcap global header: magic, format version 2.4, time zone offset, timestamp accuracy, the
  // longest captured packet, and the link type.
  le32(0xa1b2c3d4);
  le16(2);
  le16(4);
  le32(0);
  le32(0);
  le32(65535);
  le32(1);  // Ethernet
  Bytes frame = {0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0x08, 0x00};
  // An IPv4 header without options: 0x45 is version 4 with five 32-bit words, 64 the time to live,
  // 6 the protocol TCP. Bytes 2-3 (total length) and 10-11 (checksum) start as zero and are filled
  // in below.
  Bytes ip = {0x45, 0, 0, 0, 0, 1, 0x40, 0, 64, 6, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
  // IP and TCP headers of 20 bytes each plus the payload; the Ethernet header does not count. A
  // 300-byte payload gives 340 = 0x0154, stored as 01 54.
  const std::size_t ip_len = 20 + 20 + payload.size();
  ip[2] = static_cast<std::uint8_t>(ip_len >> 8);
  ip[3] = static_cast<std::uint8_t>(ip_len);
  // Adds the header as ten big-endian 16-bit words. The total length must already be in place and
  // the checksum bytes still zero, or the result would be wrong.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < ip.size(); i += 2)
    sum += (ip[i] << 8) | ip[i + 1];
  // Folds the carries back into the low 16 bits, as one's complement addition requires: 0x1c0de
  // becomes 0xc0de + 1 = 0xc0df.
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  ip[10] = static_cast<std::uint8_t>(~sum >> 8);
  ip[11] = static_cast<std::uint8_t>(~sum);
  // Source port 0xc350 (50000), destination 0x01bb (443), sequence number 1, a five-word header
  // and the flags PSH and ACK. Port 443 is what leads tshark to its TLS dissector.
  Bytes tcp = {0xc3, 0x50, 0x01, 0xbb, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x18, 0xff, 0xff, 0, 0, 0, 0};
  frame.insert(frame.end(), ip.begin(), ip.end());
  frame.insert(frame.end(), tcp.begin(), tcp.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  // The per-packet header: one second, zero microseconds, then captured and original length. Equal
  // lengths tell the reader that the packet was not cut short.
  le32(1);
  le32(0);
  le32(static_cast<std::uint32_t>(frame.size()));
  le32(static_cast<std::uint32_t>(frame.size()));
  out.insert(out.end(), frame.begin(), frame.end());
  return std::string(out.begin(), out.end());
}

TEST(ClientHelloInterop, TsharkDissectsItWithoutComplaint) {
  TempDir dir;
  // Each seed gives its own shuffle of the extensions, so the dissector is not shown just one
  // order. The capture file is overwritten on every pass.
  for (std::uint16_t seed : {0x0000, 0x1234, 0xbeef}) {
    SCOPED_TRACE(seed);
    auto file = dir / "hello.pcap";
    test::write_file(file, pcap_of(client_hello_record(seed)));
    // TCP checksums are not ours to fill in; tshark does not check them.
    auto dissected = test::run_command("tshark -n -r " + file.string() + " -V 2>&1");
    // This has to hold for the negative checks below to mean anything: output from a tshark that
    // failed to start would contain no complaint about the packet either.
    EXPECT_NE(dissected.find("Handshake Type: Client Hello (1)"), std::string::npos) << dissected;
    for (std::string_view extension :
         {"Extension: server_name", "Extension: supported_groups", "Extension: key_share",
          "Extension: supported_versions", "Extension: application_layer_protocol_negotiation",
          "Extension: psk_key_exchange_modes", "Extension: signature_algorithms"})
      EXPECT_NE(dissected.find(extension), std::string::npos) << extension;
    EXPECT_EQ(dissected.find("Malformed"), std::string::npos) << dissected;
    EXPECT_EQ(dissected.find("Expert Info (Error"), std::string::npos) << dissected;
    EXPECT_EQ(dissected.find("Expert Info (Warning"), std::string::npos) << dissected;
  }
}

TEST(ClientHelloInterop, OpensslServerAnswersWithItsServerHello) {
  testing::OpensslServerPeer server;
  ASSERT_TRUE(server.ready()) << server.log();
  auto fd = server.connect();
  ASSERT_GE(fd.get(), 0);
  auto record = client_hello_record(0x4242);
  ASSERT_EQ(::write(fd.get(), record.data(), record.size()), static_cast<ssize_t>(record.size()));

  auto answer = testing::first_record(fd.get());
  // Record header 5, handshake header 4, version 2 and random 32 make 43 bytes, exactly as far as
  // the indexing below reaches.
  ASSERT_GE(answer.size(), 5u + 4 + 2 + 32) << server.log();
  EXPECT_EQ(answer[0], 22) << "not a handshake record: " << server.log();
  EXPECT_EQ(answer[5], 2) << "not a ServerHello";
  // Not a HelloRetryRequest: our X25519 share was taken.
  Bytes random(answer.begin() + 11, answer.begin() + 43);
  // A HelloRetryRequest also carries handshake type 2, so the check on byte 5 cannot tell the two
  // apart; only the fixed random at offset 5 + 4 + 2 = 11 does.
  EXPECT_NE(random, Bytes(kHelloRetryRequestRandom.begin(), kHelloRetryRequestRandom.end()));
  // The server has to read the ClientHello before it can write a ServerHello, so once the later
  // line is in the log the earlier one needs no wait of its own.
  EXPECT_TRUE(server.wait_log("ServerHello")) << server.log();
  EXPECT_NE(server.log().find("ClientHello"), std::string::npos) << server.log();
}

}  // namespace
}  // namespace tarnix::tls
