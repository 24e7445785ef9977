// libssl's own client in the benchmark, for comparison: SSL_connect and
// SSL_read on blocking sockets, one SSL_CTX for every connection, the same
// root, host check, TLS 1.3 only and no resumption (no session is reused).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_client.hpp"

namespace tarnix::bench {
namespace {

// Lets a unique_ptr release the context, so the early error returns below need no cleanup code.
struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Takes the oldest entry of this thread's OpenSSL error queue, then drops the rest, so a later
// failure cannot report a stale cause. With an empty queue the text describes error code 0.
std::string ssl_error(const char* what) {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  return std::string(what) + ": " + text;
}

std::expected<CtxPtr, std::string> make_ctx(const ServerTarget& target) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return std::unexpected(ssl_error("SSL_CTX_new"));
  // Only the floor is set: anything older than TLS 1.3 makes the handshake fail instead of being
  // negotiated.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  // In a client, a failed certificate check aborts SSL_connect only with this mode set; the
  // default would carry on.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx.get(), target.root_pem.c_str(), nullptr) != 1)
    return std::unexpected(ssl_error("load root"));
  return ctx;
}

// A closing socket descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Members are destroyed in reverse order, so the SSL is freed while its descriptor is still open.
struct Connection {
  std::unique_ptr<Fd> fd;
  SslPtr ssl;
};

std::expected<Connection, std::string> connect(const ServerTarget& target, SSL_CTX* ctx) {
  auto fd = std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM, 0));
  if (fd->get() < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(target.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The leading :: is needed, because a plain connect would name this function.
  if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(std::string("connect: ") + std::strerror(errno));
  // Without Nagle's delay small handshake records leave at once; the other client sets the same
  // option, which keeps the two comparable.
  const int one = 1;
  ::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) return std::unexpected(ssl_error("SSL_new"));
  // This only tells the server which name is wanted (SNI); the next call is what ties the
  // certificate check to that name.
  SSL_set_tlsext_host_name(ssl.get(), target.host.c_str());
  SSL_set1_host(ssl.get(), target.host.c_str());
  // SSL_set_fd does not hand over the descriptor: SSL_free leaves it open and Fd closes it.
  SSL_set_fd(ssl.get(), fd->get());
  if (SSL_connect(ssl.get()) != 1) return std::unexpected(ssl_error("SSL_connect"));
  return Connection{std::move(fd), std::move(ssl)};
}

}  // namespace

SampleResult libssl_handshakes(const ServerTarget& target, double seconds) {
  auto ctx = make_ctx(target);
  if (!ctx) return std::unexpected(ctx.error());
  Sample sample;
  RunClock clock;
  // The clock is read only between handshakes, so the last one may run past `seconds`; the wall
  // time is therefore measured after the loop.
  while (clock.wall() < seconds) {
    auto conn = connect(target, ctx->get());
    if (!conn) return std::unexpected(conn.error());
    // Sends close_notify without waiting for the peer's; the descriptor closes when `conn` leaves
    // scope.
    SSL_shutdown(conn->ssl.get());
    ::shutdown(conn->fd->get(), SHUT_WR);
    ++sample.count;
  }
  sample.wall_seconds = clock.wall();
  sample.cpu_seconds = clock.cpu();
  return sample;
}

SampleResult libssl_downloads(const ServerTarget& target, const DownloadTarget& download) {
  auto ctx = make_ctx(target);
  if (!ctx) return std::unexpected(ctx.error());
  const std::string request = http_get(download.path);
  std::vector<unsigned char> buf(kReadBuffer);
  Sample sample;
  RunClock clock;
  for (int i = 0; i < download.count; ++i) {
    auto conn = connect(target, ctx->get());
    if (!conn) return std::unexpected(conn.error());
    SSL* ssl = conn->ssl.get();
    // On a blocking socket in the default mode, a positive result means the whole request was
    // written.
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0)
      return std::unexpected(ssl_error("request"));
    std::uint64_t received = 0;
    for (;;) {
      const int got = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (got > 0) {
        received += static_cast<std::uint64_t>(got);
        continue;
      }
      const int error = SSL_get_error(ssl, got);
      // A close_notify ends the loop at any length, any other error only once `size` bytes are in.
      if (error == SSL_ERROR_ZERO_RETURN || received >= download.size) break;
      return std::unexpected(ssl_error("SSL_read"));
    }
    // A tolerated read error may still be queued, and SSL_get_error on the next connection would
    // look at it.
    ERR_clear_error();
    if (received < download.size) return std::unexpected("short download");
    sample.bytes += received;
    ++sample.count;
  }
  sample.wall_seconds = clock.wall();
  sample.cpu_seconds = clock.cpu();
  return sample;
}

}  // namespace tarnix::bench
