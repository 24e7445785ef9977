// The HTTP test: small GETs to the origin's HTTP side, straight, through a
// SOCKS5 tunnel (origin-form requests inside it) or through an HTTP proxy
// (absolute URIs, the proxy forwards each request).

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include "client_tests.hpp"

namespace tarnix::bench {
namespace {


// A connection with what it read beyond the last response.
class HttpConn {
 public:
  explicit HttpConn(Conn conn) : conn_(std::move(conn)) {}

  // Sends the request and reads its response: the body's length, and whether
  // the server ends the connection after it.
  std::expected<bool, std::string> exchange(const std::string& request, std::size_t size) {
    auto sent = conn_.write_all(
        std::span(reinterpret_cast<const unsigned char*>(request.data()), request.size()));
    if (!sent) return std::unexpected(sent.error());
    std::size_t end = 0;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (auto more = fill(); !more) return std::unexpected("response head: " + more.error());
    }
    const std::string_view head(buffer_.data(), end + 2);
    if (!head.starts_with("HTTP/1.1 200 ") && !head.starts_with("HTTP/1.0 200 "))
      return std::unexpected(fmt::format("answer {:?}", head.substr(0, head.find('\r'))));
    const auto length = field(head, "content-length");
    std::size_t body = 0;
    if (!length ||
        std::from_chars(length->data(), length->data() + length->size(), body).ec != std::errc{})
      return std::unexpected(std::string("answer without a length"));
    if (body != size) return std::unexpected(fmt::format("body of {} bytes, want {}", body, size));
    const auto connection = field(head, "connection");
    const bool closes = connection && strncasecmp(connection->data(), "close", 5) == 0;
    buffer_.erase(0, end + 4);
    while (buffer_.size() < body) {
      if (auto more = fill(); !more) return std::unexpected("response body: " + more.error());
    }
    buffer_.erase(0, body);
    return closes;
  }

 private:
  std::expected<void, std::string> fill() {
    unsigned char chunk[16384];
    auto n = conn_.read_some(chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(std::string("connection closed"));
    buffer_.append(reinterpret_cast<const char*>(chunk), *n);
    return {};
  }

  // The value of the first field named `name` (lower case) in `head`.
  static std::optional<std::string_view> field(std::string_view head, std::string_view name) {
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
         at = head.find("\r\n", at + 2)) {
      const auto line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      if (line.size() > name.size() && line[name.size()] == ':' &&
          strncasecmp(line.data(), name.data(), name.size()) == 0) {
        auto value = line.substr(name.size() + 1);
        while (!value.empty() && value.front() == ' ')
          value.remove_prefix(1);
        return value;
      }
    }
    return std::nullopt;
  }

  Conn conn_;
  std::string buffer_;
};

// One connection's worth of requests, counted in `done` as they are
// answered; a server that ends the connection early gets a new one for the
// rest. The first failure ends the cycle.
std::expected<void, std::string> http_cycle(const Route& route, const HttpLoad& load,
                                            std::uint64_t& done) {
  const std::string target = route.http_proxy ? "http://" + load.authority : "";
  done = 0;
  while (done < load.per_connection) {
    auto conn = Conn::open(route, true);
    if (!conn) return std::unexpected(conn.error());
    HttpConn http(std::move(*conn));
    for (bool closes = false; !closes && done < load.per_connection;) {
      const bool last = done + 1 == load.per_connection;
      const std::string request =
          fmt::format("GET {}/{} HTTP/1.1\r\nHost: {}\r\n{}\r\n", target, load.size, load.authority,
                      load.close && last ? "Connection: close\r\n" : "");
      auto got = http.exchange(request, load.size);
      if (!got) return std::unexpected(fmt::format("request {}: {}", done + 1, got.error()));
      closes = *got;
      ++done;
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> run_http(const Route& route, const HttpLoad& load) {
  auto totals = run_closed_loop(load.clients, load.seconds, [&](unsigned, std::uint64_t) {
    std::uint64_t answered = 0;
    auto result = http_cycle(route, load, answered);
    return CycleResult{answered, result ? std::nullopt : std::optional(result.error())};
  });
  const std::uint64_t n = totals.completed;
  const std::uint64_t f = totals.failed;
  const std::string& first_error = totals.first_error;
  auto json = fmt::format(
      R"({{"test":"http","clients":{},"seconds":{},"per_connection":{},"close":{},"size":{},)"
      R"("requests":{},"per_second":{:.1f},"failures":{}}})",
      load.clients, load.seconds, load.per_connection, load.close, load.size, n,
      static_cast<double>(n) / load.seconds, f);
  if (n == 0) return std::unexpected(fmt::format("no request completed (first: {})", first_error));
  if (f > 0) fmt::print(stderr, "http: {} failed requests, first: {}\n", f, first_error);
  print_result(json);
  return {};
}

}  // namespace tarnix::bench
