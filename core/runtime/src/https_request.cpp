/*
 * Sends one HTTPS POST and reads its answer in two steps, so that the caller can judge the status
 * before fetching the body. create() prepares the TLS context and its trusted roots, post()
 * resolves, connects, shakes hands, writes and reads the header, and read_body() fetches the rest.
 * The steps share one State, which carries the stream, the read buffer, the parser and a single
 * deadline. Failures come back as texts that begin with the failed step, while a cancellation
 * passes through as an exception for with_timeout.
 */
#include "core/runtime/https_request.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <exception>
#include <optional>

#include "base/ascii.hpp"
#include "platform/service_settings.hpp"

namespace tarnix::core {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTimedOut = "operation timed out";

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// A failed step of the exchange. A cancelled one (the time-out, or the task
// being aborted) goes on as the exception it is, so that with_timeout can tell
// a time-out from a failure.
std::string step_failure(std::string_view step, const std::exception_ptr& e) {
  // Rethrowing recovers the exception's type. Anything other than a system_error leaves this
  // function unchanged.
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (err.code() == asio::error::operation_aborted) throw;
    return std::string(step) + ": " + err.code().message();
  }
}

}  // namespace

std::expected<HttpsUrl, std::string> parse_https_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected("relative URL without a base");
  if (!base::ascii_istarts_with(url, "https://")) {
    return std::unexpected("URL scheme is not allowed: only https is sent");
  }
  std::string_view rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  // Credentials in the URL would be sent nowhere: refuse rather than drop them.
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected("invalid URL: credentials are not supported");
  }

  HttpsUrl out{.port = 443};
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos)
      return std::unexpected("invalid URL: invalid IPv6 address");
    // The host is kept without brackets, the form the resolver and the certificate check take; the
    // header gets them back below.
    out.host = std::string(authority.substr(1, close - 1));
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::unexpected("invalid URL: invalid port number");
      port_text = after.substr(1);
    }
    boost::system::error_code ec;
    (void)asio::ip::make_address_v6(out.host, ec);
    if (ec) return std::unexpected("invalid URL: invalid IPv6 address");
  } else {
    // An IPv6 address without brackets is cut at its first colon and refused: "::1" leaves an
    // empty host, "fe80::1" leaves the port text ":1".
    const auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (out.host.empty()) return std::unexpected("invalid URL: empty host");
  if (!port_text.empty()) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The whole text must be digits: "443x" stops early and is refused, as are 0 and 65536.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535) {
      return std::unexpected("invalid URL: invalid port number");
    }
    out.port = static_cast<std::uint16_t>(port);
  }

  // The fragment never goes on the wire.
  tail = tail.substr(0, tail.find('#'));
  // A request target must start with a slash: an empty tail becomes "/", and "?x=1" becomes
  // "/?x=1".
  out.target = tail.starts_with('/') ? std::string(tail) : "/" + std::string(tail);

  // Only an IPv6 literal can still hold a colon here. "::1" with port 8443 gives "[::1]:8443"; the
  // default port is left out.
  const bool bracketed = out.host.find(':') != std::string::npos;
  out.host_header = bracketed ? "[" + out.host + "]" : out.host;
  if (out.port != 443) out.host_header += ":" + std::to_string(out.port);
  return out;
}

// Held through a pointer, so the references the coroutines take stay valid when the HttpsRequest
// is moved. It must outlive a running post or read_body.
struct HttpsRequest::State {
  base::Clock* clock = nullptr;
  std::function<std::optional<std::uint64_t>()> out_interface;
  base::Clock::duration timeout{};
  base::Clock::time_point deadline{};
  ssl::context context{ssl::context::tls_client};
  std::optional<ssl::stream<tcp::socket>> stream;
  // Reading the header may also take in the first bytes of the body. They stay here, so read_rest
  // must go on with this same buffer.
  boost::beast::flat_buffer buffer;
  std::optional<http::response_parser<http::string_body>> parser;
};

// These members are defined here because deleting a State needs its complete type.
HttpsRequest::HttpsRequest(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpsRequest::HttpsRequest(HttpsRequest&&) noexcept = default;
HttpsRequest& HttpsRequest::operator=(HttpsRequest&&) noexcept = default;
HttpsRequest::~HttpsRequest() = default;

std::expected<HttpsRequest, std::string> HttpsRequest::create(base::Clock& clock,
                                                              const HttpsOptions& options) {
  std::unique_ptr<State> state;
  // The TLS context's constructor throws on failure; the caller gets an error text instead.
  try {
    state = std::make_unique<State>();
  } catch (const boost::system::system_error& e) {
    return std::unexpected(e.code().message());
  }
  state->clock = &clock;
  state->timeout = options.timeout;
  state->out_interface = options.out_interface;
  // Each step runs only while ec is clear, so the first error is the one reported.
  boost::system::error_code ec;
  state->context.set_verify_mode(ssl::verify_peer, ec);
  if (!ec) state->context.set_default_verify_paths(ec);
  for (const auto& file : options.extra_ca_files) {
    if (ec) break;
    state->context.load_verify_file(file.string(), ec);
  }
  if (ec) return std::unexpected(ec.message());
  // Roots of a backend with a private CA (such as a local trial's), from the
  // settings file "backend_roots"; the system's roots stay trusted.
  X509_STORE* store = SSL_CTX_get_cert_store(state->context.native_handle());
  for (const auto& der : platform::service_root_certs("backend_roots")) {
    // d2i_X509 advances the pointer it is given, hence the copy. An entry that does not parse is
    // skipped and the others still load.
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) continue;
    X509_STORE_add_cert(store, cert);
    // The store holds its own reference, so ours is released whether or not the add succeeded.
    X509_free(cert);
  }
  return HttpsRequest(std::move(state));
}

asio::awaitable<std::expected<HttpsStatus, std::string>> HttpsRequest::post(std::string url,
                                                                            std::string body) {
  auto parsed = parse_https_url(url);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  State& s = *state_;
  // The deadline covers the whole exchange, not each call: with a 10 s timeout, a post that took 4
  // s leaves read_body 6 s.
  s.deadline = s.clock->now() + s.timeout;
  auto head = co_await base::with_timeout(*s.clock, s.timeout,
                                          exchange(s, std::move(*parsed), std::move(body)));
  // An empty outer result means the time ran out; the inner one holds the exchange's status or
  // error text.
  if (!head) co_return std::unexpected(std::string(kTimedOut));
  co_return std::move(*head);
}

asio::awaitable<std::expected<std::string, std::string>> HttpsRequest::read_rest(State& s) {
  try {
    co_await http::async_read(*s.stream, s.buffer, *s.parser, asio::use_awaitable);
  } catch (...) {
    co_return std::unexpected(step_failure("read body", std::current_exception()));
  }
  // Moves the body out of the parser, so it can be had only once per post.
  co_return std::move(s.parser->get().body());
}

asio::awaitable<std::expected<std::string, std::string>> HttpsRequest::read_body() {
  State& s = *state_;
  // The parser exists only after a request was written, so a call without a post is refused here.
  if (!s.parser || !s.stream) co_return std::unexpected("no answer to read");
  const auto left = s.deadline - s.clock->now();
  if (left <= base::Clock::duration::zero()) co_return std::unexpected(std::string(kTimedOut));
  auto body = co_await base::with_timeout(*s.clock, left, read_rest(s));
  if (!body) co_return std::unexpected(std::string(kTimedOut));
  co_return std::move(*body);
}

namespace {

// Chain and host name are checked by OpenSSL's own verification, so a refused
// certificate names its reason ("hostname mismatch", "unable to get local
// issuer certificate") in the handshake's error text.
std::expected<void, std::string> expect_host(ssl::stream<tcp::socket>& stream,
                                             const std::string& host) {
  // SSL parameters must be set before the handshake, which checks the certificate against them.
  SSL* ssl = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (is_ip_literal(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return std::unexpected("invalid IP address");
    }
    return {};
  }
  // Server Name Indication carries names only, never an address literal.
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return std::unexpected("invalid host name");
  // A wildcard must be a whole label: "*.example.com" can match, "w*.example.com" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, host.c_str()) != 1) return std::unexpected("invalid host name");
  return {};
}

// Tries the addresses in turn, each on a fresh socket pinned to the interface
// `luid` names (its index) when one is given, so that the request leaves by
// that interface whatever the routes say (a TUN adapter's capture routes
// included). Throws the last attempt's error.
asio::awaitable<void> connect_pinned(tcp::socket& socket,
                                     const tcp::resolver::results_type& endpoints,
                                     std::optional<std::uint64_t> luid) {
  // Stands as the error when the endpoint list is empty.
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    boost::system::error_code ec;
    // Opening a socket that is already open fails, so the previous attempt's is closed first. An
    // error of the close is overwritten by open().
    socket.close(ec);
    socket.open(entry.endpoint().protocol(), ec);
    // A loopback backend never enters the adapter; pinned to the physical
    // interface its packets would leave on the wire with a loopback address.
    if (!ec && luid && !entry.endpoint().address().is_loopback()) {
      const int index = static_cast<int>(*luid);
      if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_BINDTOIFINDEX, &index,
                       sizeof index) != 0)
        ec = boost::system::error_code(errno, boost::system::system_category());
    }
    if (!ec) {
      auto [connect_ec] =
          co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
      if (!connect_ec) co_return;
      ec = connect_ec;
    }
    // A cancellation must end the loop; trying the next address would carry on past the time-out.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    last = ec;
  }
  throw boost::system::system_error(last);
}

}  // namespace

asio::awaitable<std::expected<HttpsStatus, std::string>> HttpsRequest::exchange(State& s,
                                                                                HttpsUrl url,
                                                                                std::string body) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  tcp::resolver::results_type endpoints;
  try {
    endpoints =
        co_await resolver.async_resolve(url.host, std::to_string(url.port), asio::use_awaitable);
  } catch (...) {
    co_return std::unexpected(step_failure("dns error", std::current_exception()));
  }

  // Replaces any earlier stream, as a TLS session cannot be started again on a used one.
  s.stream.emplace(ex, s.context);
  // Asked at connect time, so the interface in use now counts rather than the one at create().
  const std::optional<std::uint64_t> pin = s.out_interface ? s.out_interface() : std::nullopt;
  try {
    co_await connect_pinned(s.stream->next_layer(), endpoints, pin);
  } catch (...) {
    co_return std::unexpected(step_failure("connect", std::current_exception()));
  }

  if (auto host = expect_host(*s.stream, url.host); !host) {
    co_return std::unexpected("tls setup: " + host.error());
  }
  try {
    co_await s.stream->async_handshake(ssl::stream_base::client, asio::use_awaitable);
  } catch (...) {
    auto text = step_failure("tls handshake", std::current_exception());
    const long verify = SSL_get_verify_result(s.stream->native_handle());
    // Added only when the certificate check failed; for other handshake errors the result is
    // X509_V_OK.
    if (verify != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verify);
    co_return std::unexpected(std::move(text));
  }

  // Host and Content-Length only: the request carries no header of its own.
  http::request<http::string_body> request{http::verb::post, url.target, 11};
  request.set(http::field::host, url.host_header);
  request.body() = std::move(body);
  // Derives Content-Length from the body, so it must follow the assignment above.
  request.prepare_payload();
  try {
    co_await http::async_write(*s.stream, request, asio::use_awaitable);
  } catch (...) {
    co_return std::unexpected(step_failure("send request", std::current_exception()));
  }

  // A parser serves one message, so each exchange starts a new one. No body limit is set, so
  // Beast's default for responses applies and a larger answer fails.
  s.parser.emplace();
  try {
    co_await http::async_read_header(*s.stream, s.buffer, *s.parser, asio::use_awaitable);
  } catch (...) {
    co_return std::unexpected(step_failure("read answer", std::current_exception()));
  }
  const auto& head = s.parser->get();
  // HTTP/1.1 allows an empty reason; the standard phrase then fills in, so a bare 404 reads "Not
  // Found".
  std::string reason(head.reason());
  if (reason.empty()) reason = std::string(http::obsolete_reason(head.result()));
  co_return HttpsStatus{head.result_int(), std::move(reason)};
}

}  // namespace tarnix::core
