// A SOCKS5-datagrams-over-QUIC server for tests, on ngtcp2 with GnuTLS (a
// QUIC and TLS stack the client does not share): QUIC version 1, TLS 1.3
// with the ALPN protocol "socks5-quic-udp" only. Every DATAGRAM frame holds
// one SOCKS5 UDP datagram (RFC 1928 section 7): its payload is sent by UDP to
// the address in its header, and every answer comes back in a DATAGRAM frame
// wrapped with its source. Links nothing of the client's code.
//
//   socks5_quic_server --listen HOST:PORT --cert FILE --key FILE
//       [--datagram-max N]    largest DATAGRAM frame taken (1200; 0: none)
//       [--frag1]             answers carry FRAG 01
//       [--oversize N]        answers carry N payload bytes (padded with 'x')
//       [--silent]            reads every packet and answers none (not even
//                             the handshake)
//       [--close-after N]     closes a connection once N answers went out
//
// Stateless reset tokens come from a fixed secret and the connection id, so a
// restarted server answers the packets of a connection it no longer knows
// with a Stateless Reset (RFC 9000 10.3) that the client accepts: the client
// learns at once that the connection is gone.
//
// Prints "listening" once ready, and a line for every connection, every
// stream the client opens ("client opened stream ID": the client must never
// do that) and every connection's end.
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netdb.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Settings from the command line, filled once by parse() before any socket exists and only read
// afterwards. The initial values apply to every option that is not given.
struct Options {
  std::string host = "127.0.0.1";
  std::string port;
  std::string cert, key;
  // Advertised to the client as a transport parameter, so it limits what the client may send. The
  // size of answers is limited by the client's own parameter instead, which flush() runs into.
  std::uint64_t datagram_max = 1200;
  bool frag1 = false;
  // Zero leaves answers at their real length.
  std::size_t oversize = 0;
  bool silent = false;
  // Zero means the server never closes a connection because of its answer count.
  std::uint64_t close_after = 0;
};

Options options;
gnutls_certificate_credentials_t credentials;
int listen_fd = -1;

// Nanoseconds on the steady clock. ngtcp2 needs timestamps that never run backwards, and every
// time given to it or compared with its expiry must come from this one clock.
ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Aborts when no randomness is to be had, so callers need no error path and never go on with an
// unfilled buffer.
void random_fill(std::uint8_t* data, std::size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, data, len) != 0) std::abort();
}

// Turns a connection id into a map key. The explicit length matters: ids are binary, and a zero
// byte inside one must not end the key.
std::string key_of(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Flushes after each line because stdout is fully buffered when it is a pipe, and a test waiting
// for "listening" would otherwise see nothing.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

struct Connection;
// Finds the connection for an incoming packet by its destination id. Several ids lead to one
// connection, and the pointers do not own it: `connections` does, and ~Connection() takes its
// entries out of here.
std::map<std::string, Connection*> by_cid;

// Length of the ids this server issues. A short-header packet does not carry the length of its
// destination id, so on_packet() has to pass this same value when it decodes one; ids of another
// length would not be found again.
constexpr std::size_t kCidLen = 18;
// Must stay the same from one run to the next, or a restarted server could not recompute the
// tokens it handed out earlier. The closing zero byte is part of the secret, since sizeof counts
// it.
const std::uint8_t kResetSecret[] = "socks5-quic test server reset secret";

// Depends on nothing but the secret and the id, so the token announced for an id and the one
// send_reset() computes later are equal without any stored state.
void reset_token_of(std::uint8_t* token, const ngtcp2_cid& cid) {
  if (ngtcp2_crypto_generate_stateless_reset_token(token, kResetSecret, sizeof(kResetSecret),
                                                   &cid) != 0)
    std::abort();
}

// One client's QUIC connection with its TLS session, its relay sockets and its queue of answers.
// ngtcp2, GnuTLS and by_cid all hold raw pointers to it, so it must stay at one address for its
// whole life; it is therefore created on the heap and never copied.
struct Connection {
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  // The session pointer of GnuTLS leads here, and get_conn() leads from here to `conn`. It has to
  // live as long as the session does.
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage peer{};
  socklen_t peer_len = 0;
  sockaddr_storage local{};
  socklen_t local_len = 0;
  // Every id entered in by_cid for this connection, kept so that the destructor can remove them
  // all.
  std::vector<std::string> cids;
  // Opened by relay_socket() on the first datagram for an address family; -1 until then. As each
  // connection has its own sockets, the socket an answer arrives on tells which client it belongs
  // to.
  int relay4 = -1;
  int relay6 = -1;
  // Answers already wrapped in their SOCKS5 header, oldest first. read_relays() adds to it and
  // flush() takes from it.
  std::deque<Bytes> replies;
  // Counts the answers ngtcp2 put into a packet. Dropped ones are not counted.
  std::uint64_t answered = 0;
  // Set once the closing packet has been written. From then on on_packet() ignores the client, and
  // the next round of the main loop removes the connection.
  bool closing = false;
  int id = 0;

  // Taking the ids out of by_cid comes with destruction, so no later packet can be led to a freed
  // connection. conn and session may still be null when accept_connection() gave up halfway.
  ~Connection() {
    for (const auto& cid : cids)
      by_cid.erase(cid);
    if (relay4 >= 0) ::close(relay4);
    if (relay6 >= 0) ::close(relay6);
    ngtcp2_conn_del(conn);
    gnutls_deinit(session);
  }

  // The result is ignored because a packet that was not sent counts as lost: ngtcp2 repeats what
  // needs repeating, while DATAGRAM frames are never repeated in QUIC.
  void send_packet(const std::uint8_t* data, std::size_t len) {
    (void)::sendto(listen_fd, data, len, 0, reinterpret_cast<const sockaddr*>(&peer), peer_len);
  }

  // Writes every packet the connection has; false when it must go.
  bool flush() {
    std::uint8_t out[1500];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    // Each turn writes at most one packet, and the loop ends when ngtcp2 has nothing more to send
    // or may not send now. Handshake data, acknowledgements and retransmissions leave through here
    // too, so it must run even when no answers are queued.
    for (;;) {
      ngtcp2_ssize n;
      if (!replies.empty()) {
        ngtcp2_vec data{replies.front().data(), replies.front().size()};
        int accepted = 0;
        n = ngtcp2_conn_writev_datagram(conn, &ps.path, nullptr, out, sizeof(out), &accepted,
                                        NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &data, 1, now());
        if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
          // Larger than the client takes, or it takes none: dropped.
          say("reply dropped: the client does not take it");
          replies.pop_front();
          continue;
        }
        // A packet can be written without the answer in it, for instance when other frames took
        // the room. The answer then stays at the front and is offered again on the next turn.
        if (n >= 0 && accepted) {
          replies.pop_front();
          ++answered;
        }
        // Zero means the datagram could not go out now, perhaps because of congestion control.
        // Other frames may still be due, so they get their chance; if that gives zero as well, the
        // answer waits in the queue for a later round.
        if (n == 0) n = ngtcp2_conn_write_pkt(conn, &ps.path, nullptr, out, sizeof(out), now());
      } else {
        n = ngtcp2_conn_write_pkt(conn, &ps.path, nullptr, out, sizeof(out), now());
      }
      if (n < 0) {
        say(std::string("write failed: ") + ngtcp2_strerror(static_cast<int>(n)));
        return false;
      }
      if (n == 0) return true;
      send_packet(out, static_cast<std::size_t>(n));
    }
  }

  // Sends a CONNECTION_CLOSE with application error code 0. The object is not destroyed here,
  // because the main loop calls this while it walks `connections`; it only marks itself for
  // removal.
  void close_now() {
    std::uint8_t out[1500];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_application_error(&error, 0, nullptr, 0);
    const auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, nullptr, out, sizeof(out),
                                                      &error, now());
    if (n > 0) send_packet(out, static_cast<std::size_t>(n));
    closing = true;
  }

  // Returns the connection's socket for the family, opening it on first use. Non-blocking mode is
  // needed by read_relays(), which reads until nothing is left. A failed open leaves -1, so the
  // next datagram tries again.
  int relay_socket(int family) {
    int& fd = family == AF_INET ? relay4 : relay6;
    if (fd < 0) {
      fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (family == AF_INET6) {
        int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
      }
    }
    return fd;
  }

  // One SOCKS5 datagram from the client: relayed to its target.
  void on_datagram(const std::uint8_t* data, std::size_t len) {
    if (len < 4) return say("datagram too short");
    sockaddr_storage to{};
    socklen_t to_len = 0;
    std::size_t at = 4;
    if (data[3] == 1 && len >= at + 6) {
      auto& in = reinterpret_cast<sockaddr_in&>(to);
      in.sin_family = AF_INET;
      std::memcpy(&in.sin_addr, data + at, 4);
      // Copied as it stands: the port is in network byte order both in the header and in the
      // sockaddr.
      std::memcpy(&in.sin_port, data + at + 4, 2);
      to_len = sizeof(in);
      at += 6;
    } else if (data[3] == 4 && len >= at + 18) {
      auto& in = reinterpret_cast<sockaddr_in6&>(to);
      in.sin6_family = AF_INET6;
      std::memcpy(&in.sin6_addr, data + at, 16);
      std::memcpy(&in.sin6_port, data + at + 16, 2);
      to_len = sizeof(in);
      // 16 address bytes and 2 port bytes, so the payload starts at offset 22.
      at += 18;
    } else if (data[3] == 3 && len >= at + 1 && len >= at + 1 + data[at] + 2) {
      // Names are taken only as address literals: the tests resolve nothing.
      const std::string name(reinterpret_cast<const char*>(data + at + 1), data[at]);
      auto& in = reinterpret_cast<sockaddr_in&>(to);
      if (::inet_pton(AF_INET, name.c_str(), &in.sin_addr) != 1)
        return say("name target refused: " + name);
      in.sin_family = AF_INET;
      std::memcpy(&in.sin_port, data + at + 1 + data[at], 2);
      to_len = sizeof(in);
      at += 1 + data[at] + 2;
    } else {
      return say("bad SOCKS5 header");
    }
    const int fd = relay_socket(to.ss_family);
    (void)::sendto(fd, data + at, len - at, 0, reinterpret_cast<const sockaddr*>(&to), to_len);
  }

  // Answers waiting on the relay sockets, wrapped with their sources.
  void read_relays() {
    for (int fd : {relay4, relay6}) {
      if (fd < 0) continue;
      // Empties the socket. Only a negative result ends the loop, since zero is a valid answer
      // with an empty payload and is passed on like any other.
      for (;;) {
        std::uint8_t buf[65536];
        sockaddr_storage from{};
        socklen_t from_len = sizeof(from);
        const auto n =
            ::recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) break;
        // The two reserved bytes and FRAG. The address type, source address and port follow, which
        // makes a header of 10 bytes for IPv4 and 22 for IPv6.
        Bytes reply = {0, 0, static_cast<std::uint8_t>(options.frag1 ? 1 : 0)};
        if (from.ss_family == AF_INET) {
          const auto& in = reinterpret_cast<const sockaddr_in&>(from);
          reply.push_back(1);
          const auto* a = reinterpret_cast<const std::uint8_t*>(&in.sin_addr);
          reply.insert(reply.end(), a, a + 4);
          const auto* p = reinterpret_cast<const std::uint8_t*>(&in.sin_port);
          reply.insert(reply.end(), p, p + 2);
        } else {
          const auto& in = reinterpret_cast<const sockaddr_in6&>(from);
          reply.push_back(4);
          const auto* a = reinterpret_cast<const std::uint8_t*>(&in.sin6_addr);
          reply.insert(reply.end(), a, a + 16);
          const auto* p = reinterpret_cast<const std::uint8_t*>(&in.sin6_port);
          reply.insert(reply.end(), p, p + 2);
        }
        reply.insert(reply.end(), buf, buf + n);
        // Takes the real payload length off and puts the wanted one in its place, leaving the
        // header whole. With a 10-byte header, 5 payload bytes and a value of 100, the size
        // becomes 15 - 5 + 100 = 110. A payload longer than the wanted length is cut.
        if (options.oversize) reply.resize(reply.size() - n + options.oversize, 'x');
        // Only queued here; flush() sends it later in the same round of the main loop.
        replies.push_back(std::move(reply));
      }
    }
  }
};

// Owns the connections. Removing an entry destroys the connection, which is the job of drop().
std::vector<std::unique_ptr<Connection>> connections;
int next_id = 0;

// The user_data of each ngtcp2 callback is the Connection given to ngtcp2_conn_server_new().
Connection& self(void* user_data) {
  return *static_cast<Connection*>(user_data);
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Connection*>(ref->user_data)->conn;
}

// Runs inside ngtcp2_conn_read_pkt(). It always reports success, so a malformed SOCKS5 datagram
// costs only itself and not the QUIC connection.
int on_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user_data) {
  self(user_data).on_datagram(data, len);
  return 0;
}

int on_stream_open(ngtcp2_conn*, int64_t stream_id, void* user_data) {
  say("client opened stream " + std::to_string(stream_id) + " on connection " +
      std::to_string(self(user_data).id));
  return 0;
}

int on_handshake_completed(ngtcp2_conn*, void* user_data) {
  say("handshake completed on connection " + std::to_string(self(user_data).id));
  return 0;
}

void on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  random_fill(dest, len);
}

// ngtcp2 calls this when it wants another id to offer the client. The id must be in by_cid before
// the client uses it, or its packets would be taken for those of an unknown connection and
// answered with a reset.
int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
  std::uint8_t data[NGTCP2_MAX_CIDLEN];
  random_fill(data, cidlen);
  ngtcp2_cid_init(cid, data, cidlen);
  reset_token_of(token, *cid);
  Connection& c = self(user_data);
  c.cids.push_back(key_of(data, cidlen));
  by_cid[c.cids.back()] = &c;
  return 0;
}

// Creates the connection for a client's first packet and registers it, but does not process the
// packet: on_packet() feeds it in afterwards. Returns null for a packet that cannot start a
// connection or when setup fails; the unique_ptr then frees what was built so far.
Connection* accept_connection(const std::uint8_t* data, std::size_t len,
                              const sockaddr_storage& from, socklen_t from_len) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
  auto c = std::make_unique<Connection>();
  c->id = ++next_id;
  c->peer = from;
  c->peer_len = from_len;
  c->local_len = sizeof(c->local);
  ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&c->local), &c->local_len);

  // The ngtcp2_crypto helpers do the TLS and packet protection work and reach the session through
  // the native handle set below. The last five callbacks are this server's own.
  ngtcp2_callbacks callbacks{};
  callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.rand = on_rand;
  callbacks.get_new_connection_id = on_new_cid;
  callbacks.recv_datagram = on_recv_datagram;
  callbacks.stream_open = on_stream_open;
  callbacks.handshake_completed = on_handshake_completed;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // Has to come from the same clock as the times passed to the later read, write and expiry calls.
  settings.initial_ts = now();

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // The limits are above zero so that a stream opened by the client gets through to
  // on_stream_open() and is reported, instead of ending the connection with a stream limit error.
  params.initial_max_streams_bidi = 10;
  params.initial_max_streams_uni = 10;
  params.initial_max_stream_data_bidi_remote = 65536;
  params.initial_max_stream_data_uni = 65536;
  params.initial_max_data = 1 << 20;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
  params.max_datagram_frame_size = options.datagram_max;
  // The client checks that this equals the destination id of its first Initial packet, and fails
  // the handshake if it does not.
  params.original_dcid = hd.dcid;
  std::uint8_t scid_data[kCidLen];
  random_fill(scid_data, sizeof(scid_data));
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, scid_data, sizeof(scid_data));
  // Covers the first id only, as that one is announced during the handshake. Ids issued later get
  // their tokens in on_new_cid().
  params.stateless_reset_token_present = 1;
  reset_token_of(params.stateless_reset_token, scid);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c->local), c->local_len},
                   {reinterpret_cast<sockaddr*>(&c->peer), c->peer_len},
                   nullptr};
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &callbacks, &settings,
                             &params, nullptr, c.get()) != 0)
    return nullptr;

  // QUIC does not use the TLS EndOfEarlyData message, hence the last flag. The compatibility mode
  // switched off below is likewise meant for TLS over TCP.
  gnutls_init(&c->session, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  gnutls_priority_set_direct(c->session, "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3",
                             nullptr);
  gnutls_credentials_set(c->session, GNUTLS_CRD_CERTIFICATE, credentials);
  const char* alpn = "socks5-quic-udp";
  gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn)),
                          static_cast<unsigned>(std::strlen(alpn))};
  // Mandatory means that a client offering only other protocols fails the handshake instead of
  // going on without an agreed one.
  gnutls_alpn_set_protocols(c->session, &protocol, 1, GNUTLS_ALPN_MANDATORY);
  if (ngtcp2_crypto_gnutls_configure_server_session(c->session) != 0) return nullptr;
  // Lets the crypto helpers get from the GnuTLS session back to the ngtcp2 connection. Both links
  // must be in place before the first packet is read, since reading it starts the TLS handshake.
  c->ref = {get_conn, c.get()};
  gnutls_session_set_ptr(c->session, &c->ref);
  ngtcp2_conn_set_tls_native_handle(c->conn, c->session);

  // The client addresses its first packets to an id of its own choosing and changes to the
  // server's once it has learned it. Without the first entry, a repeated Initial would open a
  // second connection.
  for (const auto& cid : {key_of(hd.dcid.data, hd.dcid.datalen), key_of(scid.data, scid.datalen)}) {
    c->cids.push_back(cid);
    by_cid[cid] = c.get();
  }
  say("connection " + std::to_string(c->id) + " accepted");
  // Moving the unique_ptr leaves the Connection where it is, so the pointers taken above stay
  // valid.
  connections.push_back(std::move(c));
  return connections.back().get();
}

// Destroys the connection, so `c` must not be used after the call. It also changes `connections`,
// and therefore must not be called while that vector is being walked.
void drop(Connection* c, const std::string& why) {
  say("connection " + std::to_string(c->id) + " ended: " + why);
  std::erase_if(connections, [c](const auto& owned) { return owned.get() == c; });
}

// A packet of a connection this process does not know: a Stateless Reset,
// shorter than the packet, so that two endpoints never reset each other in a
// loop.
void send_reset(const ngtcp2_version_cid& vc, std::size_t len, const sockaddr_storage& from,
                socklen_t from_len) {
  // With a 16-byte token the smallest packet answered has 23 bytes. It leaves 23 - 1 - 16 - 1 = 5
  // random bytes, which make a reset of 5 + 16 = 21 bytes. Anything smaller gets no answer.
  if (vc.dcidlen != kCidLen || len < 1 + NGTCP2_STATELESS_RESET_TOKENLEN + 6) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  reset_token_of(token, cid);
  std::uint8_t random[64];
  // The reset is always at least 2 bytes shorter than the packet that caused it. The cap of 64
  // limits it to 80 bytes, which fit in `out`.
  const std::size_t randlen =
      std::min(sizeof(random), len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN - 1);
  random_fill(random, randlen);
  std::uint8_t out[128];
  const auto n = ngtcp2_pkt_write_stateless_reset(out, sizeof(out), token, random, randlen);
  if (n <= 0) return;
  (void)::sendto(listen_fd, out, static_cast<std::size_t>(n), 0,
                 reinterpret_cast<const sockaddr*>(&from), from_len);
  say("stateless reset sent");
}

// Leads one UDP packet to its connection, opening one if needed. Apart from resets and the closing
// packet on an error, nothing is sent here: what ngtcp2 wants to answer goes out with flush()
// later in the round.
void on_packet(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from,
               socklen_t from_len) {
  if (options.silent) return;
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;
  auto found = by_cid.find(key_of(vc.dcid, vc.dcidlen));
  // The top bit of the first byte marks a long header, as used during the handshake. An unknown id
  // with a long header may be a new client, while one with a short header can only belong to a
  // connection that is gone. Decoding has succeeded by now, so the first byte exists.
  const bool short_header = (data[0] & 0x80) == 0;
  if (found == by_cid.end() && short_header) return send_reset(vc, len, from, from_len);
  Connection* c =
      found != by_cid.end() ? found->second : accept_connection(data, len, from, from_len);
  if (c == nullptr || c->closing) return;
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c->local), c->local_len},
                   {const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&from)), from_len},
                   nullptr};
  const int rv = ngtcp2_conn_read_pkt(c->conn, &path, nullptr, data, len, now());
  if (rv != 0) {
    // Draining means that the client closed the connection itself, and QUIC allows no packets in
    // reply to that.
    if (rv != NGTCP2_ERR_DRAINING) {
      // Tell the client why (a TLS alert on a failed handshake).
      std::uint8_t out[1500];
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_connection_close_error error;
      ngtcp2_connection_close_error_default(&error);
      ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
      const auto n = ngtcp2_conn_write_connection_close(c->conn, &ps.path, nullptr, out,
                                                        sizeof(out), &error, now());
      if (n > 0) c->send_packet(out, static_cast<std::size_t>(n));
    }
    return drop(c, ngtcp2_strerror(rv));
  }
}

bool parse(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves `i` on to the option's value, so the loop does not take that value for an option.
    // Gives an empty string when the command line ends first.
    const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--listen") {
      const std::string v = value();
      // The last colon separates the port, because an IPv6 address contains colons itself.
      // "[::1]:4433" gives the host "[::1]", which loses its brackets to become "::1", and the
      // port "4433".
      const auto colon = v.rfind(':');
      if (colon == std::string::npos) return false;
      options.host = v.substr(0, colon);
      if (options.host.size() > 1 && options.host.front() == '[')
        options.host = options.host.substr(1, options.host.size() - 2);
      options.port = v.substr(colon + 1);
    } else if (arg == "--cert") {
      options.cert = value();
    } else if (arg == "--key") {
      options.key = value();
    } else if (arg == "--datagram-max") {
      options.datagram_max = std::stoull(value());
    } else if (arg == "--frag1") {
      options.frag1 = true;
    } else if (arg == "--oversize") {
      options.oversize = std::stoul(value());
    } else if (arg == "--silent") {
      options.silent = true;
    } else if (arg == "--close-after") {
      options.close_after = std::stoull(value());
    } else {
      return false;
    }
  }
  return !options.port.empty() && !options.cert.empty() && !options.key.empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse(argc, argv)) {
    std::fprintf(stderr, "usage: see the header of socks5_quic_server.cpp\n");
    return 2;
  }
  gnutls_certificate_allocate_credentials(&credentials);
  if (gnutls_certificate_set_x509_key_file(credentials, options.cert.c_str(), options.key.c_str(),
                                           GNUTLS_X509_FMT_PEM) != 0) {
    std::fprintf(stderr, "cannot load the certificate\n");
    return 1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // Only literal addresses and port numbers are accepted, so starting up never waits for a name
  // lookup.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(options.host.c_str(), options.port.c_str(), &hints, &found) != 0) return 1;
  listen_fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (::bind(listen_fd, found->ai_addr, found->ai_addrlen) != 0) {
    std::perror("bind");
    return 1;
  }
  ::freeaddrinfo(found);
  say("listening");

  // One thread does everything, in a fixed order: read client packets, read relay answers, then
  // run timers and write. Writing comes last so that whatever the reads produced leaves in the
  // same round.
  for (;;) {
    std::vector<pollfd> fds{{listen_fd, POLLIN, 0}};
    // Runs parallel to `fds`: owners[i] is the connection whose relay socket is fds[i]. Entry 0 is
    // the listening socket, which belongs to none.
    std::vector<Connection*> owners{nullptr};
    // Wakes at least about once a second, or sooner when a connection has an earlier timer.
    ngtcp2_tstamp next = now() + NGTCP2_SECONDS;
    for (const auto& c : connections) {
      for (int fd : {c->relay4, c->relay6})
        if (fd >= 0) {
          fds.push_back({fd, POLLIN, 0});
          owners.push_back(c.get());
        }
      next = std::min(next, ngtcp2_conn_get_expiry(c->conn));
    }
    const ngtcp2_tstamp t = now();
    // The comparison comes first because the times are unsigned and a passed deadline would wrap
    // around to a huge wait. The added 1 makes up for the division rounding down: with 2.5 ms left
    // it waits 3 ms, so poll() does not return just short of the deadline and spin.
    const int wait_ms = next <= t ? 0 : static_cast<int>((next - t) / NGTCP2_MILLISECONDS) + 1;
    ::poll(fds.data(), fds.size(), wait_ms);

    if (fds[0].revents & POLLIN) {
      for (;;) {
        std::uint8_t buf[65536];
        sockaddr_storage from{};
        socklen_t from_len = sizeof(from);
        const auto n = ::recvfrom(listen_fd, buf, sizeof(buf), 0,
                                  reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) break;
        on_packet(buf, static_cast<std::size_t>(n), from, from_len);
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents & POLLIN) owners[i]->read_relays();

    // Gathers the connections to remove, because drop() would change the vector this loop is
    // walking.
    std::vector<Connection*> ended;
    for (const auto& c : connections) {
      if (c->closing) {
        ended.push_back(c.get());
        continue;
      }
      // Handling an expired timer can make packets due, such as retransmissions, so it comes
      // before flush(). A nonzero result, for example after the idle timeout, ends the connection.
      if (ngtcp2_conn_get_expiry(c->conn) <= now() &&
          ngtcp2_conn_handle_expiry(c->conn, now()) != 0) {
        ended.push_back(c.get());
        continue;
      }
      if (!c->flush()) {
        ended.push_back(c.get());
        continue;
      }
      // Tested after flush() has emptied what it could of the queue, so more than the given number
      // may have gone out: with a limit of 1 and three answers waiting, all three can be sent
      // before the close.
      if (options.close_after && c->answered >= options.close_after) c->close_now();
    }
    for (Connection* c : ended)
      drop(c, c->closing ? "closed by the server" : "timed out");
  }
}
