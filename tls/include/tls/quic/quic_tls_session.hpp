// A QUIC version 1 client on ngtcp2's transport core with our TLS client
// underneath: the TLS connection carries the handshake and the transport
// parameters, and every packet is protected with our QUIC keys (initial,
// handshake, 1-RTT and each key update). ngtcp2 sees only opaque key handles
// and a zero IV: it hands its nonce (IV XOR packet number) back to us, and
// the key XORs in its own IV.
//
// Unreliable datagrams (RFC 9221) go both ways through two bounded queues;
// when a queue is full the oldest datagram is dropped and counted. Without a
// stream application, stream data the server sends is thrown away as it
// arrives (its flow-control credit is given back at once), so nothing piles
// up on a connection that only carries datagrams; with one (HTTP/3), the
// streams are its own.
//
// Sans-I/O like the TLS client: datagrams in, datagrams out, the caller owns
// the socket and the clock.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "tls/client/connection.hpp"
#include "tls/keys/quic_keys.hpp"

namespace tarnix::tls::quic {

// The transport settings of one connection. Defaults: a handshake test's
// needs (no datagrams, 30 s idle time-out, no keep-alive).
struct QuicTransportSettings {
  std::chrono::milliseconds idle_timeout{30'000};
  // Zero: no keep-alive PINGs.
  std::chrono::milliseconds keep_alive{0};
  std::chrono::milliseconds initial_rtt{333};
  // The largest UDP payload this side sends; path-MTU discovery probes up to
  // it from 1200.
  std::size_t max_udp_payload = 1452;
  std::uint64_t max_streams_bidi = 0;
  std::uint64_t max_streams_uni = 3;
  std::uint64_t stream_receive_window = 256 * 1024;
  std::uint64_t connection_receive_window = 1024 * 1024;
  // The DATAGRAM frames this side takes; 0 offers none.
  std::uint64_t max_datagram_frame_size = 0;
  // Bytes of datagrams kept for the reader and for the network.
  std::size_t datagram_receive_buffer = 1'250'000;
  std::size_t datagram_send_buffer = 1'048'576;
};

// Why the connection ended, as the caller shows it.
struct QuicClosed {
  std::string text;
  // A failure of the TLS handshake (certificate, ALPN, alert), as opposed to
  // a lost or closed connection.
  bool tls = false;
};

struct QuicDatagramCounts {
  std::uint64_t received = 0;
  std::uint64_t dropped_on_receive = 0;  // the reader's queue was full
  std::uint64_t sent = 0;
  std::uint64_t dropped_on_send = 0;  // the send queue was full, or the datagram outgrew the path
  std::uint64_t lost = 0;             // sent, then declared lost by the transport
};

// The suite QUIC's initial packets are protected with (TLS_AES_128_GCM_SHA256,
// RFC 9001 5.2), from the configuration's provider; without it no QUIC
// connection can start.
std::expected<const Tls13CipherSuite*, std::string> quic_initial_suite(
    const TlsClientConfig& config);

// What runs on the connection's streams (HTTP/3 above QUIC). Every call comes
// from inside the session's own calls, with the caller's lock held; the
// application calls ngtcp2 on the connection it is handed for everything
// else (opening streams, giving back credit, ending streams). A negative
// return is an ngtcp2 error code and ends the connection.
class QuicStreamApplication {
 public:
  virtual ~QuicStreamApplication() = default;

  // Data from the server on a stream; the application gives the credit of
  // what it consumed back itself.
  virtual int received(ngtcp2_conn* conn, std::int64_t stream_id, base::ByteSpan data,
                       bool fin) = 0;
  // The server acknowledged `bytes` more of the stream's data.
  virtual int acknowledged(std::int64_t stream_id, std::uint64_t bytes) = 0;
  // The stream is gone on both sides (`code`: the application error code, if
  // any was given).
  virtual int stream_closed(std::int64_t stream_id, std::optional<std::uint64_t> code) = 0;
  // The server reset its side of the stream, or asked us to stop sending.
  virtual int stream_reset(std::int64_t stream_id, std::uint64_t code) = 0;
  virtual int stop_sending(std::int64_t stream_id, std::uint64_t code) = 0;
  // The server granted more credit on a stream, or more streams.
  virtual int stream_unblocked(std::int64_t stream_id) = 0;
  virtual void more_streams() = 0;

  // What to send next: a stream, its data and whether it ends there; a
  // stream id of -1 when nothing is pending.
  struct Pending {
    std::int64_t stream_id = -1;
    bool fin = false;
    std::vector<ngtcp2_vec> data;
  };
  virtual int pending(Pending& out) = 0;
  // `bytes` of the last pending data went into a packet.
  virtual int written(std::int64_t stream_id, std::size_t bytes) = 0;
  // The stream takes no more now (flow control), or can take none at all.
  virtual int blocked(std::int64_t stream_id) = 0;
  virtual int write_shut(std::int64_t stream_id) = 0;

  // The connection ended (the reason as the caller shows it).
  virtual void closed(const QuicClosed& why) = 0;
  // The application error code our own close of the connection carries.
  virtual std::uint64_t no_error_code() const = 0;
};

class QuicTlsSession {
 public:
  struct Options {
    std::shared_ptr<const TlsClientConfig> config;
    ServerName server_name;
    sockaddr_storage local{};
    socklen_t local_len = 0;
    sockaddr_storage remote{};
    socklen_t remote_len = 0;
    QuicTransportSettings transport{};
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
  // The CONNECTION_CLOSE datagram (application error 0) that ends the
  // connection from our side; empty when there is nothing to say (the
  // handshake keys are gone or the connection already ends).
  base::Bytes close_datagram(ngtcp2_tstamp now);

  // Hands the connection's streams to `app` (after the handshake).
  void set_stream_application(std::shared_ptr<QuicStreamApplication> app) { app_ = std::move(app); }
  // Tells the stream application that the connection ended.
  void tell_closed(const QuicClosed& why) {
    if (app_) app_->closed(why);
  }

  // Why the connection failed, from the ngtcp2 error code one of the calls
  // above returned.
  QuicClosed closed_reason(int code) const;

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

  // The largest datagram payload the connection takes now: the peer's
  // limit and what fits in one packet on the path. None while the handshake
  // runs or when the peer takes no datagrams.
  std::optional<std::size_t> max_datagram_size();
  // Queues one datagram for the network (the caller checked its size).
  void queue_datagram(base::Bytes datagram);
  bool has_queued_datagrams() const { return !send_queue_.empty(); }
  // The oldest received datagram, if any.
  std::optional<base::Bytes> take_datagram();
  bool has_datagrams() const { return !receive_queue_.empty(); }
  const QuicDatagramCounts& datagram_counts() const { return counts_; }
  // Streams the server opened, and the bytes thrown away from them.
  std::uint64_t peer_streams() const { return peer_streams_; }
  std::uint64_t discarded_stream_bytes() const { return discarded_stream_bytes_; }

 private:
  QuicTlsSession() = default;

  // Feeds handshake bytes to TLS, then hands ngtcp2 what TLS produced.
  int receive_crypto(ngtcp2_crypto_level level, base::ByteSpan bytes);
  int drain_tls();
  int install_initial_keys(const ngtcp2_cid& dcid, std::optional<std::uint32_t> vneg_version);
  int fail(std::string what);
  std::expected<base::Bytes, int> write_streams(base::Bytes out, ngtcp2_tstamp now);
  void keep_received(base::ByteSpan datagram);

  struct Callbacks;

  std::unique_ptr<TlsClientConnection> tls_;
  std::shared_ptr<const TlsClientConfig> config_;
  QuicTransportSettings transport_;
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
  bool stateless_reset_ = false;
  int generation_ = 0;
  int retries_ = 0;
  std::map<int, int> opened_;
  std::string failure_;

  std::deque<base::Bytes> send_queue_;
  std::size_t send_queued_bytes_ = 0;
  std::uint64_t next_datagram_id_ = 0;
  std::deque<base::Bytes> receive_queue_;
  std::size_t receive_queued_bytes_ = 0;
  QuicDatagramCounts counts_;
  std::uint64_t peer_streams_ = 0;
  std::uint64_t discarded_stream_bytes_ = 0;
  std::shared_ptr<QuicStreamApplication> app_;
};

}  // namespace tarnix::tls::quic
