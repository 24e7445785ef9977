/*
 * Runs a QUIC client connection by joining ngtcp2, which handles packets, loss and timers, to the
 * TLS client, which produces handshake bytes and secrets. start builds both sides; after that the
 * owner feeds in received datagrams and expired timers and asks for packets to send, and ngtcp2
 * calls back into the session for cryptography, randomness and events. Handshake bytes from the
 * server go to TLS, and drain_tls then carries whatever TLS has produced back to ngtcp2: keys,
 * transport parameters, handshake bytes and completion. Application data travels as DATAGRAM
 * frames through two bounded queues or, when a stream application is set, also on streams. The
 * first failure noted on this side is remembered and takes precedence when the end of the
 * connection is explained.
 */
#include "tls/quic/quic_tls_session.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <utility>

#include "base/debug_text.hpp"
#include "tls/codec/client_extensions.hpp"
#include "tls/provider/secure_random.hpp"

namespace tarnix::tls::quic {
namespace {

using base::Bytes;
using base::ByteSpan;
using base::MutableByteSpan;

// ngtcp2 is given a zero IV for every key, so the nonce it passes is the
// packet number (and, on a path, the path id) our key XORs into its own IV.
constexpr std::uint8_t kZeroIv[kIvLen] = {};

// RFC 9001 5.8: the AEAD key and nonce of the Retry integrity tag.
constexpr std::uint8_t kRetryKey[] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                      0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};

// What ngtcp2 carries as the opaque handle of an AEAD context. Each one is allocated by aead_ctx
// and must be deleted as this type.
struct PacketKeyHandle {
  QuicPacketKey key;
  // 1-RTT generation, or -1 for the initial and handshake levels.
  int generation;
  // Counts opened packets by generation and points into the session. It is null when generation is
  // -1, so it may be followed only after checking the generation.
  std::map<int, int>* opened;
};

// Allocates the handle and gives the caller its ownership. That passes to ngtcp2 when a key is
// installed, and ngtcp2 gives the handle back through delete_crypto_aead_ctx.
ngtcp2_crypto_aead_ctx aead_ctx(QuicPacketKey key, int generation, std::map<int, int>* opened) {
  return {new PacketKeyHandle{std::move(key), generation, opened}};
}

// Same ownership as aead_ctx, but the handle is a QuicHeaderKey and is released through
// delete_crypto_cipher_ctx; the two kinds must not be mixed.
ngtcp2_crypto_cipher_ctx cipher_ctx(QuicHeaderKey key) {
  return {new QuicHeaderKey(std::move(key))};
}

// Describes a suite to ngtcp2. The encryption callbacks ignore these native handles and take their
// key from the per-key context, so what matters here is the tag length and the two usage limits.
// suite.quic must not be null.
ngtcp2_crypto_ctx crypto_ctx(const Tls13CipherSuite& suite) {
  ngtcp2_crypto_ctx ctx{};
  // ngtcp2 stores plain void pointers, hence the const_cast; nothing in this code writes through
  // them.
  ctx.aead.native_handle = const_cast<Tls13CipherSuite*>(&suite);
  ctx.aead.max_overhead = kQuicTagLen;
  ctx.md.native_handle = const_cast<Tls13CipherSuite*>(&suite);
  ctx.hp.native_handle = const_cast<Tls13CipherSuite*>(&suite);
  ctx.max_encryption = suite.quic->confidentiality_limit();
  ctx.max_decryption_failure = suite.quic->integrity_limit();
  return ctx;
}

// Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more does not shift
// into the sign of an int. The bytes 00 00 01 02 give 258.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
// Reads eight bytes, most significant first: p[0..3] form the high half and p[4..7] the low half.
std::uint64_t be64(const std::uint8_t* p) {
  return std::uint64_t{be32(p)} << 32 | be32(p + 4);
}

// Maps a version number from the wire to one the key derivation knows. Anything other than version
// 1 gives nothing, which install_initial_keys turns into a failure.
std::optional<QuicVersion> version_of(std::uint32_t wire) {
  if (wire == NGTCP2_PROTO_VER_V1) return QuicVersion::V1;
  return std::nullopt;
}

// The rand callback receives no user_data, so it finds its generator through this handle, which
// start puts in settings.rand_ctx.
const SecureRandom& random_of(const ngtcp2_rand_ctx* ctx) {
  return *static_cast<const SecureRandom*>(ctx->native_handle);
}

// ngtcp2 counts time in nanoseconds: 30 ms becomes 30,000,000. The value must not be negative,
// since the target type is unsigned.
ngtcp2_duration nanoseconds(std::chrono::milliseconds ms) {
  return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

// A short-header packet around one DATAGRAM frame: the first byte, the
// server's connection id, a packet number of at most 4 bytes and the AEAD
// tag; the frame itself adds its type and a length of at most 8 bytes.
constexpr std::size_t kShortHeaderFixed = 1 + 4 + kQuicTagLen;
constexpr std::size_t kDatagramFrameBound = 1 + 8;

// The peer's reason phrase, quoted so that no byte of it reaches a log raw.
std::string reason_of(const ngtcp2_connection_close_error& error) {
  // No reason gives an empty string, so closed_reason can append the result without a dangling
  // colon.
  if (error.reason == nullptr || error.reasonlen == 0) return {};
  const std::string_view text(reinterpret_cast<const char*>(error.reason), error.reasonlen);
  return ": " + base::debug_quote(text);
}

}  // namespace

// The functions ngtcp2 calls, as static members because it takes plain function pointers.
// user_data is the session address that start passed to ngtcp2_conn_client_new, so the session
// must stay at that address while the connection exists. A non-zero result makes the ngtcp2 call
// in progress fail with an error.
struct QuicTlsSession::Callbacks {
  static QuicTlsSession& self(void* user_data) { return *static_cast<QuicTlsSession*>(user_data); }

  // Called when ngtcp2 is about to write its first packet. The Initial keys come from the
  // connection id the client chose at random, and drain_tls then submits the ClientHello that TLS
  // queued during start, so TLS must be running before the first write.
  static int client_initial(ngtcp2_conn* conn, void* user_data) {
    QuicTlsSession& s = self(user_data);
    if (int rv = s.install_initial_keys(*ngtcp2_conn_get_dcid(conn), std::nullopt); rv != 0)
      return rv;
    return s.drain_tls();
  }

  static int recv_crypto_data(ngtcp2_conn*, ngtcp2_crypto_level level, uint64_t,
                              const uint8_t* data, size_t len, void* user_data) {
    return self(user_data).receive_crypto(level, ByteSpan(data, len));
  }

  // Nothing to do here: drain_tls is what tells ngtcp2 that the handshake is complete, and it
  // records that itself.
  static int handshake_completed(ngtcp2_conn*, void*) { return 0; }

  static int handshake_confirmed(ngtcp2_conn*, void* user_data) {
    self(user_data).confirmed_ = true;
    return 0;
  }

  // Seals one packet: the payload is encrypted in place in `dest` and the tag is put straight
  // after it, so `dest` must have room for plaintextlen plus the tag.
  static int encrypt(uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* ctx,
                     const uint8_t* plaintext, size_t plaintextlen, const uint8_t* nonce,
                     size_t noncelen, const uint8_t* aad, size_t aadlen) {
    // The two reads below take 4 + 8 = 12 bytes from the nonce, so a nonce of another length is
    // refused first.
    if (noncelen != kIvLen) return NGTCP2_ERR_CALLBACK_FAILURE;
    auto& handle = *static_cast<PacketKeyHandle*>(ctx->native_handle);
    // The key works in place, so the plaintext has to be in `dest` first. memmove allows the two
    // buffers to overlap, and an empty plaintext, as for the Retry tag, copies nothing.
    if (dest != plaintext && plaintextlen != 0) std::memmove(dest, plaintext, plaintextlen);
    const MutableByteSpan payload(dest, plaintextlen);
    const ByteSpan header(aad, aadlen);
    // With a zero IV the nonce is path id then packet number, so eleven zero bytes and a 5 mean
    // path 0, packet 5. Path 0 uses the ordinary call. The fixed Retry nonce does not start with
    // four zero bytes, so it takes the path branch too.
    const std::uint32_t path = be32(nonce);
    const std::uint64_t pn = be64(nonce + 4);
    auto tag = path == 0 ? handle.key.encrypt_in_place(pn, header, payload)
                         : handle.key.encrypt_in_place_for_path(path, pn, header, payload);
    if (!tag) return NGTCP2_ERR_CALLBACK_FAILURE;
    std::memcpy(dest + plaintextlen, tag->data(), tag->size());
    return 0;
  }

  static int decrypt(uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* ctx,
                     const uint8_t* ciphertext, size_t ciphertextlen, const uint8_t* nonce,
                     size_t noncelen, const uint8_t* aad, size_t aadlen) {
    if (noncelen != kIvLen) return NGTCP2_ERR_CALLBACK_FAILURE;
    auto& handle = *static_cast<PacketKeyHandle*>(ctx->native_handle);
    // The output need not have room for the tag, so the packet is opened in a
    // copy.
    thread_local Bytes scratch;
    // The buffer is reused by later calls on the same thread, which saves an allocation per
    // packet; the plaintext therefore has to be copied out before returning.
    scratch.assign(ciphertext, ciphertext + ciphertextlen);
    const std::uint32_t path = be32(nonce);
    const std::uint64_t pn = be64(nonce + 4);
    const ByteSpan header(aad, aadlen);
    auto opened = path == 0 ? handle.key.decrypt_in_place(pn, header, scratch)
                            : handle.key.decrypt_in_place_for_path(path, pn, header, scratch);
    // This code differs from a callback failure: ngtcp2 discards a packet that does not
    // authenticate and carries on, so a forged or damaged packet does not end the connection.
    if (!opened) return NGTCP2_ERR_DECRYPT;
    if (!opened->empty()) std::memcpy(dest, opened->data(), opened->size());
    // Reached only after a packet has authenticated, so the count for a 1-RTT generation shows
    // that the server really used those keys.
    if (handle.generation >= 0) ++(*handle.opened)[handle.generation];
    return 0;
  }

  static int hp_mask(uint8_t* dest, const ngtcp2_crypto_cipher*,
                     const ngtcp2_crypto_cipher_ctx* ctx, const uint8_t* sample) {
    auto& key = *static_cast<QuicHeaderKey*>(ctx->native_handle);
    // The sample is a fixed NGTCP2_HP_SAMPLELEN bytes of ciphertext; ngtcp2 passes no length with
    // it and applies the returned mask to the header itself.
    auto mask = key.mask(ByteSpan(sample, NGTCP2_HP_SAMPLELEN));
    if (!mask) return NGTCP2_ERR_CALLBACK_FAILURE;
    std::memcpy(dest, mask->data(), mask->size());
    return 0;
  }

  static int recv_retry(ngtcp2_conn* conn, const ngtcp2_pkt_hd*, void* user_data) {
    // The server chose the connection id the initial keys now come from.
    ++self(user_data).retries_;
    // The ClientHello is not submitted again here: ngtcp2 already holds it and resends it under
    // the new keys.
    return self(user_data).install_initial_keys(*ngtcp2_conn_get_dcid(conn), std::nullopt);
  }

  static void rand(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx* ctx) {
    // This callback has no way to report an error, so the process stops instead of going on with
    // bytes that were never filled.
    if (!random_of(ctx).fill(MutableByteSpan(dest, destlen))) std::abort();
  }

  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                   void* user_data) {
    const SecureRandom& random = *self(user_data).config_->crypto_provider->secure_random;
    std::uint8_t data[NGTCP2_MAX_CIDLEN];
    // The length is checked before the local buffer is filled. The reset token is drawn separately
    // from the id, so seeing one tells nothing about the other.
    if (cidlen > sizeof(data) || !random.fill(MutableByteSpan(data, cidlen)) ||
        !random.fill(MutableByteSpan(token, NGTCP2_STATELESS_RESET_TOKENLEN)))
      return NGTCP2_ERR_CALLBACK_FAILURE;
    ngtcp2_cid_init(cid, data, cidlen);
    return 0;
  }

  // Moves both directions to the next 1-RTT generation. Only packet keys are replaced, because
  // QUIC keeps its header protection keys across a key update.
  static int update_key(ngtcp2_conn*, uint8_t* rx_secret, uint8_t* tx_secret,
                        ngtcp2_crypto_aead_ctx* rx_aead_ctx, uint8_t* rx_iv,
                        ngtcp2_crypto_aead_ctx* tx_aead_ctx, uint8_t* tx_iv,
                        const uint8_t* current_rx_secret, const uint8_t* current_tx_secret,
                        size_t secretlen, void* user_data) {
    QuicTlsSession& s = self(user_data);
    // app_suite_ is set when drain_tls takes the application secrets, so a null value means there
    // is no secret to advance from yet.
    if (s.app_suite_ == nullptr) return s.fail("key update before the 1-RTT keys");
    // ngtcp2 keeps the current secrets; one generation on from them are the
    // next secrets, whose packet keys are the next generation's.
    QuicSecrets secrets{
        .client = SecretBlock(ByteSpan(current_tx_secret, secretlen)),
        .server = SecretBlock(ByteSpan(current_rx_secret, secretlen)),
        .suite = s.app_suite_,
        .quic = s.app_suite_->quic,
        .side = Side::Client,
        .version = QuicVersion::V1,
    };
    secrets.advance();
    // The advanced secrets go back to ngtcp2, which passes them in as the current ones at the next
    // update. As this side is the client, its own secret is the sending one.
    std::memcpy(tx_secret, secrets.client.view().data(), secretlen);
    std::memcpy(rx_secret, secrets.server.view().data(), secretlen);
    QuicPacketKeySet keys = quic_next_packet_keys(secrets);
    // The counter is raised once per update and both directions get the same number, so entries in
    // opened_ line up with updates.
    const int generation = ++s.generation_;
    *tx_aead_ctx = aead_ctx(std::move(keys.local), generation, &s.opened_);
    *rx_aead_ctx = aead_ctx(std::move(keys.remote), generation, &s.opened_);
    std::memcpy(tx_iv, kZeroIv, kIvLen);
    std::memcpy(rx_iv, kZeroIv, kIvLen);
    return 0;
  }

  static void delete_crypto_aead_ctx(ngtcp2_conn*, ngtcp2_crypto_aead_ctx* ctx, void*) {
    // The cast must name the type that aead_ctx allocated. Clearing the handle makes a repeated
    // delete harmless, since deleting null does nothing.
    delete static_cast<PacketKeyHandle*>(ctx->native_handle);
    ctx->native_handle = nullptr;
  }

  static void delete_crypto_cipher_ctx(ngtcp2_conn*, ngtcp2_crypto_cipher_ctx* ctx, void*) {
    delete static_cast<QuicHeaderKey*>(ctx->native_handle);
    ctx->native_handle = nullptr;
  }

  static int get_path_challenge_data(ngtcp2_conn*, uint8_t* data, void* user_data) {
    const SecureRandom& random = *self(user_data).config_->crypto_provider->secure_random;
    return random.fill(MutableByteSpan(data, NGTCP2_PATH_CHALLENGE_DATALEN))
               ? 0
               : NGTCP2_ERR_CALLBACK_FAILURE;
  }

  static int version_negotiation(ngtcp2_conn*, uint32_t version, const ngtcp2_cid* client_dcid,
                                 void* user_data) {
    // The keys come from the client's destination connection id that ngtcp2 passes in, together
    // with the negotiated version. Giving a version also selects ngtcp2's separate installation
    // call for this case.
    return self(user_data).install_initial_keys(*client_dcid, version);
  }

  static int recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t datalen,
                           void* user_data) {
    // The bytes belong to ngtcp2 and last only for this call, so keep_received copies them.
    self(user_data).keep_received(ByteSpan(data, datalen));
    return 0;
  }

  static int lost_datagram(ngtcp2_conn*, uint64_t, void* user_data) {
    ++self(user_data).counts_.lost;
    return 0;
  }

  static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*,
                                  void* user_data) {
    self(user_data).stateless_reset_ = true;
    return 0;
  }

  static int stream_open(ngtcp2_conn*, int64_t, void* user_data) {
    // ngtcp2 reports streams opened by the server here, not the ones this side opens.
    ++self(user_data).peer_streams_;
    return 0;
  }

  // Without a stream application, stream data is not for us: dropped, and
  // its credit handed back so the server is never blocked on a window we do
  // not read.
  static int recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t,
                              const uint8_t* data, size_t datalen, void* user_data, void*) {
    auto& s = self(user_data);
    // With an application set, credit is not returned here; it gets the connection along with the
    // bytes. The fin flag is passed on even when no bytes come with it.
    if (s.app_)
      return s.app_->received(conn, stream_id, ByteSpan(data, datalen),
                              (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    s.discarded_stream_bytes_ += datalen;
    // Both windows need the credit back: the stream's own and the one shared by the whole
    // connection. Returning only the first would let discarded bytes use up the connection window.
    if (int rv = ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen); rv != 0) return rv;
    ngtcp2_conn_extend_max_offset(conn, datalen);
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t datalen,
                                      void* user_data, void*) {
    auto& s = self(user_data);
    return s.app_ ? s.app_->acknowledged(stream_id, datalen) : 0;
  }

  static int stream_close(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t code,
                          void* user_data, void*) {
    auto& s = self(user_data);
    if (!s.app_) return 0;
    // The code means something only when the flag is set. Otherwise the application gets an empty
    // value, which it can tell apart from a real code 0.
    std::optional<std::uint64_t> given;
    if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) given = code;
    return s.app_->stream_closed(stream_id, given);
  }

  static int stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t code, void* user_data,
                          void*) {
    auto& s = self(user_data);
    return s.app_ ? s.app_->stream_reset(stream_id, code) : 0;
  }

  static int stream_stop_sending(ngtcp2_conn*, int64_t stream_id, uint64_t code, void* user_data,
                                 void*) {
    auto& s = self(user_data);
    return s.app_ ? s.app_->stop_sending(stream_id, code) : 0;
  }

  static int extend_max_stream_data(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data,
                                    void*) {
    auto& s = self(user_data);
    return s.app_ ? s.app_->stream_unblocked(stream_id) : 0;
  }

  static int extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void* user_data) {
    auto& s = self(user_data);
    // more_streams reports no failure, so this callback succeeds whether or not there is an
    // application.
    if (s.app_) s.app_->more_streams();
    return 0;
  }
};

// QUIC protects Initial packets with AES-128-GCM whatever suite is negotiated later, so a provider
// must have that suite together with its QUIC part. A suite that lacks either the TLS 1.3 or the
// QUIC part is passed over.
std::expected<const Tls13CipherSuite*, std::string> quic_initial_suite(
    const TlsClientConfig& config) {
  for (const auto& suite : config.crypto_provider->cipher_suites)
    if (suite.suite() == CipherSuite::TLS13_AES_128_GCM_SHA256 && suite.tls13() &&
        suite.tls13()->quic != nullptr)
      return suite.tls13();
  return std::unexpected("the provider has no AES-128-GCM TLS 1.3 suite for initial keys");
}

// Builds the ngtcp2 connection first and TLS second, because the ClientHello must carry the
// transport parameters that the connection encodes. Nothing is sent here; the first packet comes
// from write_datagram. On an early return the unique_ptr destroys the half-built session.
std::expected<std::unique_ptr<QuicTlsSession>, std::string> QuicTlsSession::start(
    Options options, ngtcp2_tstamp now) {
  std::unique_ptr<QuicTlsSession> s(new QuicTlsSession());
  s->config_ = options.config;
  const TlsCryptoProvider& provider = *s->config_->crypto_provider;
  auto initial = quic_initial_suite(*s->config_);
  if (!initial) return std::unexpected(std::move(initial.error()));
  s->initial_suite_ = *initial;

  ngtcp2_callbacks callbacks{};
  callbacks.client_initial = Callbacks::client_initial;
  callbacks.recv_crypto_data = Callbacks::recv_crypto_data;
  callbacks.handshake_completed = Callbacks::handshake_completed;
  callbacks.handshake_confirmed = Callbacks::handshake_confirmed;
  callbacks.encrypt = Callbacks::encrypt;
  callbacks.decrypt = Callbacks::decrypt;
  callbacks.hp_mask = Callbacks::hp_mask;
  callbacks.recv_retry = Callbacks::recv_retry;
  callbacks.rand = Callbacks::rand;
  callbacks.get_new_connection_id = Callbacks::get_new_connection_id;
  callbacks.update_key = Callbacks::update_key;
  callbacks.delete_crypto_aead_ctx = Callbacks::delete_crypto_aead_ctx;
  callbacks.delete_crypto_cipher_ctx = Callbacks::delete_crypto_cipher_ctx;
  callbacks.get_path_challenge_data = Callbacks::get_path_challenge_data;
  callbacks.version_negotiation = Callbacks::version_negotiation;
  callbacks.recv_datagram = Callbacks::recv_datagram;
  callbacks.lost_datagram = Callbacks::lost_datagram;
  callbacks.stream_open = Callbacks::stream_open;
  callbacks.recv_stateless_reset = Callbacks::recv_stateless_reset;
  callbacks.recv_stream_data = Callbacks::recv_stream_data;
  callbacks.acked_stream_data_offset = Callbacks::acked_stream_data_offset;
  callbacks.stream_close = Callbacks::stream_close;
  callbacks.stream_reset = Callbacks::stream_reset;
  callbacks.stream_stop_sending = Callbacks::stream_stop_sending;
  callbacks.extend_max_stream_data = Callbacks::extend_max_stream_data;
  callbacks.extend_max_local_streams_bidi = Callbacks::extend_max_local_streams_bidi;

  // Kept in the session as well, because the datagram queues and write_datagram need the buffer
  // limits and the payload size after start has returned.
  const QuicTransportSettings& transport = options.transport;
  s->transport_ = transport;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now;
  settings.rand_ctx.native_handle = const_cast<SecureRandom*>(provider.secure_random);
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.initial_rtt = nanoseconds(transport.initial_rtt);
  settings.max_tx_udp_payload_size = transport.max_udp_payload;
  // The idle time-out bounds the handshake too.
  settings.handshake_timeout = nanoseconds(transport.idle_timeout);

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = transport.max_streams_bidi;
  params.initial_max_streams_uni = transport.max_streams_uni;
  // The same window is announced for all three kinds of stream; initial_max_data separately limits
  // their sum.
  params.initial_max_stream_data_uni = transport.stream_receive_window;
  params.initial_max_stream_data_bidi_local = transport.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = transport.stream_receive_window;
  params.initial_max_data = transport.connection_receive_window;
  params.max_idle_timeout = nanoseconds(transport.idle_timeout);
  params.max_datagram_frame_size = transport.max_datagram_frame_size;

  // Both ids are random. The destination id is only a first guess that the server replaces with
  // its own, but the first Initial keys are derived from it.
  std::uint8_t dcid_bytes[16];
  std::uint8_t scid_bytes[16];
  if (!provider.secure_random->fill(dcid_bytes) || !provider.secure_random->fill(scid_bytes))
    return std::unexpected("no random bytes for the connection ids");
  ngtcp2_cid dcid, scid;
  ngtcp2_cid_init(&dcid, dcid_bytes, sizeof(dcid_bytes));
  ngtcp2_cid_init(&scid, scid_bytes, sizeof(scid_bytes));

  // The path storage copies both addresses, so `options` need not outlive this call.
  ngtcp2_path_storage_init(&s->path_, reinterpret_cast<const sockaddr*>(&options.local),
                           options.local_len, reinterpret_cast<const sockaddr*>(&options.remote),
                           options.remote_len, nullptr);
  // s.get() becomes the user_data of each callback. Returning the unique_ptr later moves only the
  // pointer, so the address stays valid.
  if (int rv = ngtcp2_conn_client_new(&s->conn_, &dcid, &scid, &s->path_.path, NGTCP2_PROTO_VER_V1,
                                      &callbacks, &settings, &params, nullptr, s.get());
      rv != 0)
    return std::unexpected(fmt::format("ngtcp2_conn_client_new: {}", ngtcp2_strerror(rv)));

  // A keep-alive of zero leaves the feature off.
  if (transport.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(s->conn_, nanoseconds(transport.keep_alive));

  s->initial_ctx_ = crypto_ctx(*s->initial_suite_);
  ngtcp2_conn_set_initial_crypto_ctx(s->conn_, &s->initial_ctx_);
  // The Retry tag is an AEAD seal under fixed keys: a packet key with a zero
  // IV, given ngtcp2's fixed nonce.
  s->retry_aead_ = s->initial_ctx_.aead;
  // Generation -1 and a null counter mark this key as outside the 1-RTT generations, so opening or
  // sealing with it does not touch opened_.
  s->retry_aead_ctx_ = aead_ctx(
      s->initial_suite_->quic->packet_key(AeadKey(ByteSpan(kRetryKey)), Iv{}), -1, nullptr);
  ngtcp2_conn_set_retry_aead(s->conn_, &s->retry_aead_, &s->retry_aead_ctx_);

  // Our transport parameters travel in the ClientHello.
  std::uint8_t encoded[256];
  const auto len = ngtcp2_conn_encode_local_transport_params(s->conn_, encoded, sizeof(encoded));
  // A negative length is an ngtcp2 error code, for example when the parameters do not fit the
  // buffer.
  if (len < 0)
    return std::unexpected(
        fmt::format("encoding transport parameters: {}", ngtcp2_strerror(static_cast<int>(len))));
  ClientExtensionInput input = client_extensions_from_alpn(s->config_->alpn_list);
  input.quic = QuicTransportParameters{QuicTransportParameters::CodePoint::Final,
                                       Bytes(encoded, encoded + len)};
  auto tls = tls_client_connection_start(s->config_, std::move(options.server_name),
                                         std::move(input), TransportProtocol::Quic);
  if (!tls) return std::unexpected("TLS start: " + tls.error().display());
  s->tls_ = std::make_unique<TlsClientConnection>(std::move(*tls));
  return s;
}

QuicTlsSession::~QuicTlsSession() {
  // The connection deletes every key it holds, the Retry key among them,
  // through the callbacks.
  ngtcp2_conn_del(conn_);
}

// Keeps the first message only, since later failures tend to follow from it. The result is the
// code callbacks return, so a caller can write `return fail(...)`. Messages that start with "TLS"
// have a meaning for closed_reason; other failures must not start that way.
int QuicTlsSession::fail(std::string what) {
  if (failure_.empty()) failure_ = std::move(what);
  return NGTCP2_ERR_CALLBACK_FAILURE;
}

// Derives the Initial keys for both directions from a connection id and hands them to ngtcp2. Used
// for the first packet, after a Retry and, with a version given, after version negotiation.
int QuicTlsSession::install_initial_keys(const ngtcp2_cid& dcid,
                                         std::optional<std::uint32_t> vneg_version) {
  QuicVersion version = QuicVersion::V1;
  if (vneg_version) {
    auto known = version_of(*vneg_version);
    if (!known) return fail(fmt::format("no initial keys for QUIC version {:#x}", *vneg_version));
    version = *known;
  }
  QuicLevelKeys keys =
      quic_initial_keys(version, Side::Client, ByteSpan(dcid.data, dcid.datalen), *initial_suite_);
  const ngtcp2_crypto_aead_ctx rx = aead_ctx(std::move(keys.remote.packet), -1, nullptr);
  const ngtcp2_crypto_cipher_ctx rx_hp = cipher_ctx(std::move(keys.remote.header));
  const ngtcp2_crypto_aead_ctx tx = aead_ctx(std::move(keys.local.packet), -1, nullptr);
  const ngtcp2_crypto_cipher_ctx tx_hp = cipher_ctx(std::move(keys.local.header));
  const int rv = vneg_version
                     ? ngtcp2_conn_install_vneg_initial_key(conn_, *vneg_version, &rx, kZeroIv,
                                                            &rx_hp, &tx, kZeroIv, &tx_hp, kIvLen)
                     : ngtcp2_conn_install_initial_key(conn_, &rx, kZeroIv, &rx_hp, &tx, kZeroIv,
                                                       &tx_hp, kIvLen);
  if (rv != 0) {
    // ngtcp2 owns the four handles only once installation has succeeded, so on failure they are
    // freed here, each as the type it was allocated with.
    delete static_cast<PacketKeyHandle*>(rx.native_handle);
    delete static_cast<PacketKeyHandle*>(tx.native_handle);
    delete static_cast<QuicHeaderKey*>(rx_hp.native_handle);
    delete static_cast<QuicHeaderKey*>(tx_hp.native_handle);
    return fail(fmt::format("installing initial keys: {}", ngtcp2_strerror(rv)));
  }
  return 0;
}

// Feeds handshake bytes from the server to TLS and passes on whatever that produced. TLS gets the
// bytes without their level. At the application level an empty call is skipped, while real bytes
// there, such as session tickets, are still read.
int QuicTlsSession::receive_crypto(ngtcp2_crypto_level level, ByteSpan bytes) {
  if (level == NGTCP2_CRYPTO_LEVEL_APPLICATION && bytes.empty()) return 0;
  if (auto read = tls_->core().quic_read_handshake(bytes); !read) {
    const auto& common = tls_->core().common();
    // The alert goes to ngtcp2, and close_datagram reads the same field again to tell the server
    // why the handshake failed.
    if (common.quic_alert) ngtcp2_conn_set_tls_alert(conn_, to_code(*common.quic_alert));
    // The "TLS" prefix is what closed_reason looks for. The value fail returns is ignored because
    // a TLS error has its own code, NGTCP2_ERR_CRYPTO.
    fail("TLS: " + read.error().display());
    return NGTCP2_ERR_CRYPTO;
  }
  return drain_tls();
}

// Hands each thing TLS has ready to ngtcp2, and may be called after any progress, with nothing new
// included. The order matters: handshake keys must be in place before handshake bytes are
// submitted under them, and completion is reported last, after the 1-RTT keys.
int QuicTlsSession::drain_tls() {
  TlsCommonState& common = tls_->core().common();

  if (common.quic_handshake_secrets) {
    QuicSecrets secrets =
        quic_secrets_from(std::move(*common.quic_handshake_secrets), Side::Client, QuicVersion::V1);
    // Clearing the field makes this block run once per set of secrets, though drain_tls itself
    // runs many times.
    common.quic_handshake_secrets.reset();
    negotiated_ctx_ = crypto_ctx(*secrets.suite);
    // ngtcp2 must know the negotiated suite's tag length and limits before keys of that suite are
    // installed. Initial packets keep using initial_ctx_.
    ngtcp2_conn_set_crypto_ctx(conn_, &negotiated_ctx_);
    QuicLevelKeys keys = quic_level_keys(secrets);
    const ngtcp2_crypto_aead_ctx rx = aead_ctx(std::move(keys.remote.packet), -1, nullptr);
    const ngtcp2_crypto_cipher_ctx rx_hp = cipher_ctx(std::move(keys.remote.header));
    const ngtcp2_crypto_aead_ctx tx = aead_ctx(std::move(keys.local.packet), -1, nullptr);
    const ngtcp2_crypto_cipher_ctx tx_hp = cipher_ctx(std::move(keys.local.header));
    if (int rv = ngtcp2_conn_install_rx_handshake_key(conn_, &rx, kZeroIv, kIvLen, &rx_hp); rv != 0)
      return fail(fmt::format("installing handshake keys: {}", ngtcp2_strerror(rv)));
    if (int rv = ngtcp2_conn_install_tx_handshake_key(conn_, &tx, kZeroIv, kIvLen, &tx_hp); rv != 0)
      return fail(fmt::format("installing handshake keys: {}", ngtcp2_strerror(rv)));
  }

  // TLS keeps the parameters after they are read, so the flag, not the field, prevents a second
  // decoding on later calls.
  if (common.quic_peer_transport_parameters && !transport_params_set_) {
    const Bytes& params = *common.quic_peer_transport_parameters;
    if (int rv = ngtcp2_conn_decode_remote_transport_params(conn_, params.data(), params.size());
        rv != 0)
      return fail(fmt::format("server transport parameters: {}", ngtcp2_strerror(rv)));
    transport_params_set_ = true;
  }

  while (!common.quic_handshake_queue.empty()) {
    // Taken off the queue before it is submitted, so a failed submission is not tried again by a
    // later call.
    QuicHandshakeBytes out = std::move(common.quic_handshake_queue.front());
    common.quic_handshake_queue.pop_front();
    // A client sends its ClientHello unprotected and everything after it
    // (Finished, a client certificate) under the handshake keys.
    const ngtcp2_crypto_level level =
        out.protected_ ? NGTCP2_CRYPTO_LEVEL_HANDSHAKE : NGTCP2_CRYPTO_LEVEL_INITIAL;
    if (int rv = ngtcp2_conn_submit_crypto_data(conn_, level, out.bytes.data(), out.bytes.size());
        rv != 0)
      return fail(fmt::format("submitting handshake bytes: {}", ngtcp2_strerror(rv)));
  }

  if (common.quic_application_secrets) {
    // Read before the secrets are moved out. From here on update_key accepts updates, which need
    // this suite.
    app_suite_ = common.quic_application_secrets->suite;
    QuicSecrets secrets = quic_secrets_from(std::move(*common.quic_application_secrets),
                                            Side::Client, QuicVersion::V1);
    common.quic_application_secrets.reset();
    QuicLevelKeys keys = quic_level_keys(secrets);
    // Generation 0 is the first set of 1-RTT keys, and both contexts point at the session's
    // counter, though only opening packets changes it.
    const ngtcp2_crypto_aead_ctx rx = aead_ctx(std::move(keys.remote.packet), 0, &opened_);
    const ngtcp2_crypto_cipher_ctx rx_hp = cipher_ctx(std::move(keys.remote.header));
    const ngtcp2_crypto_aead_ctx tx = aead_ctx(std::move(keys.local.packet), 0, &opened_);
    const ngtcp2_crypto_cipher_ctx tx_hp = cipher_ctx(std::move(keys.local.header));
    // Unlike the handshake level, ngtcp2 also gets the raw secrets here: it keeps them and passes
    // them to update_key as the current ones. As a client, it receives with the server's secret
    // and sends with its own.
    const ByteSpan server = secrets.server.view();
    const ByteSpan client = secrets.client.view();
    if (int rv = ngtcp2_conn_install_rx_key(conn_, server.data(), server.size(), &rx, kZeroIv,
                                            kIvLen, &rx_hp);
        rv != 0)
      return fail(fmt::format("installing 1-RTT keys: {}", ngtcp2_strerror(rv)));
    if (int rv = ngtcp2_conn_install_tx_key(conn_, client.data(), client.size(), &tx, kZeroIv,
                                            kIvLen, &tx_hp);
        rv != 0)
      return fail(fmt::format("installing 1-RTT keys: {}", ngtcp2_strerror(rv)));
  }

  if (common.may_send_application_data && !tls_complete_) {
    // Set so that ngtcp2 is told only once; may_send_application_data is not cleared here and
    // would pass the test again on the next call.
    tls_complete_ = true;
    ngtcp2_conn_handshake_completed(conn_);
  }
  return 0;
}

// Processes one received UDP payload. The callbacks run inside this call, so TLS progress,
// received datagrams and stream events have taken effect when it returns. The result is 0 or an
// ngtcp2 error code that closed_reason can explain.
int QuicTlsSession::read_datagram(ByteSpan datagram, ngtcp2_tstamp now) {
  return ngtcp2_conn_read_pkt(conn_, &path_.path, nullptr, datagram.data(), datagram.size(), now);
}

// Produces at most one UDP payload per call, so the owner calls again until the result is empty,
// which means nothing can be sent now. Queued datagrams go first, then stream data or the
// connection's other frames. An error is an ngtcp2 code.
std::expected<Bytes, int> QuicTlsSession::write_datagram(ngtcp2_tstamp now) {
  Bytes out(std::max<std::size_t>(transport_.max_udp_payload, NGTCP2_MAX_UDP_PAYLOAD_SIZE));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  while (!send_queue_.empty()) {
    Bytes& front = send_queue_.front();
    // A datagram that no longer fits (the server's connection id grew) would
    // stop every later one behind it: it is dropped.
    const auto limit = max_datagram_size();
    // There is also no limit before the handshake completes or when the server takes no datagrams,
    // and the front is then dropped as well. Queueing therefore makes sense only once
    // max_datagram_size gives a value.
    if (!limit || front.size() > *limit) {
      send_queued_bytes_ -= front.size();
      send_queue_.pop_front();
      ++counts_.dropped_on_send;
      continue;
    }
    const ngtcp2_vec data{front.data(), front.size()};
    int accepted = 0;
    const auto n = ngtcp2_conn_writev_datagram(conn_, &ps.path, nullptr, out.data(), out.size(),
                                               &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_NONE,
                                               next_datagram_id_, &data, 1, now);
    if (n < 0) return std::unexpected(static_cast<int>(n));
    // ngtcp2 may fill a packet with other frames and leave the datagram out. It then stays at the
    // front for the next call and its id is not used up, while the packet is still returned.
    if (accepted) {
      ++next_datagram_id_;
      ++counts_.sent;
      send_queued_bytes_ -= front.size();
      send_queue_.pop_front();
    }
    // Zero: the congestion window is full; the datagram waits, and a packet
    // of other frames (acknowledgements) may still go.
    if (n == 0) break;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  if (app_) return write_streams(std::move(out), now);
  const auto n = ngtcp2_conn_write_pkt(conn_, &ps.path, nullptr, out.data(), out.size(), now);
  if (n < 0) return std::unexpected(static_cast<int>(n));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// One packet of the application's stream data (several streams may share
// it), or of the connection's own frames when no stream has anything.
std::expected<Bytes, int> QuicTlsSession::write_streams(Bytes out, ngtcp2_tstamp now) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  // Each turn offers ngtcp2 one stream's data for the same packet in `out`. The loop ends when
  // ngtcp2 returns a finished packet, nothing to send, or an error outside the three handled
  // below.
  for (;;) {
    QuicStreamApplication::Pending pending;
    if (int rv = app_->pending(pending); rv != 0) return std::unexpected(rv);
    // This flag lets ngtcp2 hold the packet open while there is room and answer
    // NGTCP2_ERR_WRITE_MORE. Without it each packet would carry data from one stream only.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (pending.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    // Stays -1 when ngtcp2 takes no stream data, which differs from 0, a valid count for a fin
    // without bytes.
    ngtcp2_ssize taken = -1;
    const auto n =
        ngtcp2_conn_writev_stream(conn_, &ps.path, nullptr, out.data(), out.size(), &taken, flags,
                                  pending.stream_id, pending.data.data(), pending.data.size(), now);
    if (n < 0) {
      int rv = 0;
      switch (n) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          // After this the application must stop offering the stream until it is unblocked;
          // otherwise pending would return it again and the loop would not end. The same holds for
          // write_shut.
          rv = app_->blocked(pending.stream_id);
          break;
        case NGTCP2_ERR_STREAM_SHUT_WR:
          rv = app_->write_shut(pending.stream_id);
          break;
        case NGTCP2_ERR_WRITE_MORE:
          // Not a failure: the bytes are already in the unfinished packet. They must be recorded
          // before the next turn, or the same bytes would be offered again.
          rv = app_->written(pending.stream_id, static_cast<std::size_t>(taken));
          break;
        default:
          return std::unexpected(static_cast<int>(n));
      }
      if (rv != 0) return std::unexpected(rv);
      continue;
    }
    // Reached when the packet is finished. The last stream's bytes are reported here because no
    // NGTCP2_ERR_WRITE_MORE came for them.
    if (taken >= 0 && pending.stream_id >= 0)
      if (int rv = app_->written(pending.stream_id, static_cast<std::size_t>(taken)); rv != 0)
        return std::unexpected(rv);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
}

Bytes QuicTlsSession::close_datagram(ngtcp2_tstamp now) {
  // In the closing period a close has already been sent, and in the draining period QUIC forbids
  // sending, so an empty result means there is nothing to send.
  if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_))
    return {};
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  // A handshake that failed on our side tells the server the TLS alert;
  // otherwise the application simply ends (error 0).
  if (const auto& alert = tls_->core().common().quic_alert)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, to_code(*alert), nullptr,
                                                                0);
  else
    ngtcp2_connection_close_error_set_application_error(&error, app_ ? app_->no_error_code() : 0,
                                                        nullptr, 0);
  Bytes out(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, out.data(),
                                                    out.size(), &error, now);
  if (n <= 0) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Turns the code that ended the connection into text. A failure recorded on this side comes first,
// since the ngtcp2 code for it says only that a callback or the cryptography failed. The second
// value is set when TLS was the cause, on either side.
QuicClosed QuicTlsSession::closed_reason(int code) const {
  if (!failure_.empty()) return {failure_, failure_.starts_with("TLS")};
  switch (code) {
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      return {"timed out"};
    case NGTCP2_ERR_DRAINING:
    case NGTCP2_ERR_CLOSING: {
      // The server no longer knows the connection (it restarted).
      if (stateless_reset_) return {"reset by peer (stateless reset)"};
      ngtcp2_connection_close_error error;
      ngtcp2_conn_get_connection_close_error(conn_, &error);
      const std::string reason = reason_of(error);
      if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
        return {fmt::format("closed by peer: application error {}{}", error.error_code, reason)};
      // QUIC carries a TLS alert as 0x100 plus the alert number, so error 0x128 is reported as TLS
      // alert 40. Codes outside the range 0x101 to 0x1ff are shown as transport errors in
      // hexadecimal.
      if (error.error_code > NGTCP2_CRYPTO_ERROR && error.error_code <= NGTCP2_CRYPTO_ERROR + 0xff)
        return {fmt::format("closed by peer: TLS alert {}{}",
                            error.error_code - NGTCP2_CRYPTO_ERROR, reason),
                true};
      return {fmt::format("closed by peer: transport error {:#x}{}", error.error_code, reason)};
    }
    default:
      return {ngtcp2_strerror(code)};
  }
}

// The largest datagram that fits both the server's limit and one packet on the current path. With
// a 16-byte tag, an 8-byte connection id and a 1200-byte payload, the overhead is 21 + 8 = 29 and
// the frame takes 9, which leaves 1162. The value can change during the connection, so it is
// worked out on each call.
std::optional<std::size_t> QuicTlsSession::max_datagram_size() {
  if (!handshake_completed()) return std::nullopt;
  const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(conn_);
  // The server's limit covers the whole frame, type and length included. A limit of 0 means it
  // takes no datagrams, and the comparison also keeps the subtraction below from wrapping.
  if (peer == nullptr || peer->max_datagram_frame_size <= kDatagramFrameBound) return std::nullopt;
  const std::size_t packet = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const std::size_t overhead = kShortHeaderFixed + ngtcp2_conn_get_dcid(conn_)->datalen;
  if (packet <= overhead + kDatagramFrameBound) return std::nullopt;
  const std::uint64_t frame = peer->max_datagram_frame_size - kDatagramFrameBound;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(frame, packet - overhead - kDatagramFrameBound));
}

// Over the limit the oldest datagrams go first, as the newest are the most useful. With a limit of
// 1000, adding 600 bytes to a queued 600 drops the first and leaves 600. The newest is kept even
// when it alone exceeds the limit.
void QuicTlsSession::queue_datagram(Bytes datagram) {
  send_queued_bytes_ += datagram.size();
  send_queue_.push_back(std::move(datagram));
  while (send_queued_bytes_ > transport_.datagram_send_buffer && send_queue_.size() > 1) {
    send_queued_bytes_ -= send_queue_.front().size();
    send_queue_.pop_front();
    ++counts_.dropped_on_send;
  }
}

// Bounded like the send queue, so an owner that is slow to call take_datagram loses the oldest
// datagrams instead of letting memory grow. Each arrival counts as received, also when it is
// dropped later.
void QuicTlsSession::keep_received(ByteSpan datagram) {
  ++counts_.received;
  receive_queued_bytes_ += datagram.size();
  receive_queue_.emplace_back(datagram.begin(), datagram.end());
  while (receive_queued_bytes_ > transport_.datagram_receive_buffer && receive_queue_.size() > 1) {
    receive_queued_bytes_ -= receive_queue_.front().size();
    receive_queue_.pop_front();
    ++counts_.dropped_on_receive;
  }
}

std::optional<Bytes> QuicTlsSession::take_datagram() {
  if (receive_queue_.empty()) return std::nullopt;
  Bytes front = std::move(receive_queue_.front());
  receive_queue_.pop_front();
  // The size is read from the moved-to value; the byte count must stay equal to the sum of the
  // queued sizes, or the limit in keep_received would drift.
  receive_queued_bytes_ -= front.size();
  return front;
}

ngtcp2_tstamp QuicTlsSession::expiry() const {
  return ngtcp2_conn_get_expiry(conn_);
}

// To be called once the time given by expiry has passed. It only updates ngtcp2's state; packets
// that become due, such as retransmissions, are collected with write_datagram afterwards.
int QuicTlsSession::handle_expiry(ngtcp2_tstamp now) {
  return ngtcp2_conn_handle_expiry(conn_, now);
}

// Asks ngtcp2 rather than reading tls_complete_, so the answer is the state that its own sending
// rules follow.
bool QuicTlsSession::handshake_completed() const {
  return ngtcp2_conn_get_handshake_completed(conn_) != 0;
}

}  // namespace tarnix::tls::quic
