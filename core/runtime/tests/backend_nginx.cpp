/*
 * Runs a real nginx as the HTTPS backend of a test. The constructor makes a CA and two server
 * certificates in a temporary directory, writes the configuration and waits until nginx is up.
 * Answers are files under www/ that set_answer writes, and requests come back by parsing the
 * access log that both TLS servers share. Between tests, reset clears both without a restart. The
 * openssl command and /usr/sbin/nginx must be installed.
 */
#include "backend_nginx.hpp"

#include <fmt/format.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "test_support/ports.hpp"

namespace tarnix::core::test {

namespace fs = std::filesystem;
using tarnix::test::run_command;
using tarnix::test::write_file;

namespace {

// The CA comes first because it signs both server certificates.
void make_certificates(const fs::path& d) {
  const std::string dir = d.string();
  run_command(fmt::format(
      "cd '{}' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-keyout ca.key -out ca.pem -days 30 -subj '/CN=Test CA' "
      "-addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign' "
      "2>/dev/null",
      dir));
  // Both come from the same CA and differ in their names, so a client that trusts ca.pem can
  // refuse the second one for its name alone.
  const std::pair<std::string_view, std::string_view> servers[] = {
      {"server", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"},
      {"wrong", "subjectAltName=DNS:wrong.test"},
  };
  for (const auto& [name, san] : servers) {
    // The names go into an extension file because openssl x509 -req takes the extensions from
    // there.
    write_file(d / fmt::format("{}.ext", name),
               fmt::format("{}\nextendedKeyUsage=serverAuth\n", san));
    run_command(fmt::format(
        "cd '{0}' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-keyout {1}.key -out {1}.csr -subj '/CN={1}' 2>/dev/null && "
        "openssl x509 -req -in {1}.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out {1}.pem "
        "-days 30 -extfile {1}.ext 2>/dev/null",
        dir, name));
  }
}

}  // namespace

BackendNginx::BackendNginx() {
  const fs::path& d = dir_.path();
  // nginx loads the certificates while starting, so they have to exist by then.
  make_certificates(d);
  fs::create_directories(d / "www");
  port_ = tarnix::test::free_loopback_port();
  wrong_name_port_ = tarnix::test::free_loopback_port();
  answer_port_ = tarnix::test::free_loopback_port();
  // The TLS server hands each request to a plain server that answers from
  // the files under www/. Passing the request on makes nginx read the body,
  // which is what puts it into $request_body; as a GET it is answered by the
  // static handler, which refuses POST.
  const std::string config = fmt::format(
      R"(user root;
worker_processes 1;
pid {0}/nginx.pid;
error_log stderr info;
events {{ worker_connections 64; }}
http {{
  client_body_temp_path {0}/b; proxy_temp_path {0}/p; fastcgi_temp_path {0}/f;
  uwsgi_temp_path {0}/u; scgi_temp_path {0}/s;
  log_format withbody '$uri $status "$request_body"';
  access_log off;
  server {{
    listen 127.0.0.1:{1} ssl;
    ssl_certificate {0}/server.pem; ssl_certificate_key {0}/server.key;
    access_log {0}/access.log withbody;
    location / {{ proxy_pass http://127.0.0.1:{3}; proxy_method GET; }}
  }}
  server {{
    listen 127.0.0.1:{2} ssl;
    ssl_certificate {0}/wrong.pem; ssl_certificate_key {0}/wrong.key;
    access_log {0}/access.log withbody;
    location / {{ proxy_pass http://127.0.0.1:{3}; proxy_method GET; }}
  }}
  server {{
    listen 127.0.0.1:{3};
    root {0}/www;
    default_type text/plain;
  }}
}}
)",
      d.string(), port_, wrong_name_port_, answer_port_);
  write_file(d / "nginx.conf", config);
  // Created empty so that requests() can read the log before the first request.
  write_file(d / "access.log", "");
  // "daemon off;" keeps nginx the direct child that PeerProcess manages. Its messages go to stderr
  // at level info, since the start line awaited below is a notice and a stricter level would hide
  // it.
  nginx_ = std::make_unique<tarnix::test::PeerProcess>(
      std::vector<std::string>{"/usr/sbin/nginx", "-p", d.string(), "-c",
                               (d / "nginx.conf").string(), "-e", "stderr", "-g", "daemon off;"},
      d / "nginx.log");
  if (!nginx_->wait_log("start worker process")) {
    throw std::runtime_error("nginx did not start: " + nginx_->log());
  }
}

void BackendNginx::set_answer(std::string_view path, std::string_view body) {
  // relative_path drops the leading slash: "/api/x" becomes www/api/x. Appending an absolute path
  // would replace the temporary directory instead.
  const fs::path file = dir_.path() / "www" / fs::path(path).relative_path();
  fs::create_directories(file.parent_path());
  write_file(file, body, 0644);
}

void BackendNginx::reset() {
  fs::remove_all(dir_.path() / "www");
  fs::create_directories(dir_.path() / "www");
  // nginx appends to the log it holds open, so emptying it in place is enough.
  fs::resize_file(dir_.path() / "access.log", 0);
}

// Polls up to 1000 times, 10 ms apart, so for about ten seconds. After that it returns what is
// there without an error, so callers have to check the size. With a count of 0 the first reading
// is returned.
std::vector<BackendNginx::Request> BackendNginx::requests(std::size_t count) const {
  std::vector<Request> out;
  for (int i = 0; i < 1000; ++i) {
    // The whole log is read again in each round; without clearing, earlier requests would be
    // counted twice.
    out.clear();
    std::istringstream lines(tarnix::test::read_file(dir_.path() / "access.log"));
    std::string line;
    while (std::getline(lines, line)) {
      Request r;
      // For the line /p 200 "abc" of 12 characters, first is 2 and second is 6. The status is then
      // the 3 characters from 3, and the body the 12 - 6 - 3 = 3 characters from 8, without the
      // quotes.
      const auto first = line.find(' ');
      const auto second = line.find(' ', first + 1);
      r.uri = line.substr(0, first);
      r.status = std::stoi(line.substr(first + 1, second - first - 1));
      // '$request_body' in quotes; base64 and JSON bodies need no unescaping
      // here, nginx only escapes quotes, backslashes and control bytes.
      r.body = line.substr(second + 2, line.size() - second - 3);
      out.push_back(std::move(r));
    }
    if (out.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out;
}

}  // namespace tarnix::core::test
