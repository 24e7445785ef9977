// A point-to-point IP link between two network namespaces that holds every
// packet for a fixed time each way: the delay the tarwan benchmark puts
// between the client and the gateway (this kernel has no netem). It makes a
// TUN device of the same name in each namespace and moves every packet one
// device reads to the other after the delay; the run script gives the
// devices their addresses and routes.
//
//   tarwan_delay_link --netns-a NAME --netns-b NAME [--device NAME] [--delay-ms N]
//                     [--ready-file FILE]
//
// One thread per direction; runs until SIGTERM. A packet that the other
// device refuses is counted and dropped; the counts are printed at the end.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_stop{false};

// The TUN device `device` made inside the namespace `netns` (by name, as
// `ip netns` keeps them); -1 on failure.
int open_tun_in(const std::string& netns, const std::string& device) {
  const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int there = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (home < 0 || there < 0 || setns(there, CLONE_NEWNET) != 0) {
    std::perror(("enter " + netns).c_str());
    return -1;
  }
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, device.c_str(), IFNAMSIZ - 1);
  if (fd >= 0 && ioctl(fd, TUNSETIFF, &request) < 0) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) std::perror(("tun in " + netns).c_str());
  setns(home, CLONE_NEWNET);
  close(home);
  close(there);
  return fd;
}

struct Held {
  Clock::time_point due;
  std::vector<std::uint8_t> packet;
};

struct Direction {
  int from, to;
  Clock::duration delay;
  std::uint64_t moved = 0, dropped = 0;

  void run() {
    std::deque<Held> held;
    std::vector<std::uint8_t> buffer(65536);
    const int flags = fcntl(from, F_GETFL);
    fcntl(from, F_SETFL, flags | O_NONBLOCK);
    while (!g_stop) {
      // Woken at the whole millisecond before the first packet is due; the
      // rest of the wait polls without sleeping, so no packet is held more
      // than a few microseconds too long.
      int wait_ms = 100;
      if (!held.empty()) {
        const auto left = held.front().due - Clock::now();
        wait_ms = static_cast<int>(
            std::max<std::int64_t>(0, std::chrono::floor<std::chrono::milliseconds>(left).count()));
      }
      pollfd fd{from, POLLIN, 0};
      poll(&fd, 1, wait_ms);
      for (;;) {
        const ssize_t n = read(from, buffer.data(), buffer.size());
        if (n <= 0) break;
        held.push_back({Clock::now() + delay, {buffer.begin(), buffer.begin() + n}});
      }
      const auto now = Clock::now();
      while (!held.empty() && held.front().due <= now) {
        const auto& p = held.front().packet;
        if (write(to, p.data(), p.size()) < 0)
          ++dropped;
        else
          ++moved;
        held.pop_front();
      }
    }
  }
};

int usage() {
  std::fputs(
      "usage: tarwan_delay_link --netns-a NAME --netns-b NAME [--device NAME] [--delay-ms N]"
      " [--ready-file FILE]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string a, b, device = "dly0", ready_file;
  int delay_ms = 10;
  if (argc % 2 == 0) return usage();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--netns-a") {
      a = value;
    } else if (key == "--netns-b") {
      b = value;
    } else if (key == "--device") {
      device = value;
    } else if (key == "--delay-ms") {
      delay_ms = std::stoi(value);
    } else if (key == "--ready-file") {
      ready_file = value;
    } else {
      return usage();
    }
  }
  if (a.empty() || b.empty()) return usage();
  const int fd_a = open_tun_in(a, device);
  const int fd_b = open_tun_in(b, device);
  if (fd_a < 0 || fd_b < 0) return 1;

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const auto delay = std::chrono::milliseconds(delay_ms);
  Direction a_to_b{fd_a, fd_b, delay}, b_to_a{fd_b, fd_a, delay};
  std::thread forward([&] { a_to_b.run(); });
  std::thread backward([&] { b_to_a.run(); });
  if (!ready_file.empty()) std::ofstream(ready_file) << "ready\n";
  std::printf("delay link %s <-> %s ready, %d ms each way\n", a.c_str(), b.c_str(), delay_ms);
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  g_stop = true;
  forward.join();
  backward.join();
  std::printf("moved %llu and %llu packets, dropped %llu and %llu\n",
              static_cast<unsigned long long>(a_to_b.moved),
              static_cast<unsigned long long>(b_to_a.moved),
              static_cast<unsigned long long>(a_to_b.dropped),
              static_cast<unsigned long long>(b_to_a.dropped));
  return 0;
}
