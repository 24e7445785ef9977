// A QUIC version 1 client on ngtcp2's transport core with our TLS client
// underneath: the TLS connection carries the handshake and the transport
// parameters, and every packet is protected with our QUIC keys (initial,
// handshake, 1-RTT and each key update). ngtcp2 sees only opaque key handles
// and a zero IV: it hands its nonce (IV XOR packet number) back to us, and
// the key XORs in its own IV.
//
// Sans-I/O like the TLS client: datagrams in, datagrams out, the caller owns
// the socket and the clock.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>

#include "base/bytes.hpp"
#include "tls/client/connection.hpp"
#include "tls/keys/quic_keys.hpp"

namespace tarnix::tls::quic {

class QuicTlsSession {
 public:
  struct Options {
    std::shared_ptr<const TlsClientConfig> config;
    ServerName server_name;
    sockaddr_storage local{};
    socklen_t local_len = 0;
    sockaddr_storage remote{};
    socklen_t remote_len = 0;
  };

  // The TLS client's first ClientHello is built here, carrying ngtcp2's
  // transport parameters; nothing is sent yet.
  static std::expected<std::unique_ptr<QuicTlsSession>, std::string> start(Options options,
                                                                           ngtcp2_tstamp now);
  ~QuicTlsSession();
  QuicTlsSession(const QuicTlsSession&) = delete;
  QuicTlsSession& operator=(const QuicTlsSession&) = delete;

  // One received datagram; an ngtcp2 error code (negative) on failure.
  int read_datagram(base::ByteSpan datagram, ngtcp2_tstamp now);
  // The next datagram to send, empty when there is none; negative on failure.
  std::expected<base::Bytes, int> write_datagram(ngtcp2_tstamp now);
  ngtcp2_tstamp expiry() const;
  int handle_expiry(ngtcp2_tstamp now);

  bool handshake_completed() const;
  bool handshake_confirmed() const { return confirmed_; }
  ngtcp2_conn* conn() { return conn_; }
  const TlsClientConnection& tls() const { return *tls_; }
  // The first failure a callback reported, for the test's message.
  const std::string& failure() const { return failure_; }
  // 1-RTT packets opened under each key generation (0 = the first keys).
  const std::map<int, int>& opened_by_generation() const { return opened_; }
  // Key generations made by updates so far.
  int key_updates() const { return generation_; }
  // Retry packets that moved the initial keys to a new connection id.
  int retries() const { return retries_; }

 private:
  QuicTlsSession() = default;

  // Feeds handshake bytes to TLS, then hands ngtcp2 what TLS produced.
  int receive_crypto(ngtcp2_crypto_level level, base::ByteSpan bytes);
  int drain_tls();
  int install_initial_keys(const ngtcp2_cid& dcid, std::optional<std::uint32_t> vneg_version);
  int fail(std::string what);
  void count_opened(int generation) { ++opened_[generation]; }

  struct Callbacks;

  std::unique_ptr<TlsClientConnection> tls_;
  std::shared_ptr<const TlsClientConfig> config_;
  const Tls13CipherSuite* initial_suite_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_crypto_ctx initial_ctx_{};
  ngtcp2_crypto_ctx negotiated_ctx_{};
  ngtcp2_crypto_aead retry_aead_{};
  ngtcp2_crypto_aead_ctx retry_aead_ctx_{};
  ngtcp2_path_storage path_{};
  // Over 1-RTT: the suite of the application secrets, for key updates.
  const Tls13CipherSuite* app_suite_ = nullptr;
  bool transport_params_set_ = false;
  bool tls_complete_ = false;
  bool confirmed_ = false;
  int generation_ = 0;
  int retries_ = 0;
  std::map<int, int> opened_;
  std::string failure_;
};

}  // namespace tarnix::tls::quic
