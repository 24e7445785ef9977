// Certificate compression in the TLS 1.3 handshake: offering it in the
// ClientHello, decompressing the server's CompressedCertificate (fed with
// bytes made by the zlib, brotli and zstd command-line tools), choosing the
// compressor a CertificateRequest allows, and the client's compressed
// flight. The connections run as QUIC ones: QUIC hands handshake bytes and
// alerts over unprotected, so the test reads them directly.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "accept_all_verifier.hpp"
#include "cert_compressors.hpp"
#include "rfc8448_tls13.hpp"
#include "test_support/temp_dir.hpp"
#include "tls/client/cert_compression.hpp"
#include "tls/client/config_builder.hpp"
#include "tls/client/connection.hpp"
#include "tls/codec/handshake_payload.hpp"
#include "tls/codec/message.hpp"
#include "tls/provider/client_cert_resolver.hpp"
#include "tls/provider/handshake_signatures.hpp"
#include "tls_test_support.hpp"

namespace tarnix::tls {
namespace {

using namespace testing;
using A = CertificateCompressionAlgorithm;

// Passes on to a real decompressor and counts the calls.
class CountingDecompressor final : public CertificateDecompressor {
 public:
  // The codec from certificate_codec can both compress and decompress; it is kept behind this
  // wrapper so that a test can see whether the handshake reached the decompressor at all.
  explicit CountingDecompressor(A algorithm) : inner_(certificate_codec(algorithm)) {}
  std::expected<void, CompressionFailed> decompress(ByteSpan input,
                                                    MutableByteSpan output) const override {
    // Counted before the inner call, so a failed decompression counts as well. The "corrupt data"
    // row relies on this: it expects an error and one call.
    ++calls;
    return inner_->decompress(input, output);
  }
  A algorithm() const override { return inner_->algorithm(); }

  // Mutable because decompress is const in the interface, and public so that a test can read it
  // through its own pointer after the handshake step.
  mutable std::atomic<int> calls{0};

 private:
  std::shared_ptr<const CertificateCodec> inner_;
};

// Fails on whatever input it gets, which drives the client's fallback to a plain Certificate
// message. The algorithm it reports is there to satisfy the interface, since no bytes ever come
// out of it.
class FailingCompressor final : public CertificateCompressor {
 public:
  std::expected<Bytes, CompressionFailed> compress(ByteSpan, CompressEffort) const override {
    return std::unexpected(CompressionFailed{});
  }
  A algorithm() const override { return A::Zlib; }
};

// Signs with a fixed answer and remembers what it signed.
class RecordingSigner final : public Signer {
 public:
  // The buffer is shared with the RecordingKey that made the signer. The signer itself is moved
  // into the handshake state and is out of the test's reach, so the test reads the message through
  // the key.
  explicit RecordingSigner(std::shared_ptr<Bytes> signed_message)
      : signed_message_(std::move(signed_message)) {}
  std::string debug() const override { return "RecordingSigner"; }
  std::expected<Bytes, TlsError> sign(ByteSpan message) const override {
    *signed_message_ = to_vec(message);
    // The same bytes whatever the message, so they are no real signature over it. The tests
    // compare the recorded message and not this answer.
    return hex("3006020101020101");
  }
  SignatureScheme scheme() const override { return SignatureScheme::ECDSA_NISTP256_SHA256; }

 private:
  std::shared_ptr<Bytes> signed_message_;
};

// Hands out signers that all write to one buffer, so signed_message holds the message of the
// latest signature. A test with several rows must compare it before the next row signs.
class RecordingKey final : public SigningKey {
 public:
  std::string debug() const override { return "RecordingKey"; }
  // The offered schemes are ignored and a signer is returned even for an empty list, which is why
  // the flight test can call choose_scheme({}).
  std::unique_ptr<Signer> choose_scheme(std::span<const SignatureScheme>) const override {
    return std::make_unique<RecordingSigner>(signed_message);
  }
  Bytes public_key() const override { return {}; }
  SignatureAlgorithm algorithm() const override { return SignatureAlgorithm::ECDSA; }

  std::shared_ptr<Bytes> signed_message = std::make_shared<Bytes>();
};

// Two entries of different length and content, so a flight that dropped an entry or swapped the
// two would not match the expected body.
const CertificateChain kClientChain = {OpaqueBytes::owned(counting(0x30, 400)),
                                       OpaqueBytes::owned(counting(0x90, 250))};

// `body` compressed by the algorithm's own command-line tool (zlib through
// python3's binding of the zlib library).
Bytes compressed_by_tool(A algorithm, const Bytes& body) {
  // Lives until the function returns, so the input file is still there while the tool runs.
  test::TempDir dir("cert-compress");
  const auto input = dir / "body.bin";
  test::write_file(input, base::as_text(body));
  // Each case ends its command with a space, since the input path is appended directly. The switch
  // covers the three real algorithms only; the row with an unknown code reuses the zlib bytes
  // instead of calling this function.
  std::string command;
  switch (algorithm) {
    case A::Zlib:
      // The script takes the path from sys.argv[1] and writes to sys.stdout.buffer, the binary
      // stream, because print would turn the compressed bytes into text. The 9 is zlib's highest
      // compression level.
      command =
          "python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.compress(open(sys.argv[1], "
          "\"rb\").read(), 9))' ";
      break;
    case A::Brotli:
      command = "brotli -c ";
      break;
    case A::Zstd:
      command = "zstd -q -c ";
      break;
  }
  // The output is binary and may contain zero bytes, so it is copied by iterator range and never
  // treated as a C string.
  const std::string out = test::run_command(command + input.string());
  return Bytes(out.begin(), out.end());
}

// A TLS 1.3 Certificate body with one entry of `cert_len` bytes, and the
// request context given.
Bytes certificate_body_of(std::size_t cert_len, const Bytes& context = {}) {
  // The body is 1 + context + 3 + 3 + cert_len + 2 bytes: context length, context, list length,
  // entry length, certificate and an empty extension list. With a one-byte context and cert_len 40
  // that makes 50.
  Tls13CertificatePayload payload;
  payload.context = context;
  payload.entries.push_back({OpaqueBytes::owned(counting(0x11, cert_len)), std::nullopt});
  Bytes message;
  encode_handshake_message(payload, message);
  // Drops the handshake header, one type byte and a three-byte length, because a
  // CompressedCertificate carries the Certificate body without it.
  return Bytes(message.begin() + 4, message.end());
}

// Converts to the interface type the configuration wants. The pointers share ownership with the
// caller's vector, so the caller can still read the call counters afterwards.
std::vector<std::shared_ptr<const CertificateDecompressor>> decompressors(
    const std::vector<std::shared_ptr<CountingDecompressor>>& counting) {
  return {counting.begin(), counting.end()};
}

// The handshake messages of a flight: type and body.
std::vector<std::pair<HandshakeType, Bytes>> split_messages(ByteSpan flight) {
  std::vector<std::pair<HandshakeType, Bytes>> out;
  while (flight.size() >= 4) {
    // The length is a 24-bit big-endian number that does not include the four header bytes. Bytes
    // 00 01 2c give 0 + 256 + 44 = 300, so the next message starts 304 bytes further on.
    const std::size_t len = std::size_t{flight[1]} << 16 | std::size_t{flight[2]} << 8 | flight[3];
    // A message cut short ends the loop with its bytes still in flight. The check after the loop
    // then reports them, as it does a tail of fewer than four bytes.
    if (flight.size() < 4 + len) break;
    out.emplace_back(HandshakeType(flight[0]), Bytes(flight.begin() + 4, flight.begin() + 4 + len));
    flight = flight.subspan(4 + len);
  }
  EXPECT_TRUE(flight.empty());
  return out;
}

// One connection state and one configuration serve all the rows of a test. Whatever a row changes,
// such as the alert, the handshake queue or the codec lists, must be reset or replaced before the
// next row looks at it.
class CertCompressionStatesTest : public ::testing::Test {
 protected:
  // The default member initializers have already run here, so config_ and key_ can be used. The
  // verifier accepts everything, which lets the tests send counting bytes in place of real
  // certificates.
  CertCompressionStatesTest() {
    config_->time_provider = std::make_shared<FixedTime>();
    config_->server_cert_verifier = std::make_shared<AcceptAllVerifier>();
    config_->client_cert_resolver = std::make_shared<SingleCertAndKey>(
        std::make_shared<const CertifiedKey>(CertifiedKey{kClientChain, key_}));
    config_->compression_cache = std::make_shared<CertCompressionCache>(4);
  }

  // Each call starts a new transcript and key schedule, so no handshake bytes leak from one row to
  // the next. The configuration is shared, so a change to config_ is also seen through contexts
  // made earlier.
  Tls13HandshakeContext context() {
    return Tls13HandshakeContext{
        .config = config_,
        .server_name = *ServerName::parse("example.com"),
        .client_random = {},
        .server_random = {},
        .suite = &kAes128Sha256,
        .transcript = transcript_begin_hash(TranscriptBuffer{}, HashAlgorithm::Sha256),
        .key_schedule = rfc8448_handshake_schedule(common_),
    };
  }

  // The starting point for both server messages under test: a CompressedCertificate leads on to
  // ExpectCertificateVerify, a CertificateRequest to ExpectAnyCertificate.
  HandshakeState::Box offered_compression_state() {
    return std::make_unique<ExpectAnyCertificateOrCertRequest>(
        Tls13CertFlightData{context(), std::nullopt});
  }

  // Takes over the state. Anything a test needs from it, such as a copy of the transcript, must be
  // read out before the call.
  HandshakeState::Next run(HandshakeState::Box state, TlsMessage message) {
    return run_state(std::move(state), cx_, std::move(message));
  }

  // With QUIC as the transport, the alert of a refused message appears in quic_alert and the
  // client's flight in quic_handshake_queue, which the tests read.
  TlsCommonState common_{TransportProtocol::Quic};
  ClientConnectionData conn_;
  // Built from common_ and conn_, so it has to stay declared after them: members are initialized
  // in order of declaration.
  HandshakeContext cx_{common_, &conn_};
  std::shared_ptr<TlsClientConfig> config_ = std::make_shared<TlsClientConfig>();
  std::shared_ptr<RecordingKey> key_ = std::make_shared<RecordingKey>();
};

TEST_F(CertCompressionStatesTest, ServerCompressedCertificate) {
  // A real server's Certificate body (gnutls-serv's, captured).
  const auto fixture = fixture_body("certificate.tls13.gnutls.bin", HandshakeType::Certificate);
  ASSERT_TRUE(fixture);
  const Bytes& body = *fixture;
  // The largest body allowed: 1 + 3 + 3 + cert + 2 bytes.
  const Bytes largest = certificate_body_of(65536 - 9);
  // Guards the two size rows. A certificate of 65527 bytes plus 9 bytes of framing is exactly
  // 65536; if the encoding had another overhead, those rows would miss the limit they are meant to
  // test.
  ASSERT_EQ(largest.size(), 65536u);
  const Bytes by_zlib = compressed_by_tool(A::Zlib, body);
  Bytes corrupt = by_zlib;
  // XOR with a nonzero value is certain to change the byte. The length stays the same, so the
  // refusal must come from the decompressor and not from a truncated input.
  corrupt[corrupt.size() / 2] ^= 0x55;
  const Bytes not_a_certificate = text_bytes("hello");
  WireReader hello_reader(not_a_certificate);
  // Parsing the five bytes directly yields the error that the row "not a Certificate inside"
  // expects, so a failure inside a compressed message must be reported as the parser reports it.
  const auto hello_error = read_tls13_certificate(hello_reader);
  ASSERT_FALSE(hello_error);
  Bytes with_trailing_byte = body;
  with_trailing_byte.push_back(0);

  const std::vector<A> all = {A::Zlib, A::Brotli, A::Zstd};
  struct Row {
    std::string name;
    std::vector<A> configured;
    A algorithm;
    Bytes compressed;
    std::uint32_t declared;
    // The body the server meant; empty when the message is refused.
    Bytes accepted;
    // No value means the message is accepted, and then the row must fill in accepted, which is
    // parsed again below for comparison.
    std::optional<TlsError> error;
    // Tells apart refusals made before any decompression (0) from those that depend on its result
    // (1).
    int decompress_calls;
  };
  const auto bad = [](InvalidMessage::Kind kind) { return TlsError::invalid_message(kind); };
  // An unoffered algorithm and a declared length over 65536 are refused with no decompressor call.
  // The 65537 row carries valid data for 65536 bytes, so its declared length alone has to trigger
  // the refusal. A length wrong by one in either direction is found by decompressing, hence one
  // call.
  const std::vector<Row> rows = {
      {"zlib", all, A::Zlib, by_zlib, std::uint32_t(body.size()), body, std::nullopt, 1},
      {"brotli", all, A::Brotli, compressed_by_tool(A::Brotli, body), std::uint32_t(body.size()),
       body, std::nullopt, 1},
      {"zstd",
       {A::Zstd},
       A::Zstd,
       compressed_by_tool(A::Zstd, body),
       std::uint32_t(body.size()),
       body,
       std::nullopt,
       1},
      {"65536 bytes declared", all, A::Zstd, compressed_by_tool(A::Zstd, largest), 65536, largest,
       std::nullopt, 1},
      {"65537 bytes declared",
       all,
       A::Zstd,
       compressed_by_tool(A::Zstd, largest),
       65537,
       {},
       bad(InvalidMessage::Kind::MessageTooLarge),
       0},
      {"an algorithm we did not offer",
       {A::Zlib, A::Brotli},
       A::Zstd,
       compressed_by_tool(A::Zstd, body),
       std::uint32_t(body.size()),
       {},
       TlsError::peer_misbehaved(PeerMisbehaved::SelectedUnofferedCertCompression),
       0},
      {"an unknown algorithm code",
       all,
       A(0x4a4a),
       by_zlib,
       std::uint32_t(body.size()),
       {},
       TlsError::peer_misbehaved(PeerMisbehaved::SelectedUnofferedCertCompression),
       0},
      {"corrupt data",
       all,
       A::Zlib,
       corrupt,
       std::uint32_t(body.size()),
       {},
       TlsError::peer_misbehaved(PeerMisbehaved::InvalidCertCompression),
       1},
      {"declared one byte short",
       all,
       A::Zlib,
       by_zlib,
       std::uint32_t(body.size() - 1),
       {},
       TlsError::peer_misbehaved(PeerMisbehaved::InvalidCertCompression),
       1},
      {"declared one byte long",
       all,
       A::Brotli,
       compressed_by_tool(A::Brotli, body),
       std::uint32_t(body.size() + 1),
       {},
       TlsError::peer_misbehaved(PeerMisbehaved::InvalidCertCompression),
       1},
      {"not a Certificate inside",
       all,
       A::Zstd,
       compressed_by_tool(A::Zstd, not_a_certificate),
       5,
       {},
       TlsError::invalid_message(hello_error.error()),
       1},
      {"a byte after the Certificate",
       all,
       A::Zstd,
       compressed_by_tool(A::Zstd, with_trailing_byte),
       std::uint32_t(with_trailing_byte.size()),
       {},
       TlsError::invalid_message(InvalidMessage::trailing_data("HandshakeMessagePayload")),
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::shared_ptr<CountingDecompressor>> counting;
    for (A a : row.configured)
      counting.push_back(std::make_shared<CountingDecompressor>(a));
    // New decompressors for each row, so the counters start at zero and the offer is exactly the
    // row's list.
    config_->certificate_decompressors = decompressors(counting);

    auto state = offered_compression_state();
    // Copied while the test still owns the state, since run moves the state away. Adding the
    // message to this copy gives the transcript that the handshake should reach.
    TranscriptHash expected_transcript =
        static_cast<ExpectAnyCertificateOrCertRequest&>(*state).data.context.transcript;
    auto message = handshake(
        CompressedCertificateBody{row.algorithm, row.declared, OpaqueBytes::owned(row.compressed)});
    // Uses the bytes of the message in its compressed form, and has to come before the message is
    // moved into run.
    transcript_hash_add(expected_transcript, message.body);
    auto next = run(std::move(state), std::move(message));

    int calls = 0;
    for (const auto& d : counting)
      calls += d->calls;
    // The sum goes over all configured decompressors, so trying a wrong one in addition to the
    // right one would show too.
    EXPECT_EQ(calls, row.decompress_calls);
    if (row.error) {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error(), *row.error);
      // All refusals in this table end in bad_certificate, whether the algorithm, the size, the
      // data or the parsed content was at fault.
      EXPECT_EQ(common_.quic_alert, AlertDescription::BadCertificate);
      // common_ outlives the row. An alert left here would fail the check of a later accepted row
      // and could hide a missing alert in a later refused one.
      common_.quic_alert.reset();
      continue;
    }
    ASSERT_TRUE(is_state<ExpectCertificateVerify>(next));
    const auto& verify = static_cast<ExpectCertificateVerify&>(**next);
    WireReader reader(row.accepted);
    const auto sent = read_tls13_certificate(reader);
    ASSERT_TRUE(sent);
    // An ASSERT, because the loop below indexes the received chain by the number of entries sent.
    ASSERT_EQ(verify.server_cert.chain.size(), sent->entries.size());
    for (std::size_t i = 0; i < sent->entries.size(); ++i)
      EXPECT_EQ(verify.server_cert.chain[i], sent->entries[i].cert);
    // The transcript holds the compressed message as received, once.
    EXPECT_EQ(verify.data.context.transcript.current_hash(), expected_transcript.current_hash());
    EXPECT_EQ(common_.quic_alert, std::nullopt);
  }
}

// A server's Certificate must have an empty request context. The body here has a one-byte context
// and decompresses without error, so the refusal comes from the check on the parsed content, and
// its alert is decode_error instead of the bad_certificate of the table above.
TEST_F(CertCompressionStatesTest, RequestContextInsideACompressedCertificateIsRefused) {
  config_->certificate_decompressors = {certificate_codec(A::Zlib)};
  const Bytes body = certificate_body_of(40, hex("01"));
  const Bytes compressed = *certificate_codec(A::Zlib)->compress(body, CompressEffort::OneShot);
  auto next = run(offered_compression_state(),
                  handshake(CompressedCertificateBody{A::Zlib, std::uint32_t(body.size()),
                                                      OpaqueBytes::owned(compressed)}));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), TlsError::invalid_message(InvalidMessage::Kind::InvalidCertRequest));
  EXPECT_EQ(common_.quic_alert, AlertDescription::DecodeError);
}

TEST_F(CertCompressionStatesTest, CertificateRequestChoosesOurFirstAlgorithmTheServerLists) {
  struct Row {
    std::string name;
    std::vector<A> ours;
    std::optional<std::vector<A>> server;
    std::optional<A> chosen;
  };
  // The client's order decides. In the first row zstd is our favourite but the server does not
  // list it; brotli is next and is listed, so it is chosen although the server names zlib first.
  const std::vector<Row> rows = {
      {"ours in our order",
       {A::Zstd, A::Brotli, A::Zlib},
       std::vector{A::Zlib, A::Brotli},
       A::Brotli},
      {"request without the extension", {A::Zlib}, std::nullopt, std::nullopt},
      {"nothing in common", {A::Zlib, A::Brotli}, std::vector{A::Zstd}, std::nullopt},
      {"we have no compressor", {}, std::vector{A::Zlib}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The configuration is shared by the rows, so compressors of the previous row would otherwise
    // stay in front of this row's list.
    config_->certificate_compressors.clear();
    for (A a : row.ours)
      config_->certificate_compressors.push_back(certificate_codec(a));
    // Not needed for the choice itself, but for the second half of the row, where the server's own
    // certificate arrives compressed with zlib.
    config_->certificate_decompressors = {certificate_codec(A::Zlib)};
    Tls13CertificateRequestPayload request;
    request.extensions.signature_algorithms = {SignatureScheme::ECDSA_NISTP256_SHA256};
    request.extensions.compress_certificate = row.server;
    auto next = run(offered_compression_state(), handshake(request));
    ASSERT_TRUE(is_state<ExpectAnyCertificate>(next));
    const auto* plan = std::get_if<ClientAuthPlan::Certificate>(
        &static_cast<ExpectAnyCertificate&>(**next).client_auth.value);
    ASSERT_NE(plan, nullptr);
    // Compares presence first, so that the algorithm is read only when there is a compressor to
    // ask.
    ASSERT_EQ(plan->compressor != nullptr, row.chosen.has_value());
    if (row.chosen) {
      EXPECT_EQ(plan->compressor->algorithm(), *row.chosen);
    }
    // A shared pointer of our own, because plan points into the state that is about to be moved
    // into the next step.
    const auto chosen = plan->compressor;

    // The plan survives a compressed server certificate.
    const Bytes body = certificate_body_of(64);
    const Bytes compressed = *certificate_codec(A::Zlib)->compress(body, CompressEffort::OneShot);
    next = run(std::move(*next),
               handshake(CompressedCertificateBody{A::Zlib, std::uint32_t(body.size()),
                                                   OpaqueBytes::owned(compressed)}));
    ASSERT_TRUE(is_state<ExpectCertificateVerify>(next));
    const auto* kept = std::get_if<ClientAuthPlan::Certificate>(
        &static_cast<ExpectCertificateVerify&>(**next).client_auth.value);
    ASSERT_NE(kept, nullptr);
    // Compares the pointers, so the same compressor object must have been carried over. In the
    // rows without a choice both are null.
    EXPECT_EQ(kept->compressor, chosen);
  }
}

TEST_F(CertCompressionStatesTest, ClientFlightCarriesTheCompressedCertificate) {
  using H = HandshakeType;
  struct Row {
    std::string name;
    std::shared_ptr<const CertificateCompressor> compressor;
    std::vector<H> flight;
    std::size_t cached;
  };
  // A failing compressor must not end the handshake: the client sends the plain Certificate and
  // stores nothing in the cache. The flight is then the same as with no compressor at all.
  const std::vector<Row> rows = {
      {"compressed",
       certificate_codec(A::Brotli),
       {H::CompressedCertificate, H::CertificateVerify, H::Finished},
       1},
      {"compressor fails",
       std::make_shared<FailingCompressor>(),
       {H::Certificate, H::CertificateVerify, H::Finished},
       0},
      {"no compressor", nullptr, {H::Certificate, H::CertificateVerify, H::Finished}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new cache for each row, so the number of entries comes from this row's flight alone.
    config_->compression_cache = std::make_shared<CertCompressionCache>(4);
    auto cx = context();
    transcript_hash_add_bytes(cx.transcript, hex("08000002 0000"));
    // Our own copy of the transcript. It gets the server Finished here and the client's
    // certificate message after the run, and thus ends at the point the client's CertificateVerify
    // has to sign.
    TranscriptHash transcript_before = cx.transcript;
    auto server_finished = server_finished_for(cx);
    transcript_hash_add(transcript_before, server_finished.message.body);
    // Starts right at the server Finished with a ready client certificate plan, so no
    // CertificateRequest is needed and the row sets the compressor itself.
    auto state = std::make_unique<ExpectFinished>(ExpectFinishedData{
        .context = std::move(cx),
        .client_auth = ClientAuthPlan{ClientAuthPlan::Certificate{
            std::make_shared<const CertifiedKey>(CertifiedKey{kClientChain, key_}),
            key_->choose_scheme({}), Bytes{}, row.compressor}},
        .cert_verified = {},
        .sig_verified = {},
        .ech_retry_configs = std::nullopt,
        .peer_certificates = std::make_shared<const CertificateChain>(),
    });
    // Bytes queued by the previous row would otherwise be read as the start of this flight.
    common_.quic_handshake_queue.clear();
    auto next = run(std::move(state), std::move(server_finished.message));
    ASSERT_TRUE(is_state<Tls13QuicTraffic>(next)) << (next ? "" : next.error().display());

    Bytes flight;
    // How the client splits its flight into chunks does not matter here, so the chunks are joined
    // before being cut into messages.
    for (const auto& chunk : common_.quic_handshake_queue)
      flight.insert(flight.end(), chunk.bytes.begin(), chunk.bytes.end());
    const auto messages = split_messages(flight);
    std::vector<H> types;
    for (const auto& [type, body] : messages)
      types.push_back(type);
    // Must stop the row on a mismatch: the code below reads types[0] and messages[0] without
    // another check.
    ASSERT_EQ(types, row.flight);
    EXPECT_EQ(config_->compression_cache->entries().size(), row.cached);

    // The certificate the server gets back is our chain without a context.
    Bytes plain;
    encode_handshake_message(tls13_certificate_payload_from_chain(kClientChain), plain);
    Bytes certificate_message;
    if (types[0] == H::CompressedCertificate) {
      WireReader reader(messages[0].second);
      auto compressed = read_compressed_certificate(reader);
      ASSERT_TRUE(compressed);
      EXPECT_EQ(compressed->algorithm, A::Brotli);
      // The output buffer has exactly the declared length. Decompression would fail if the client
      // had declared a wrong one, as the rows one byte off show for the server's side.
      Bytes body(compressed->uncompressed_length);
      ASSERT_TRUE(certificate_codec(A::Brotli)->decompress(compressed->compressed.view(), body));
      EXPECT_EQ(body, Bytes(plain.begin() + 4, plain.end()));
    } else {
      EXPECT_EQ(messages[0].second, Bytes(plain.begin() + 4, plain.end()));
    }

    // The CertificateVerify signs the transcript with the message as sent.
    transcript_hash_add_bytes(transcript_before,
                              ByteSpan(flight).first(4 + messages[0].second.size()));
    // The bytes added are the first message with its header, so a body of 300 bytes adds 304. In
    // the first row this is the compressed form; hashing the plain Certificate instead would give
    // a signature the server rejects.
    const auto content = tls13_certificate_verify_message(kClientCertificateVerifyContext,
                                                          transcript_before.current_hash());
    EXPECT_EQ(*key_->signed_message, to_vec(content.view()));
  }
}

// Runs a real client start for each configuration and decodes the ClientHello it sends. The
// extension appears when TLS 1.3 is enabled and there is at least one decompressor, and it lists
// the algorithms in configuration order.
TEST(CertCompressionHello, OffersTheDecompressorsWithTlsThirteen) {
  struct Row {
    std::string name;
    std::vector<ProtocolVersion> versions;
    std::vector<A> decompressors;
    std::optional<std::vector<A>> offered;
  };
  const std::vector<Row> rows = {
      {"in configuration order",
       {ProtocolVersion::TLSv1_3, ProtocolVersion::TLSv1_2},
       {A::Zstd, A::Zlib},
       std::vector{A::Zstd, A::Zlib}},
      {"TLS 1.3 only", {ProtocolVersion::TLSv1_3}, {A::Brotli}, std::vector{A::Brotli}},
      {"no decompressor", {ProtocolVersion::TLSv1_3, ProtocolVersion::TLSv1_2}, {}, std::nullopt},
      {"TLS 1.2 only", {ProtocolVersion::TLSv1_2}, {A::Zlib}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto builder =
        tls_config_with_versions(std::make_shared<const TlsCryptoProvider>(default_tls_provider()),
                                 std::make_shared<FixedTime>(), row.versions);
    ASSERT_TRUE(builder);
    auto config = tls_config_without_client_cert(
        tls_config_with_verifier(std::move(*builder), std::make_shared<AcceptAllVerifier>()));
    // Must come before the configuration is moved into a shared pointer to const below.
    for (A a : row.decompressors)
      config.certificate_decompressors.push_back(certificate_codec(a));

    TlsCommonState common;
    ClientConnectionData data;
    HandshakeContext cx{common, &data};
    auto state = start_client_handshake(
        ClientStartInput{std::make_shared<const TlsClientConfig>(std::move(config)),
                         *ServerName::parse("example.com"),
                         {},
                         nullptr},
        cx);
    ASSERT_TRUE(state);
    const auto records = drain(common);
    // The whole ClientHello is expected in a single record, since only records[0] is decoded.
    ASSERT_EQ(records.size(), 1u);
    // Skips the five-byte record header: content type, two version bytes and two length bytes.
    // What remains is the handshake message.
    auto decoded = decode_tls_message(ContentType::Handshake, ProtocolVersion::TLSv1_2,
                                      ByteSpan(records[0]).subspan(5));
    ASSERT_TRUE(decoded);
    const auto& hello = std::get<ClientHelloPayload>(std::get<HandshakeMessage>(*decoded).payload);
    EXPECT_EQ(hello.extensions.compress_certificate, row.offered);
  }
}

}  // namespace
}  // namespace tarnix::tls
