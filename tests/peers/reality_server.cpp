// A REALITY server for tests, on libssl as the TLS 1.3 server.
//
// Every connection's ClientHello is judged in libssl's ClientHello callback.
// The client is authenticated when its session id opens: the auth key is
// HKDF-SHA256 (salt = the first 20 bytes of the client random, info
// "REALITY") over X25519 of the server's private key and the client's X25519
// key share; the session id is AES-256-GCM under it (nonce = the last 12
// bytes of the random, additional data = the ClientHello handshake message
// with its session id zeroed) and holds the client version (3 bytes), a zero
// byte, the client's time (u32 big-endian) and a short id (8 bytes), which
// must be recent and known.
//
// An authenticated client gets a temporary certificate whose Ed25519 key is
// "signed" with HMAC-SHA512(auth key, the public key), then its data is
// echoed or relayed to --relay. Any other client is handed, byte for byte
// from its first byte, to the --target site (without one it is closed).
//
//   reality_server --listen HOST:PORT [--private-key HEX64] --short-id HEX...
//                  [--target HOST:PORT] [--relay HOST:PORT] [--max-time-diff S]
//                  [--min-client-version X.Y.Z] [--max-client-version X.Y.Z]
//
// Prints "public_key <URL-safe base64>" and then "listening HOST:PORT"; one
// line per connection tells how it was judged.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct HostPort {
  std::string host;
  std::string port;
};

struct Options {
  HostPort listen;
  std::array<std::uint8_t, 32> private_key{};
  std::vector<std::array<std::uint8_t, 8>> short_ids;
  std::optional<HostPort> target;
  std::optional<HostPort> relay;
  long max_time_diff = 120;
  // Versions compare as arrays, first number first, so 1.9.0 ranks below 1.10.0. The defaults let
  // every version through.
  std::array<std::uint8_t, 3> min_version{0, 0, 0};
  std::array<std::uint8_t, 3> max_version{255, 255, 255};
};

// Written once in main before the first connection thread starts and only read after that, so the
// threads use it without a lock.
Options g_options;
std::mutex g_log_mutex;

// The lock keeps lines from different connection threads whole. The flush matters when stdout is a
// pipe: it would be fully buffered, and a reader waiting for a line would not see it in time.
void log_line(const std::string& line) {
  std::lock_guard lock(g_log_mutex);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// Ends the whole process with status 2, so it is used for startup and the accept loop, not for
// trouble on a single connection.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "reality_server: %s\n", why.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(2);
}

std::string hex(const std::uint8_t* data, std::size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < len; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Shorter input is padded with zero bytes on the right: "ab12" with len 8 gives ab 12 and six zero
// bytes. Odd or too long text is refused, while empty text succeeds with all zeros. A caller that
// needs the full length checks it first.
bool from_hex(const std::string& text, std::uint8_t* out, std::size_t len) {
  if (text.size() > 2 * len || text.size() % 2 != 0) return false;
  std::memset(out, 0, len);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = text.substr(i, 2);
    const long value = std::strtol(pair.c_str(), &end, 16);
    // strtol stops at the first character that is no hex digit, so "1g" ends after one character
    // and is refused.
    if (end != pair.c_str() + 2) return false;
    out[i / 2] = static_cast<std::uint8_t>(value);
  }
  return true;
}

std::string base64url(const std::uint8_t* data, std::size_t len) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. For a 32-byte key that is
  // 4 * 11 + 1 = 45 bytes; 44 are kept, and dropping the one "=" leaves 43 characters.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=')
    out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

HostPort host_port(const std::string& text) {
  // Splitting at the last colon keeps IPv6 hosts whole: "::1:443" gives host "::1" and port "443".
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) die("expected HOST:PORT, got " + text);
  return {text.substr(0, colon), text.substr(colon + 1)};
}

// Returns a connected, blocking socket that the caller closes, or -1. Only the first address found
// is tried.
int connect_to(const HostPort& where) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(where.host.c_str(), where.port.c_str(), &hints, &found) != 0) return -1;
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  return fd;
}

void set_nonblocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// One client connection: its socket, every byte read from it until the
// ClientHello was judged, and the verdict.
struct Connection {
  int fd = -1;
  // Cleared by the ClientHello callback after the verdict, so later traffic is not stored.
  bool recording = true;
  Bytes recorded;
  bool authenticated = false;
  // Set while the client is judged, then used again as the HMAC key for its certificate; handle()
  // wipes it at the end.
  std::array<std::uint8_t, 32> auth_key{};
};

// A BIO over the client socket that records what it reads, so that a client
// that is not ours can be replayed to the target from its first byte.
int bio_read(BIO* bio, char* out, std::size_t len, std::size_t* got) {
  auto* c = static_cast<Connection*>(BIO_get_data(bio));
  // A retry flag left from an earlier call would make libssl report a real failure as "try again".
  BIO_clear_retry_flags(bio);
  const ssize_t n = recv(c->fd, out, len, 0);
  if (n < 0) {
    // The flag is what turns an empty non-blocking socket into SSL_ERROR_WANT_READ; without it
    // serve_tls would take the connection for ended.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
    return 0;
  }
  if (n == 0) return 0;
  // Bytes taken from the socket cannot be read from it again, and libssl may have read beyond the
  // ClientHello. Storing whatever arrived keeps the replay free of gaps.
  if (c->recording) c->recorded.insert(c->recorded.end(), out, out + n);
  *got = static_cast<std::size_t>(n);
  return 1;
}

int bio_write(BIO* bio, const char* data, std::size_t len, std::size_t* put) {
  auto* c = static_cast<Connection*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t n = send(c->fd, data, len, MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
    return 0;
  }
  *put = static_cast<std::size_t>(n);
  return 1;
}

long bio_ctrl(BIO*, int cmd, long, void*) {
  // libssl flushes its BIO during the handshake and takes 0 for a failure. Other commands are
  // answered as unsupported.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* bio) {
  // libssl refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* recording_method() {
  // The initialiser of a local static runs once even when several connection threads arrive
  // together; the method is then shared until the process ends.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "recording socket");
    BIO_meth_set_read_ex(m, bio_read);
    BIO_meth_set_write_ex(m, bio_write);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

// The ClientHello handshake message, put together from the handshake records
// read so far.
std::optional<Bytes> client_hello_message(const Bytes& raw) {
  Bytes handshake;
  std::size_t at = 0;
  while (at + 5 <= raw.size()) {
    // A record header has 5 bytes: type, two version bytes and a big-endian length. Length bytes 2
    // and 0 mean 512, so that record takes 517 bytes. An incomplete record or one of another type
    // ends the loop.
    const std::size_t len = (std::size_t{raw[at + 3]} << 8) | raw[at + 4];
    if (raw[at] != 22 || at + 5 + len > raw.size()) break;
    handshake.insert(handshake.end(), raw.begin() + static_cast<long>(at + 5),
                     raw.begin() + static_cast<long>(at + 5 + len));
    at += 5 + len;
    if (handshake.size() >= 4) {
      // The message carries its own 24-bit length after the type byte, since it may span several
      // records.
      const std::size_t body =
          (std::size_t{handshake[1]} << 16) | (std::size_t{handshake[2]} << 8) | handshake[3];
      if (handshake.size() >= 4 + body) {
        // Anything after the message is cut off: the result serves as additional data for AES-GCM,
        // where one extra byte makes opening fail.
        handshake.resize(4 + body);
        return handshake;
      }
    }
  }
  return std::nullopt;
}

// The client's X25519 share from the key_share extension.
std::optional<std::array<std::uint8_t, 32>> x25519_share(SSL* ssl) {
  const unsigned char* ext = nullptr;
  std::size_t len = 0;
  // libssl gives access to the extension only while the ClientHello callback runs. Its data starts
  // with a two-byte list length, which is why the entries are read from offset 2.
  if (SSL_client_hello_get0_ext(ssl, 51, &ext, &len) != 1 || len < 2) return std::nullopt;
  std::size_t at = 2;
  while (at + 4 <= len) {
    const unsigned group = (unsigned{ext[at]} << 8) | ext[at + 1];
    const std::size_t key_len = (std::size_t{ext[at + 2]} << 8) | ext[at + 3];
    at += 4;
    // An entry that claims more bytes than remain ends the search before anything is read past the
    // extension.
    if (at + key_len > len) break;
    if (group == 0x001d && key_len == 32) {
      std::array<std::uint8_t, 32> key{};
      std::memcpy(key.data(), ext + at, 32);
      return key;
    }
    // Shares of other groups are stepped over, so the X25519 one is found wherever it stands in
    // the list.
    at += key_len;
  }
  return std::nullopt;
}

// Writes 32 bytes to shared, meaningful only when true is returned. The free functions accept
// null, so a failure at any step takes the same way out.
bool x25519(const std::array<std::uint8_t, 32>& private_key,
            const std::array<std::uint8_t, 32>& peer, std::uint8_t* shared) {
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32);
  EVP_PKEY* other = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32);
  EVP_PKEY_CTX* ctx = own ? EVP_PKEY_CTX_new(own, nullptr) : nullptr;
  std::size_t len = 32;
  const bool ok = ctx && other && EVP_PKEY_derive_init(ctx) == 1 &&
                  EVP_PKEY_derive_set_peer(ctx, other) == 1 &&
                  EVP_PKEY_derive(ctx, shared, &len) == 1 && len == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(other);
  EVP_PKEY_free(own);
  return ok;
}

// Expects 32 bytes of input key and writes 32 bytes. No mode is set, so libssl runs its default,
// extract followed by expand.
bool hkdf_sha256(const std::uint8_t* ikm, const std::uint8_t* salt, std::size_t salt_len,
                 std::uint8_t* out) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::size_t len = 32;
  const bool ok =
      ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
      EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt, static_cast<int>(salt_len)) == 1 &&
      EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm, 32) == 1 &&
      EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>("REALITY"), 7) == 1 &&
      EVP_PKEY_derive(ctx, out, &len) == 1 && len == 32;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// The sealed value is 32 bytes: 16 of ciphertext, then the 16-byte tag. The nonce has GCM's
// default length of 12 bytes, so no length is set.
bool aes256gcm_open(const std::uint8_t* key, const std::uint8_t* nonce, const Bytes& aad,
                    const std::uint8_t* sealed, std::uint8_t* plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx, plain, &len, sealed, 16) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                                const_cast<std::uint8_t*>(sealed + 16)) == 1;
  // The tag is compared only here. Before this step succeeds, plain already holds bytes, but they
  // are unverified.
  ok = ok && EVP_DecryptFinal_ex(ctx, plain + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Judges the ClientHello; the reason when the client is not ours.
std::string authenticate(SSL* ssl, Connection& c) {
  const auto hello = client_hello_message(c.recorded);
  // 71 is the end of a 32-byte session id: 4 bytes of message header, 2 of version, 32 of random,
  // 1 length byte and the id itself. The check makes the fixed offsets used below valid; type 1 is
  // a ClientHello.
  if (!hello || hello->size() < 71 || (*hello)[0] != 1) return "no complete ClientHello";
  const unsigned char* session_id = nullptr;
  const std::size_t session_id_len = SSL_client_hello_get0_session_id(ssl, &session_id);
  // Comparing the raw bytes with what libssl parsed proves that offset 39 really is the session
  // id, which is zeroed there further down.
  if (session_id_len != 32 || (*hello)[38] != 32 ||
      std::memcmp(hello->data() + 39, session_id, 32) != 0)
    return "no 32-byte session id";
  const auto share = x25519_share(ssl);
  if (!share) return "no X25519 key share";

  // The random follows the 4-byte header and 2-byte version. Its first 20 bytes salt the key and
  // the remaining 12, from random + 20, are the nonce.
  const std::uint8_t* random = hello->data() + 6;
  std::uint8_t shared[32];
  if (!x25519(g_options.private_key, *share, shared)) return "X25519 failed";
  if (!hkdf_sha256(shared, random, 20, c.auth_key.data())) return "HKDF failed";

  Bytes aad = *hello;
  // The client could not seal the id over itself, so it used zeros in its place; the same zeros
  // are needed here for the tag to match.
  std::memset(aad.data() + 39, 0, 32);
  std::uint8_t plain[16];
  if (!aes256gcm_open(c.auth_key.data(), random + 20, aad, session_id, plain))
    return "session id does not open";

  // Widening to 32 bits before shifting keeps a high first byte from becoming a sign. Bytes 65 00
  // 00 00 in hex give 1694498816 seconds.
  const long client_time =
      static_cast<long>((std::uint32_t{plain[4]} << 24) | (std::uint32_t{plain[5]} << 16) |
                        (std::uint32_t{plain[6]} << 8) | plain[7]);
  const long diff = client_time - static_cast<long>(std::time(nullptr));
  // The limit holds in both directions: with 120, a clock 120 s ahead or behind passes and 121 s
  // does not.
  if (diff > g_options.max_time_diff || -diff > g_options.max_time_diff)
    return "client time off by " + std::to_string(diff) + " s";
  const std::array<std::uint8_t, 3> version = {plain[0], plain[1], plain[2]};
  if (version < g_options.min_version || version > g_options.max_version)
    return "client version " + std::to_string(plain[0]) + "." + std::to_string(plain[1]) + "." +
           std::to_string(plain[2]) + " not accepted";
  // Ids are compared as full 8 bytes, after the zero padding of from_hex. With no --short-id
  // given, no client is known.
  bool known = false;
  for (const auto& id : g_options.short_ids)
    known = known || std::memcmp(id.data(), plain + 8, 8) == 0;
  if (!known) return "unknown short id " + hex(plain + 8, 8);
  // Set only after the last check, so every earlier return leaves it false. The callback and
  // handle() go by this flag; the returned text is only for the log.
  c.authenticated = true;
  log_line("authenticated: version " + std::to_string(plain[0]) + "." + std::to_string(plain[1]) +
           "." + std::to_string(plain[2]) + " short id " + hex(plain + 8, 8));
  return {};
}

// A fresh Ed25519 certificate whose signature field holds
// HMAC-SHA512(auth key, its public key).
bool use_temporary_certificate(SSL* ssl, const Connection& c) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* cert = X509_new();
  bool ok = key && cert;
  std::uint8_t public_key[32];
  std::size_t public_key_len = sizeof public_key;
  std::uint8_t mac[64];
  unsigned mac_len = 0;
  if (ok) {
    // The field counts from zero, so 2 stands for X.509 version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::time(nullptr)));
    // Valid from an hour ago to an hour ahead, which leaves room for clocks that differ.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("reality"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    // The ordinary signature comes first because it fills in the algorithm fields and the
    // signature's encoding. An Ed25519 signature and an HMAC-SHA512 are both 64 bytes, so the
    // replacement below keeps the certificate's shape.
    ok = X509_set_pubkey(cert, key) == 1 && X509_sign(cert, key, nullptr) > 0 &&
         EVP_PKEY_get_raw_public_key(key, public_key, &public_key_len) == 1 &&
         HMAC(EVP_sha512(), c.auth_key.data(), 32, public_key, public_key_len, mac, &mac_len);
  }
  if (ok) {
    // libssl hands out a pointer into the certificate itself, so writing through it changes the
    // certificate. Signing again afterwards would overwrite the HMAC.
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert);
    ok = ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(signature), mac,
                             static_cast<int>(mac_len)) == 1 &&
         SSL_use_certificate(ssl, cert) == 1 && SSL_use_PrivateKey(ssl, key) == 1;
  }
  // The SSL object holds its own references by now, so only the local ones are dropped.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

int client_hello_callback(SSL* ssl, int* alert, void*) {
  auto* c = static_cast<Connection*>(SSL_get_app_data(ssl));
  const std::string reason = authenticate(ssl, *c);
  // The verdict needs the recorded bytes, and so does the replay to the target, so recording stops
  // but the buffer stays.
  c->recording = false;
  if (!c->authenticated) {
    log_line("not authenticated: " + reason);
    // Pauses the handshake before anything is sent; the caller hands the
    // connection to the target.
    return SSL_CLIENT_HELLO_RETRY;
  }
  if (!use_temporary_certificate(ssl, *c)) {
    log_line("temporary certificate failed");
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

bool send_all(int fd, const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    // Meant for blocking sockets: there send() waits for room and may take only part of the data,
    // which the loop continues from.
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies both ways between two plain sockets until both sides ended.
void splice_plain(int a, int b) {
  bool open[2] = {true, true};
  std::uint8_t buf[16384];
  while (open[0] || open[1]) {
    // A direction that has ended asks for no more input, while the other one keeps flowing.
    pollfd fds[2] = {{a, static_cast<short>(open[0] ? POLLIN : 0), 0},
                     {b, static_cast<short>(open[1] ? POLLIN : 0), 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || fds[i].revents == 0) continue;
      const int from = i == 0 ? a : b;
      const int to = i == 0 ? b : a;
      const ssize_t n = recv(from, buf, sizeof buf, 0);
      if (n <= 0 || !send_all(to, buf, static_cast<std::size_t>(n))) {
        open[i] = false;
        // Passes the end of one side on as a half-close, so the receiver sees the end of input but
        // can still finish its answer.
        shutdown(to, SHUT_WR);
      }
    }
  }
}

// Serves an authenticated client: its data goes to `target` (a socket, or -1
// to echo it) and the target's back, until both ends are done.
void serve_tls(SSL* ssl, int client, int target) {
  // The loops below read until nothing is left, which works only if an empty socket returns at
  // once. The handshake is over by now; it ran on the blocking socket.
  set_nonblocking(client);
  if (target >= 0) set_nonblocking(target);
  Bytes to_client, to_target;
  // Without a target its side counts as done from the start; in the echo case the flag then
  // follows client_done on each round.
  bool client_done = false, target_done = target < 0, target_shut = false, client_shut = false;
  std::uint8_t buf[16384];
  for (;;) {
    bool client_wants_write = false;
    // Reading goes on until libssl wants more from the socket, because decrypted data it still
    // holds would not wake poll().
    while (!client_done) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        Bytes& sink = target >= 0 ? to_target : to_client;
        sink.insert(sink.end(), buf, buf + n);
        continue;
      }
      const int err = SSL_get_error(ssl, n);
      if (err == SSL_ERROR_WANT_WRITE) client_wants_write = true;
      // The client's close_notify and a broken connection both end the reading; what is already
      // buffered is still passed on.
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) client_done = true;
      break;
    }
    if (target >= 0) {
      while (!to_target.empty()) {
        const ssize_t n = send(target, to_target.data(), to_target.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        to_target.erase(to_target.begin(), to_target.begin() + n);
      }
      // The end of input is passed on only after the last buffered byte, or the target would miss
      // the tail.
      if (client_done && to_target.empty() && !target_shut) {
        shutdown(target, SHUT_WR);
        target_shut = true;
      }
      while (!target_done) {
        const ssize_t n = recv(target, buf, sizeof buf, 0);
        if (n > 0) {
          to_client.insert(to_client.end(), buf, buf + n);
          continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
          target_done = true;
        break;
      }
    } else {
      target_done = client_done;
    }
    while (!to_client.empty()) {
      const int n = SSL_write(ssl, to_client.data(), static_cast<int>(to_client.size()));
      if (n > 0) {
        // A partial write drops only what was taken. The rest moves to the front of the buffer,
        // and a later retry may come from a different address, which is why main sets the
        // moving-buffer and partial-write modes.
        to_client.erase(to_client.begin(), to_client.begin() + n);
        continue;
      }
      const int err = SSL_get_error(ssl, n);
      if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
        client_wants_write = true;
        break;
      }
      return;  // the client is gone
    }
    // close_notify goes out once there is nothing more to send, after the target's last data. The
    // client may still be sending, so reading continues until client_done.
    if (target_done && to_client.empty() && !client_shut) {
      SSL_shutdown(ssl);  // close_notify
      shutdown(client, SHUT_WR);
      client_shut = true;
    }
    if (client_shut && client_done && to_target.empty()) return;
    pollfd fds[2] = {
        {client,
         static_cast<short>((client_done ? 0 : POLLIN) | (client_wants_write ? POLLOUT : 0)), 0},
        {target, static_cast<short>((target_done ? 0 : POLLIN) | (to_target.empty() ? 0 : POLLOUT)),
         0}};
    // In the echo case only the first entry is polled, as the second has no socket. The one-second
    // limit repeats the round even when nothing was signalled.
    if (poll(fds, target >= 0 ? 2 : 1, 1000) < 0 && errno != EINTR) return;
  }
}

// Runs in a thread of its own and owns the client socket: whatever the outcome, it is closed at
// the end.
void handle(SSL_CTX* ctx, int client) {
  Connection c;
  c.fd = client;
  SSL* ssl = SSL_new(ctx);
  BIO* bio = BIO_new(recording_method());
  // The BIO and the SSL object both point at c on this stack. They are set before SSL_accept
  // because bio_read and the ClientHello callback look the connection up through them.
  BIO_set_data(bio, &c);
  // The SSL object takes over the BIO, so SSL_free releases it and there is no separate free.
  SSL_set_bio(ssl, bio, bio);
  SSL_set_app_data(ssl, &c);
  const int accepted = SSL_accept(ssl);
  if (accepted == 1) {
    int relay = -1;
    if (g_options.relay) {
      relay = connect_to(*g_options.relay);
      if (relay < 0) log_line("relay connect failed");
    }
    // A failed relay connection has to be caught here, since serve_tls takes -1 as the order to
    // echo.
    if (!g_options.relay || relay >= 0) serve_tls(ssl, client, relay);
    if (relay >= 0) close(relay);
  } else if (SSL_get_error(ssl, accepted) == SSL_ERROR_WANT_CLIENT_HELLO_CB && !c.authenticated) {
    // Nothing was sent to the client: the target answers it from here on.
    int target = g_options.target ? connect_to(*g_options.target) : -1;
    // The recorded bytes go out before the copying starts, so the target receives the client's
    // stream in its original order.
    if (target >= 0 && send_all(target, c.recorded.data(), c.recorded.size())) {
      log_line("forwarded " + std::to_string(c.recorded.size()) + " bytes to the target");
      splice_plain(client, target);
    } else {
      log_line("no target: closed");
    }
    if (target >= 0) close(target);
  } else {
    log_line("handshake failed");
    ERR_clear_error();
  }
  OPENSSL_cleanse(c.auth_key.data(), c.auth_key.size());
  // Done while c still exists, because the BIO released here points at it.
  SSL_free(ssl);
  close(client);
}

Options parse_options(int argc, char** argv) {
  Options o;
  bool have_key = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) die("missing value for " + arg);
    // Options come in pairs, and taking the value advances i a second time.
    const std::string value = argv[++i];
    if (arg == "--listen") {
      o.listen = host_port(value);
    } else if (arg == "--private-key") {
      // The length is checked as well because from_hex would pad a shorter key with zeros.
      if (value.size() != 64 || !from_hex(value, o.private_key.data(), 32)) die("bad private key");
      have_key = true;
    } else if (arg == "--short-id") {
      std::array<std::uint8_t, 8> id{};
      if (!from_hex(value, id.data(), 8)) die("bad short id " + value);
      o.short_ids.push_back(id);
    } else if (arg == "--target") {
      o.target = host_port(value);
    } else if (arg == "--relay") {
      o.relay = host_port(value);
    } else if (arg == "--min-client-version" || arg == "--max-client-version") {
      auto& version = arg == "--min-client-version" ? o.min_version : o.max_version;
      unsigned x = 0, y = 0, z = 0;
      // "1.8.24" becomes {1, 8, 24}. A number above 255 is refused here, as the cast to one byte
      // would silently wrap it.
      if (std::sscanf(value.c_str(), "%u.%u.%u", &x, &y, &z) != 3 || x > 255 || y > 255 || z > 255)
        die("bad client version " + value);
      version = {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                 static_cast<std::uint8_t>(z)};
    } else if (arg == "--max-time-diff") {
      o.max_time_diff = std::atol(value.c_str());
    } else {
      die("unknown option " + arg);
    }
  }
  if (o.listen.host.empty()) die("--listen is required");
  // A random key changes with each start, so clients have to take the public key from the line
  // printed at startup.
  if (!have_key && RAND_bytes(o.private_key.data(), 32) != 1) die("no random private key");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a connection the peer has closed then returns an error to that thread instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);
  g_options = parse_options(argc, argv);

  EVP_PKEY* key =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, g_options.private_key.data(), 32);
  std::uint8_t public_key[32];
  std::size_t public_key_len = sizeof public_key;
  if (!key || EVP_PKEY_get_raw_public_key(key, public_key, &public_key_len) != 1)
    die("bad X25519 private key");
  EVP_PKEY_free(key);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    die("no TLS 1.3 context");
  // With no session tickets, libssl sends no such messages after the handshake.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The context itself has no certificate: the callback installs one on each authenticated
  // connection before libssl goes on with the handshake.
  SSL_CTX_set_client_hello_cb(ctx, client_hello_callback, nullptr);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(g_options.listen.host.c_str(), g_options.listen.port.c_str(), &hints, &found) !=
      0)
    die("cannot resolve the listen address");
  const int listener = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  // Lets a restarted server bind the same port while old connections are still in TIME_WAIT.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listener < 0 || bind(listener, found->ai_addr, found->ai_addrlen) != 0 ||
      listen(listener, 64) != 0)
    die("cannot listen on " + g_options.listen.host + ":" + g_options.listen.port + ": " +
        std::strerror(errno));
  freeaddrinfo(found);

  log_line("public_key " + base64url(public_key, 32));
  // Printed after listen() succeeded, so whoever waits for this line can connect at once.
  log_line("listening " + g_options.listen.host + ":" + g_options.listen.port);
  for (;;) {
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // An interrupted call or a client that gave up before being accepted does not concern the
      // listener; other errors end the program.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      die("accept failed");
    }
    // Nobody joins the threads: each cleans up its own connection, and the context they share
    // lives as long as the process.
    std::thread(handle, ctx, client).detach();
  }
}
