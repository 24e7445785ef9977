// TLS origins for the upstream client's tests, each a real server run as a
// child of the test: nghttpd (HTTP/2 only), nginx (one port with HTTP/2 and
// HTTP/1.1, one with HTTP/1.1 only) and the scripted fault origin. They
// serve www/ of their own directory and use certificates issued at test
// time by a root that the test makes trusted (see each test's set-up).
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/loopback.hpp"
#include "test_support/peer_process.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::test::https {

// A root, a leaf issued by it for `names` (subjectAltName entries such as
// "DNS:localhost,IP:127.0.0.1") and a self-signed leaf for the same names.
// Files: root.pem, leaf.pem/leaf.key, self.pem/self.key.
inline void make_pki(const std::filesystem::path& dir, const std::string& names) {
  const std::string at = "cd " + dir.string() + " && ";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
  run_command(at + "openssl req -x509 " + ec +
              "-days 2 -subj /CN=Upstream-Test-Root -keyout root.key -out root.pem "
              "-addext basicConstraints=critical,CA:TRUE "
              "-addext keyUsage=critical,keyCertSign,cRLSign 2>&1");
  write_file(dir / "leaf.ext",
             "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
             "subjectAltName=" +
                 names + "\n");
  run_command(at + "openssl req -new " + ec +
              "-subj /CN=origin -keyout leaf.key -out leaf.csr 2>&1 && "
              "openssl x509 -req -in leaf.csr -CA root.pem -CAkey root.key -CAcreateserial "
              "-days 2 -extfile leaf.ext -out leaf.pem 2>&1");
  run_command(at + "openssl req -x509 " + ec + "-days 2 -subj /CN=origin -keyout self.key " +
              "-out self.pem -addext subjectAltName=" + names + " 2>&1");
}

// Random bytes served as www/<name>.
inline std::string add_file(const std::filesystem::path& dir, const std::string& name,
                            std::size_t size) {
  std::filesystem::create_directories(dir / "www");
  const auto bytes = random_bytes(size);
  std::string data(bytes.begin(), bytes.end());
  write_file(dir / "www" / name, data, 0644);
  return data;
}

// `prefix` runs the server elsewhere (another network namespace).
inline std::vector<std::string> with_prefix(std::vector<std::string> prefix,
                                            const std::vector<std::string>& argv) {
  prefix.insert(prefix.end(), argv.begin(), argv.end());
  return prefix;
}

// nghttpd on `address`:`port` with the leaf (or `cert` of the PKI); POST
// bodies are echoed.
inline std::unique_ptr<PeerProcess> start_nghttpd(const std::filesystem::path& dir,
                                                  const std::string& address, std::uint16_t port,
                                                  std::vector<std::string> prefix = {},
                                                  const std::string& cert = "leaf") {
  const std::string listening =
      fmt::format("{} ss -Hltn 'sport = :{}'", fmt::join(prefix, " "), port);
  auto peer = std::make_unique<PeerProcess>(
      with_prefix(std::move(prefix),
                  {"/usr/sbin/nghttpd", "--echo-upload", "-d", (dir / "www").string(), "-a",
                   address, std::to_string(port), (dir / (cert + ".key")).string(),
                   (dir / (cert + ".pem")).string()}),
      dir / ("nghttpd-" + std::to_string(port) + ".log"));
  // nghttpd says nothing once it listens: wait for the port instead.
  const bool up = peer->wait_until([&] { return !run_command(listening).empty(); });
  if (!up) throw std::runtime_error("nghttpd did not start: " + peer->log());
  return peer;
}

// nginx on `address`: `h2_port` offers "h2" and "http/1.1", `h1_port`
// only "http/1.1". The access log (access.log) has one line per request:
// "<connection serial> <protocol> <uri> <status> <client address>".
inline std::unique_ptr<PeerProcess> start_nginx(const std::filesystem::path& dir,
                                                const std::string& address, std::uint16_t h2_port,
                                                std::uint16_t h1_port,
                                                std::vector<std::string> prefix = {}) {
  const std::string config = fmt::format(
      R"(user root;
worker_processes 1;
pid {0}/nginx.pid;
error_log stderr info;
events {{ worker_connections 64; }}
http {{
  client_body_temp_path {0}/b; proxy_temp_path {0}/p; fastcgi_temp_path {0}/f;
  uwsgi_temp_path {0}/u; scgi_temp_path {0}/s;
  log_format conn '$connection $server_protocol $request_uri $status $remote_addr';
  access_log {0}/access.log conn;
  ssl_certificate {0}/leaf.pem; ssl_certificate_key {0}/leaf.key;
  default_type application/octet-stream;
  server {{ listen {1}:{2} ssl http2; root {0}/www; }}
  server {{ listen {1}:{3} ssl; root {0}/www; }}
}}
)",
      dir.string(), address, h2_port, h1_port);
  write_file(dir / "nginx.conf", config);
  write_file(dir / "access.log", "");
  auto peer = std::make_unique<PeerProcess>(
      with_prefix(std::move(prefix),
                  {"/usr/sbin/nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                   "stderr", "-g", "daemon off;"}),
      dir / "nginx.log");
  if (!peer->wait_log("start worker process"))
    throw std::runtime_error("nginx did not start: " + peer->log());
  return peer;
}

// The scripted origin (h2_fault_origin.py) on 127.0.0.1:`port`, offering
// `alpn`, with `cert` of the PKI.
inline std::unique_ptr<PeerProcess> start_fault_origin(const std::filesystem::path& dir,
                                                       std::uint16_t port, const std::string& alpn,
                                                       const std::string& cert = "leaf") {
  auto peer = std::make_unique<PeerProcess>(
      std::vector<std::string>{"/usr/bin/python3", "-u", TARNIX_H2_FAULT_ORIGIN,
                               std::to_string(port), (dir / (cert + ".pem")).string(),
                               (dir / (cert + ".key")).string(), alpn},
      dir / ("fault-" + std::to_string(port) + ".log"));
  if (!peer->wait_log("ready")) throw std::runtime_error("fault origin: " + peer->log());
  return peer;
}

}  // namespace tarnix::test::https
