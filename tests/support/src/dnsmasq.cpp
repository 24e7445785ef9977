/*
 * Starts a dnsmasq child that serves the records given by the test, and lets the constructor
 * return only once its log reports the start.
 */
#include "test_support/dnsmasq.hpp"

#include <stdexcept>

#include "test_support/ports.hpp"

namespace tarnix::test {

Dnsmasq::Dnsmasq(const std::vector<std::string>& records, std::uint16_t port,
                 const std::string& address, const std::vector<std::string>& prefix)
    : port_(port != 0 ? port : free_loopback_port()) {
  // The prefix stands before the program name, so dnsmasq can be run through another command, such
  // as `ip netns exec NAME`.
  std::vector<std::string> argv = prefix;
  for (const char* arg :
       {"dnsmasq", "--keep-in-foreground", "--log-facility=-", "--conf-file=/dev/null",
        "--no-resolv", "--no-hosts", "--pid-file=", "--bind-interfaces", "--local-ttl=60"})
    argv.emplace_back(arg);
  argv.push_back("--listen-address=" + address);
  argv.push_back("--port=" + std::to_string(port_));
  argv.insert(argv.end(), records.begin(), records.end());
  process_ = std::make_unique<PeerProcess>(argv, dir_ / "dnsmasq.log");
  // wait_log also gives up when the child ends early, so a bad option fails promptly.
  if (!process_->started() || !process_->wait_log("started, version"))
    throw std::runtime_error("dnsmasq did not start: " + process_->log());
}

}  // namespace tarnix::test
