/*
 * Creates and deletes a named network namespace with the ip command and runs commands inside it.
 * enter() moves only the calling thread, which is why run() in the header calls it on a new thread
 * and leaves the test's own thread where it was.
 */
#include "test_support/net_namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "test_support/temp_dir.hpp"

namespace tarnix::test {

std::unique_ptr<NetNamespace> NetNamespace::create(const std::string& tag, std::string* why) {
  const std::string name = "tnx-" + tag + "-" + std::to_string(::getpid());
  try {
    // A namespace left behind by a crashed run of the same pid goes first.
    run_command("ip netns delete " + name + " 2>/dev/null || true");
    run_command("ip netns add " + name + " 2>&1");
  } catch (const std::exception& e) {
    if (why) *why = e.what();
    return nullptr;
  }
  // From here the object owns the namespace: if the loopback cannot be brought up, returning null
  // also deletes it.
  std::unique_ptr<NetNamespace> ns(new NetNamespace(name));
  try {
    ns->exec("ip link set lo up");
  } catch (const std::exception& e) {
    if (why) *why = e.what();
    return nullptr;
  }
  return ns;
}

NetNamespace::~NetNamespace() {
  // run_command can throw, and an exception must not leave a destructor.
  try {
    run_command("ip netns delete " + name_ + " 2>/dev/null || true");
  } catch (...) {
  }
}

std::string NetNamespace::exec(const std::string& command) const {
  // The command is placed between single quotes, so it must not contain one itself.
  return run_command("ip netns exec " + name_ + " sh -c '" + command + "' 2>&1");
}

void NetNamespace::enter() const {
  const std::string path = "/run/netns/" + name_;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  const int entered = ::setns(fd, CLONE_NEWNET);
  // Saved at once, because close may change errno before the message is built.
  const int err = errno;
  ::close(fd);
  if (entered != 0) throw std::runtime_error("setns " + name_ + ": " + std::strerror(err));
}

}  // namespace tarnix::test
