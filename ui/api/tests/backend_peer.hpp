// The test backend (tests/peers/backend_api.py) as a child of the test: an
// HTTPS API server on 127.0.0.1 with its plain-HTTP control port, and the
// certificates of one test CA that only this test process trusts.
#pragma once

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_support/peer_process.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::ui::test {

struct BackendCerts {
  std::filesystem::path dir;  // ca, server and selfsigned .pem/.key
  std::string serverMd5;      // lower-case hex MD5 of each certificate's DER
  std::string selfsignedMd5;
};

// Made on first use for the whole test run.
const BackendCerts& backendCerts();

// Adds the test CA to the process's default TLS configuration.
void trustTestCa();

class BackendPeer {
 public:
  // `cert`: "server" (signed by the test CA) or "selfsigned". `hosts`: the
  // resolver answer (default: the server's own URL). `extra`: more options.
  explicit BackendPeer(const std::string& cert = "server",
                       const std::vector<std::string>& hosts = {},
                       const std::vector<std::string>& extra = {});

  std::string url() const;  // https://127.0.0.1:PORT
  std::uint16_t port() const { return port_; }

  // POST to the control port; the answer's JSON. Fails the test on a refusal.
  nlohmann::json control(const std::string& path, const nlohmann::json& body) const;
  // From now on the path answers {code, "msg": msg} with data where it is
  // not null.
  void answer(const std::string& path, std::int64_t code, nlohmann::json data = nullptr,
              const std::string& msg = "why") const;
  // The recorded requests, oldest first.
  nlohmann::json requests() const;
  // The recorded requests of one path.
  std::vector<nlohmann::json> requestsOf(const std::string& path) const;
  std::string log() const { return process_->log(); }

 private:
  std::string http(const std::string& method, const std::string& path,
                   const std::string& body) const;

  std::unique_ptr<tarnix::test::TempDir> dir_;
  std::unique_ptr<tarnix::test::PeerProcess> process_;
  std::uint16_t port_ = 0;
  std::uint16_t controlPort_ = 0;
};

// An https base URL of a loopback port where nothing listens.
std::string deadHostUrl();

// Runs the test's event loop until done() holds or ms milliseconds have
// passed; done() at the end.
template <class Done>
bool waitUntil(Done done, int ms = 20'000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

// Runs a task to its end on the test's event loop.
template <class T>
T run(QCoro::Task<T>&& task) {
  return QCoro::waitFor(std::move(task));
}

}  // namespace tarnix::ui::test
