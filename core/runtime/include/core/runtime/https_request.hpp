// The HTTPS client of the service's backend reports: one POST per client,
// over TLS (OpenSSL through asio::ssl) with the server's chain verified
// against the system's trust store (and the roots of the settings file
// "backend_roots", for a backend with a private CA) and its certificate checked for the host
// name of the URL. Only https URLs are sent; anything else is refused before
// a connection is made, so a backend address from the environment cannot
// make the service send a report in clear text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace tarnix::core {

struct HttpsOptions {
  // Bounds the whole exchange, from name resolution to the end of the body.
  base::Clock::duration timeout = std::chrono::seconds(3);
  // Trusted in addition to the system's roots. Only tests set it.
  std::vector<std::filesystem::path> extra_ca_files;
  // The interface the connection is pinned to, asked when a request starts;
  // unset or nothing: not pinned.
  std::function<std::optional<std::uint64_t>()> out_interface;
};

// The parts of an https URL a request needs.
struct HttpsUrl {
  std::string host;    // a name, an IPv4 address, or an IPv6 address without brackets
  std::uint16_t port;  // 443 unless given
  std::string target;  // path and query, starting with "/"
  std::string host_header;
};
// Fails with the text the client reports after "network,e:".
std::expected<HttpsUrl, std::string> parse_https_url(std::string_view url);

struct HttpsStatus {
  unsigned code;
  std::string reason;
};

class HttpsRequest {
 public:
  // Fails (with OpenSSL's text) when the TLS context or the trust store
  // cannot be set up.
  static std::expected<HttpsRequest, std::string> create(base::Clock& clock,
                                                         const HttpsOptions& options);
  HttpsRequest(HttpsRequest&&) noexcept;
  HttpsRequest& operator=(HttpsRequest&&) noexcept;
  ~HttpsRequest();

  // Sends the body unchanged as a POST and waits for the answer's status
  // line and headers. The time-out starts here. A failure's text names the
  // step that failed.
  boost::asio::awaitable<std::expected<HttpsStatus, std::string>> post(std::string url,
                                                                       std::string body);
  // The answer's body, within what is left of the time-out. Only after a
  // successful post().
  boost::asio::awaitable<std::expected<std::string, std::string>> read_body();

 private:
  struct State;
  explicit HttpsRequest(std::unique_ptr<State> state);
  static boost::asio::awaitable<std::expected<HttpsStatus, std::string>> exchange(State& s,
                                                                                  HttpsUrl url,
                                                                                  std::string body);
  static boost::asio::awaitable<std::expected<std::string, std::string>> read_rest(State& s);
  std::unique_ptr<State> state_;
};

}  // namespace tarnix::core
