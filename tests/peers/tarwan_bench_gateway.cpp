// Tarwan benchmark gateway: the gateway side of the tarwan tunnel, in C++ for
// the benchmark (the Python test gateway tarwan_gateway.py, with its fault
// switches, stays the tests' peer). Written from the message format alone,
// on libcrypto; links nothing of ours.
//
//   tarwan_bench_gateway --user NAME --password TEXT [--salt TEXT]
//                        [--listen IPV4:PORT] [--constant HEX4] --tun NAME
//                        [--tunnel-ip A.B.C.D] [--router-ip A.B.C.D] [--mtu N]
//                        [--ready-file FILE]
//
// Wire format. Every UDP datagram is one message: type (1), data method (1),
// session tag (2), session id (4); control messages then carry a 16-byte
// digest, MD5(header || the 2-byte digest constant), and attributes {type
// (1), length of the whole item (1), value}.
//   19 login: attributes 3 MTU (u16 BE), 1 user name, 2 password block
//      (AES-128 of the password's first 16 bytes, zero-padded, under
//      MD5(constant || user name || salt)), 8 data method.
//   18 OPENACK: 3 MTU, 4 tunnel address, 6 router address, 8 data method;
//      its header carries the new session's tag and id.
//   17 reject: attribute 16, the text.
//   20 data, 24 ciphered data: header, then the IPv4 packet; xor uses the
//      first 8 bytes of MD5(user || password) as a repeating key, aes that
//      digest as an AES-128 key on each 16-byte block (ECB) of the packet
//      padded with zeros to whole blocks.
//   21 echo request, answered with 22: header, digest, the request's 8
//      timestamp bytes.
//   23 close.
//
// Packets from a client go to the TUN device --tun (opened here, given
// --router-ip/24, brought up); packets the device gives for a session's
// tunnel address go to that session. One thread, one session per tunnel
// address (a new login for the address replaces the old session). Lines on
// stdout: "tarwan-bench-gateway ready ADDR:PORT" (PORT in --ready-file),
// "login from ADDR:PORT mode=M: RESULT", "close from client", and on SIGTERM
// "stats ..." with the counters.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kReject = 17, kOpenAck = 18, kLogin = 19, kData = 20, kEchoRequest = 21,
                       kEchoReply = 22, kClose = 23, kCipheredData = 24;
constexpr std::size_t kHeader = 8, kDigest = 16;
constexpr int kBurst = 64;

volatile sig_atomic_t g_stop = 0;

struct Args {
  std::string user, password, salt;
  std::string listen = "0.0.0.0:0";
  std::array<std::uint8_t, 2> constant{0xa5, 0x1e};
  std::string tun;
  std::string tunnel_ip = "10.79.0.2", router_ip = "10.79.0.1";
  std::uint16_t mtu = 1400;
  std::string ready_file;
};

Bytes md5(std::initializer_list<std::pair<const void*, std::size_t>> parts) {
  Bytes out(16);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  for (auto [data, n] : parts)
    EVP_DigestUpdate(ctx, data, n);
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

// AES-128-ECB over whole blocks, in place.
class Ecb {
 public:
  Ecb(const Bytes& key, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
    EVP_CipherInit_ex(ctx_, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
  }
  ~Ecb() { EVP_CIPHER_CTX_free(ctx_); }
  Ecb(const Ecb&) = delete;
  Ecb& operator=(const Ecb&) = delete;
  void run(std::uint8_t* data, std::size_t n) {
    int out = 0;
    EVP_CipherUpdate(ctx_, data, &out, data, static_cast<int>(n));
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

struct Attribute {
  std::uint8_t type;
  const std::uint8_t* value;
  std::size_t size;
};

// The attributes of a list, up to the first whose length does not fit.
std::vector<Attribute> attributes(const std::uint8_t* p, std::size_t n) {
  std::vector<Attribute> out;
  std::size_t i = 0;
  while (n - i >= 2) {
    const std::size_t len = p[i + 1];
    if (len < 2 || len > n - i) break;
    out.push_back({p[i], p + i + 2, len - 2});
    i += len;
  }
  return out;
}

void put_attribute(Bytes& out, std::uint8_t type, const void* value, std::size_t n) {
  out.push_back(type);
  out.push_back(static_cast<std::uint8_t>(n + 2));
  const auto* v = static_cast<const std::uint8_t*>(value);
  out.insert(out.end(), v, v + n);
}

struct Session {
  std::array<std::uint8_t, 6> key{};
  std::uint8_t mode = 0;
  sockaddr_in client{};
};

struct Counters {
  std::uint64_t up_packets = 0, down_packets = 0, up_bytes = 0, down_bytes = 0;
  std::uint64_t send_drops = 0, tun_drops = 0, bad = 0;
};

class Gateway {
 public:
  Gateway(Args args, int udp, int tun)
      : args_(std::move(args)),
        udp_(udp),
        tun_(tun),
        packet_key_(md5({{args_.user.data(), args_.user.size()},
                         {args_.password.data(), args_.password.size()}})),
        seal_(packet_key_, true),
        open_(packet_key_, false) {
    inet_pton(AF_INET, args_.tunnel_ip.c_str(), &tunnel_ip_);
    inet_pton(AF_INET, args_.router_ip.c_str(), &router_ip_);
  }

  int run() {
    std::array<pollfd, 2> fds{pollfd{udp_, POLLIN, 0}, pollfd{tun_, POLLIN, 0}};
    Bytes buffer(65536 + 64);
    while (!g_stop) {
      if (poll(fds.data(), fds.size(), 200) < 0) {
        if (errno == EINTR) continue;
        std::perror("poll");
        return 1;
      }
      if (fds[0].revents & POLLIN) from_clients(buffer);
      if (fds[1].revents & POLLIN) from_tun(buffer);
    }
    std::printf(
        "stats up_packets=%llu up_bytes=%llu down_packets=%llu down_bytes=%llu send_drops=%llu "
        "tun_drops=%llu bad=%llu\n",
        static_cast<unsigned long long>(counters_.up_packets),
        static_cast<unsigned long long>(counters_.up_bytes),
        static_cast<unsigned long long>(counters_.down_packets),
        static_cast<unsigned long long>(counters_.down_bytes),
        static_cast<unsigned long long>(counters_.send_drops),
        static_cast<unsigned long long>(counters_.tun_drops),
        static_cast<unsigned long long>(counters_.bad));
    std::fflush(stdout);
    return 0;
  }

 private:
  Bytes digest(const std::uint8_t* header) const {
    return md5({{header, kHeader}, {args_.constant.data(), args_.constant.size()}});
  }
  bool digest_ok(const std::uint8_t* d, std::size_t n) const {
    return n >= kHeader + kDigest && std::memcmp(digest(d).data(), d + kHeader, kDigest) == 0;
  }

  void send(const Bytes& datagram, const sockaddr_in& to) {
    if (sendto(udp_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof(to)) < 0)
      ++counters_.send_drops;
  }

  Bytes control(std::uint8_t type, std::uint8_t mode, const std::array<std::uint8_t, 6>& key) {
    Bytes out(kHeader + kDigest);
    out[0] = type;
    out[1] = mode;
    std::memcpy(out.data() + 2, key.data(), key.size());
    const Bytes d = digest(out.data());
    std::memcpy(out.data() + kHeader, d.data(), kDigest);
    return out;
  }

  void reject(const std::string& text, const sockaddr_in& to) {
    Bytes out = control(kReject, 0, {});
    put_attribute(out, 16, text.data(), text.size());
    send(out, to);
  }

  void on_login(const std::uint8_t* d, std::size_t n, const sockaddr_in& from) {
    char who[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, who, sizeof(who));
    if (!digest_ok(d, n)) {
      std::printf("login from %s:%u: bad digest\n", who, ntohs(from.sin_port));
      return;
    }
    std::optional<std::uint8_t> mode;
    std::string user;
    Bytes block;
    for (const Attribute& a : attributes(d + kHeader + kDigest, n - kHeader - kDigest)) {
      if (a.type == 1) user.assign(reinterpret_cast<const char*>(a.value), a.size);
      if (a.type == 2) block.assign(a.value, a.value + a.size);
      if (a.type == 8 && a.size == 1) mode = a.value[0];
    }
    Bytes plain(16, 0);
    std::memcpy(plain.data(), args_.password.data(),
                std::min<std::size_t>(16, args_.password.size()));
    bool password_ok = block.size() == 16;
    if (password_ok) {
      Ecb unseal(md5({{args_.constant.data(), args_.constant.size()},
                      {args_.user.data(), args_.user.size()},
                      {args_.salt.data(), args_.salt.size()}}),
                 false);
      unseal.run(block.data(), block.size());
      password_ok = block == plain;
    }
    const std::string expected_user = args_.user.substr(0, 253);
    const char* result = user != expected_user ? "bad user"
                         : !password_ok        ? "bad password"
                         : !mode || *mode > 2  ? "bad data method"
                                               : "ok";
    std::printf("login from %s:%u mode=%d: %s\n", who, ntohs(from.sin_port), mode ? *mode : -1,
                result);
    std::fflush(stdout);
    if (std::strcmp(result, "ok") != 0) {
      reject(std::strcmp(result, "bad user") == 0 ? "E_NAME invalid username"
                                                  : "E_PASS invalid password",
             from);
      return;
    }
    Session s;
    for (auto& b : s.key)
      b = static_cast<std::uint8_t>(random_());
    s.mode = *mode;
    s.client = from;
    session_ = s;
    Bytes ack = control(kOpenAck, s.mode, s.key);
    const std::uint8_t mtu[2] = {static_cast<std::uint8_t>(args_.mtu >> 8),
                                 static_cast<std::uint8_t>(args_.mtu)};
    put_attribute(ack, 3, mtu, 2);
    put_attribute(ack, 4, &tunnel_ip_, 4);
    put_attribute(ack, 6, &router_ip_, 4);
    put_attribute(ack, 8, &s.mode, 1);
    send(ack, from);
  }

  // The session a client's message names, with the client's address taken
  // from it; null for an unknown one.
  Session* session_of(const std::uint8_t* d, const sockaddr_in& from) {
    if (!session_ || std::memcmp(d + 2, session_->key.data(), 6) != 0) return nullptr;
    session_->client = from;
    return &*session_;
  }

  void on_datagram(std::uint8_t* d, std::size_t n, const sockaddr_in& from) {
    if (n < kHeader) {
      ++counters_.bad;
      return;
    }
    const std::uint8_t type = d[0];
    if (type == kLogin) {
      on_login(d, n, from);
      return;
    }
    Session* s = session_of(d, from);
    if (s == nullptr) {
      ++counters_.bad;
      return;
    }
    if (type == kEchoRequest) {
      if (n < 44 || !digest_ok(d, n)) return;
      Bytes reply = control(kEchoReply, s->mode, s->key);
      reply.insert(reply.end(), d + 24, d + 32);
      send(reply, from);
    } else if (type == kClose) {
      std::printf("close from client\n");
      std::fflush(stdout);
      session_.reset();
    } else if (type == kData || type == kCipheredData) {
      std::uint8_t* packet = d + kHeader;
      std::size_t size = n - kHeader;
      if (type == kCipheredData) {
        if (s->mode == 1) {
          for (std::size_t i = 0; i < size; ++i)
            packet[i] ^= packet_key_[i % 8];
        } else if (s->mode == 2) {
          if (size % 16 != 0) {
            ++counters_.bad;
            return;
          }
          open_.run(packet, size);
        }
      }
      if (size < 20 || packet[0] >> 4 != 4) {
        ++counters_.bad;
        return;
      }
      const std::size_t total = std::size_t{packet[2]} << 8 | packet[3];
      if (total < 20 || total > size) {
        ++counters_.bad;
        return;
      }
      if (write(tun_, packet, total) < 0) ++counters_.tun_drops;
      ++counters_.up_packets;
      counters_.up_bytes += total;
    } else {
      ++counters_.bad;
    }
  }

  void from_clients(Bytes& buffer) {
    for (int i = 0; i < kBurst; ++i) {
      sockaddr_in from{};
      socklen_t from_len = sizeof(from);
      const ssize_t n = recvfrom(udp_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) return;
      on_datagram(buffer.data(), static_cast<std::size_t>(n), from);
    }
  }

  void from_tun(Bytes& buffer) {
    for (int i = 0; i < kBurst; ++i) {
      // Room for the header before the packet and the cipher's padding after.
      std::uint8_t* packet = buffer.data() + kHeader;
      const ssize_t n = read(tun_, packet, buffer.size() - kHeader - 16);
      if (n < 0) return;
      std::size_t size = static_cast<std::size_t>(n);
      if (size < 20 || packet[0] >> 4 != 4 || !session_ ||
          std::memcmp(packet + 16, &tunnel_ip_, 4) != 0)
        continue;
      const Session& s = *session_;
      buffer[0] = s.mode == 0 ? kData : kCipheredData;
      buffer[1] = s.mode;
      std::memcpy(buffer.data() + 2, s.key.data(), 6);
      if (s.mode == 1) {
        for (std::size_t j = 0; j < size; ++j)
          packet[j] ^= packet_key_[j % 8];
      } else if (s.mode == 2) {
        const std::size_t padded = (size + 15) / 16 * 16;
        std::memset(packet + size, 0, padded - size);
        size = padded;
        seal_.run(packet, size);
      }
      if (sendto(udp_, buffer.data(), kHeader + size, 0,
                 reinterpret_cast<const sockaddr*>(&s.client), sizeof(s.client)) < 0) {
        ++counters_.send_drops;
        continue;
      }
      ++counters_.down_packets;
      counters_.down_bytes += static_cast<std::size_t>(n);
    }
  }

  Args args_;
  int udp_, tun_;
  in_addr tunnel_ip_{}, router_ip_{};
  Bytes packet_key_;
  Ecb seal_, open_;
  std::optional<Session> session_;
  Counters counters_;
  std::mt19937 random_{std::random_device{}()};
};

int usage() {
  std::fputs(
      "usage: tarwan_bench_gateway --user NAME --password TEXT [--salt TEXT]"
      " [--listen IPV4:PORT]\n"
      "                            [--constant HEX4] --tun NAME [--tunnel-ip IP]"
      " [--router-ip IP]\n"
      "                            [--mtu N] [--ready-file FILE]\n",
      stderr);
  return 2;
}

int open_tun(const std::string& name) {
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &request) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--user") {
      args.user = value;
    } else if (key == "--password") {
      args.password = value;
    } else if (key == "--salt") {
      args.salt = value;
    } else if (key == "--listen") {
      args.listen = value;
    } else if (key == "--constant" && value.size() == 4) {
      const unsigned long c = std::strtoul(value.c_str(), nullptr, 16);
      args.constant = {static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)};
    } else if (key == "--tun") {
      args.tun = value;
    } else if (key == "--tunnel-ip") {
      args.tunnel_ip = value;
    } else if (key == "--router-ip") {
      args.router_ip = value;
    } else if (key == "--mtu") {
      args.mtu = static_cast<std::uint16_t>(std::stoul(value));
    } else if (key == "--ready-file") {
      args.ready_file = value;
    } else {
      return usage();
    }
  }
  if (argc % 2 == 0 || args.user.empty() || args.tun.empty()) return usage();

  const auto colon = args.listen.rfind(':');
  sockaddr_in listen_at{};
  listen_at.sin_family = AF_INET;
  if (colon == std::string::npos ||
      inet_pton(AF_INET, args.listen.substr(0, colon).c_str(), &listen_at.sin_addr) != 1)
    return usage();
  listen_at.sin_port = htons(static_cast<std::uint16_t>(std::stoul(args.listen.substr(colon + 1))));

  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int buffer = 8 << 20;
  setsockopt(udp, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer));
  setsockopt(udp, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof(buffer));
  if (bind(udp, reinterpret_cast<const sockaddr*>(&listen_at), sizeof(listen_at)) < 0) {
    std::perror("bind");
    return 1;
  }
  socklen_t len = sizeof(listen_at);
  getsockname(udp, reinterpret_cast<sockaddr*>(&listen_at), &len);

  const int tun = open_tun(args.tun);
  if (tun < 0) {
    std::perror("tun");
    return 1;
  }
  const std::string setup = "ip addr add " + args.router_ip + "/24 dev " + args.tun +
                            " && ip link set " + args.tun + " mtu 1500 up";
  if (std::system(setup.c_str()) != 0) {
    std::fprintf(stderr, "cannot configure %s\n", args.tun.c_str());
    return 1;
  }

  struct sigaction stop {};
  stop.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);

  char at[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &listen_at.sin_addr, at, sizeof(at));
  std::printf("tarwan-bench-gateway ready %s:%u\n", at, ntohs(listen_at.sin_port));
  std::fflush(stdout);
  if (!args.ready_file.empty()) std::ofstream(args.ready_file) << ntohs(listen_at.sin_port) << '\n';
  return Gateway(std::move(args), udp, tun).run();
}
