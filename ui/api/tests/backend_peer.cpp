/*
 * Starts a Python backend as a child process and steers it for the tests. The constructor launches
 * it with generated certificates and learns two ports from its ready file: the client under test
 * talks HTTPS to one, while control, answer and requests send plain HTTP to the other. The
 * certificates are made once per process and shared by all peers. trustTestCa has to run before a
 * peer's CA-signed certificate can be accepted.
 */
#include "backend_peer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <fstream>
#include <stdexcept>

#include "test_support/ports.hpp"
#include "ui/api/backend_roots.hpp"

namespace tarnix::ui::test {

namespace {

// Keeps the temporary directory together with the record of what lies in it, so the files exist as
// long as the paths to them.
struct CertsDir {
  tarnix::test::TempDir dir{"tnx-backend-certs"};
  BackendCerts certs;
};

// Reads until the other side closes, so it suits only connections that end after one answer. A
// read error ends it in the same way and yields what came so far.
std::string readAll(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

const BackendCerts& backendCerts() {
  // Initialised on the first call, once even with several threads. The object is not deleted, so
  // the returned reference stays valid until the process ends.
  static CertsDir* made = [] {
    auto* made = new CertsDir();
    // The script prints the two MD5 values as JSON; output that does not parse, or lacks a key,
    // throws here.
    const auto out = nlohmann::json::parse(
        tarnix::test::run_command(std::string("/usr/bin/python3 '") + TARNIX_BACKEND_PEER +
                                  "' make-certs '" + made->dir.path().string() + "'"));
    made->certs.dir = made->dir.path();
    made->certs.serverMd5 = out.at("server_md5").get<std::string>();
    made->certs.selfsignedMd5 = out.at("selfsigned_md5").get<std::string>();
    return made;
  }();
  return made->certs;
}

void trustTestCa() {
  const auto ca = backendCerts().dir / "ca.pem";
  // Reported as a test failure, not thrown, so the caller carries on.
  if (!addBackendRoots(QString::fromStdString(ca.string())))
    ADD_FAILURE() << "no test CA in " << ca;
}

// cert is a base name: "selfsigned" selects selfsigned.pem and selfsigned.key in the shared
// directory.
BackendPeer::BackendPeer(const std::string& cert, const std::vector<std::string>& hosts,
                         const std::vector<std::string>& extra)
    : dir_(std::make_unique<tarnix::test::TempDir>("tnx-backend")) {
  const auto& certs = backendCerts();
  const auto ready = *dir_ / "ready";
  std::vector<std::string> argv{"/usr/bin/python3",
                                TARNIX_BACKEND_PEER,
                                "--cert",
                                (certs.dir / (cert + ".pem")).string(),
                                "--key",
                                (certs.dir / (cert + ".key")).string(),
                                "--ready-file",
                                ready.string()};
  // The option is repeated for each host, and extra arguments come last.
  for (const auto& host : hosts) {
    argv.push_back("--hosts");
    argv.push_back(host);
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  process_ = std::make_unique<tarnix::test::PeerProcess>(argv, *dir_ / "backend.log");
  // The ready file appears once the backend is up. Only then can its ports be read, the service
  // port first and the control port second.
  if (!process_->wait_until([&] { return std::filesystem::exists(ready); }))
    throw std::runtime_error("backend did not start: " + process_->log());
  std::ifstream in(ready);
  in >> port_ >> controlPort_;
}

std::string BackendPeer::url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

// Sends one request over a new loopback connection and returns the body of the answer. It blocks
// until the peer closes.
std::string BackendPeer::http(const std::string& method, const std::string& path,
                              const std::string& body) const {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(controlPort_);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("backend control port refused");
  }
  // Connection: close makes the peer hang up after answering, which is what ends readAll.
  // Content-Length counts bytes: the body {"a":1} gives 7.
  const std::string request = method + " " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  // write may take only part of the data, so the rest is sent from where it stopped.
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  const std::string response = readAll(fd);
  ::close(fd);
  const auto split = response.find("\r\n\r\n");
  if (split == std::string::npos) throw std::runtime_error("backend control answered nothing");
  // Skips the four characters of the blank line. The status line is dropped with the headers, so
  // callers judge by the body.
  return response.substr(split + 4);
}

nlohmann::json BackendPeer::control(const std::string& path, const nlohmann::json& body) const {
  // With exceptions off, bad JSON becomes a discarded value that is not an object, so it fails the
  // check below with the path and body in the message.
  const auto answer = nlohmann::json::parse(http("POST", path, body.dump()), nullptr, false);
  EXPECT_TRUE(answer.is_object() && answer.value("ok", false))
      << path << " " << body.dump() << " -> " << answer.dump();
  return answer;
}

void BackendPeer::answer(const std::string& path, std::int64_t code, nlohmann::json data,
                         const std::string& msg) const {
  nlohmann::json ask = {{"path", path}, {"code", code}, {"msg", msg}};
  // A null data leaves the key out altogether, so this helper cannot ask for an explicit null.
  if (!data.is_null()) ask["data"] = std::move(data);
  control("/answer", ask);
}

nlohmann::json BackendPeer::requests() const {
  return nlohmann::json::parse(http("GET", "/requests", ""));
}

// Keeps the order of the peer's own list, so index 0 is the first match in it.
std::vector<nlohmann::json> BackendPeer::requestsOf(const std::string& path) const {
  std::vector<nlohmann::json> out;
  for (const auto& request : requests())
    if (request.at("path") == path) out.push_back(request);
  return out;
}

// Names a port on which no peer is started here, for calls that should find nobody answering.
std::string deadHostUrl() {
  return "https://127.0.0.1:" + std::to_string(tarnix::test::free_loopback_port());
}

}  // namespace tarnix::ui::test
