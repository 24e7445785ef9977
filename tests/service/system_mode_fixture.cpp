/*
 * Builds a two-sided network for end-to-end tests: namespace B holds a bridge, a DNS server, a
 * shadowsocks server and an HTTP origin, and each test gets a client namespace joined to B by a
 * veth pair. Topology is made once per suite and shared, while SystemMode attaches a client,
 * starts the service in it and talks to it over a pipe. Replies and events pass through Inbox,
 * which keeps messages nobody has asked for yet. The order is start_service, then setup, then
 * start_system; the fetch helpers then compare what arrived with what the origin served and
 * logged.
 */
#include "system_mode_fixture.hpp"

#include <signal.h>

#include <charconv>
#include <fstream>
#include <span>
#include <thread>

#include "base/bytes.hpp"
#include "crypto/payload_cipher.hpp"
#include "tarnix/build_settings.hpp"
#include "test_support/loopback.hpp"

namespace tarnix::test {

using Clock = std::chrono::steady_clock;

// Uses the key built into the program, unlike link_of, whose key comes from the token.
std::string encrypt_env(std::string_view text) {
  return crypto::encrypt_payload(base::as_bytes(text), build::kPayloadKey);
}

// Values are pasted into the JSON without escaping, so rpath must hold no quote or backslash.
std::string env_json(const std::filesystem::path& rpath) {
  return R"({"host":"https://127.0.0.1:9","rpath":")" + rpath.string() + R"(","token":")" + kToken +
         R"(","user":{"uid":)" + std::to_string(kUid) + R"(,"pflow":)" + std::to_string(kPflow) +
         R"(,"flow":)" + std::to_string(kFlow) +
         R"(},"device":{"did":"d-e2e","host":"pc","version":"12","app_version":"1.0",)"
         R"("platform":"linux"}})";
}

// local_dns is inserted as raw JSON, so it must already be a complete value such as an object or a
// quoted string. When it is empty the key is left out altogether.
std::string config_json(std::string_view local_dns) {
  const std::string local =
      local_dns.empty() ? std::string() : R"(,"local_dns":)" + std::string(local_dns);
  return R"({"log":{"level":"info","output":"file"},"dns":{"platform":{"secure":")" + kAddrB +
         R"(:53","bare":")" + kAddrB + R"(:53"})" + local +
         R"(},"ctl":{"report_log":false,"proxy_mode":1}})";
}

// The method and password must equal the arguments in start_ss_server_on, and port must be one
// such a server listens on.
std::string ss_settings(int port) {
  return R"({"stream":{"type":"shadowsocks","method":"aes-128-gcm","password":")" + kSsPassword +
         R"(","relay":{"type":"tcp","addr":")" + kAddrB + ":" + std::to_string(port) + R"("}}})";
}

// The user name, password and salt repeat what start_tarwan_gateway passes to the gateway; change
// both together. gateway_port is the port which that function reports.
std::string tarwan_relay_json(const std::string& target, std::uint16_t gateway_port,
                              const std::string& cipher) {
  return R"({"type":"tarwan","addr":")" + target + R"(","server":")" + kAddrB + ":" +
         std::to_string(gateway_port) +
         R"(","username":"alice","password":"pw-0123456789abcdef",)" +
         R"("salt":"s4lt","encrypt":")" + cipher + R"("})";
}

std::string link_of(std::string_view settings, std::string_view token) {
  // The key is the first 32 bytes of the token as they stand. The span does not check the length,
  // so the token must hold at least 32 bytes; any further ones are ignored.
  const std::span<const std::uint8_t, 32> key(reinterpret_cast<const std::uint8_t*>(token.data()),
                                              32);
  return "enc://" + crypto::encrypt_payload(base::as_bytes(settings), key);
}

std::string record_json(const std::string& link) {
  return R"({"id":)" + std::to_string(kLineId) + R"(,"tag":"b-ss","settings":")" + link +
         R"(","type":"ss"})";
}

std::string describe(const AppMsg& msg) {
  if (const auto* e = std::get_if<ffi::Event>(&msg)) return "Event{" + e->line + "}";
  if (const auto* r = std::get_if<ffi::Result>(&msg))
    return "Result{" + std::to_string(r->kind) + "," + std::to_string(r->code) + "}";
  return "message #" + std::to_string(msg.index());
}

// Returns null with the reason in *why on failure. no_namespaces is set only when the namespace
// itself cannot be made, which lets SetUp tell a machine that can't run these tests from a peer
// that failed.
std::unique_ptr<Topology> Topology::create(std::string* why, bool* no_namespaces) {
  auto t = std::make_unique<Topology>();
  t->b = NetNamespace::create("e2eb", why);
  if (!t->b) {
    *no_namespaces = true;
    return nullptr;
  }
  try {
    // Comes before the peers because dnsmasq, ss-server and the clients' default route all use the
    // bridge address.
    t->b->exec("ip link add br0 type bridge && ip addr add " + kAddrB +
               "/24 dev br0 && ip link set br0 up");
  } catch (const std::exception& e) {
    *why = std::string("bridge in B: ") + e.what();
    return nullptr;
  }

  try {
    t->dns = std::make_unique<Dnsmasq>(
        std::vector<std::string>{"--local=/test/", "--address=/origin.test/" + kAddrB}, 53, kAddrB,
        t->in_b());
  } catch (const std::exception& e) {
    *why = e.what();
    return nullptr;
  }

  if (!t->start_ss_server(why)) return nullptr;

  const auto bytes = random_bytes(kFileSize);
  // The served bytes are kept in memory so that a download can be compared with them later.
  t->file.assign(bytes.begin(), bytes.end());
  std::filesystem::create_directories(t->dir / "www");
  write_file(t->dir / "www" / "file.bin", t->file, 0644);
  { std::ofstream big(t->dir / "www" / "big.bin", std::ios::binary); }
  // Growing an empty file leaves it sparse on file systems that support that, so its size costs
  // neither writing time nor disk space. resize_file needs an existing file, hence the stream just
  // before.
  std::filesystem::resize_file(t->dir / "www" / "big.bin", kBigFileSize);
  std::filesystem::permissions(t->dir / "www" / "big.bin", std::filesystem::perms(0644));
  // Bound to every address: a server bound to one name looks itself up in
  // the host's resolver first.
  auto argv = t->in_b();
  // With -u Python does not buffer its output; otherwise the start line waited for below could
  // stay in the buffer when the output is not a terminal.
  for (const std::string& arg :
       {std::string("/usr/bin/python3"), std::string("-u"), std::string("-m"),
        std::string("http.server"), std::to_string(kOriginPort), std::string("--bind"),
        std::string("0.0.0.0"), std::string("--directory"), (t->dir / "www").string()})
    argv.push_back(arg);
  t->origin = std::make_unique<PeerProcess>(argv, t->dir / "origin.log");
  if (!t->origin->wait_log("Serving HTTP on")) {
    *why = "origin did not start: " + t->origin->log();
    return nullptr;
  }
  return t;
}

// Command prefix that runs a program inside B. Callers append the program and its arguments as
// separate items, so no shell quoting is involved.
std::vector<std::string> Topology::in_b() const {
  return {"ip", "netns", "exec", b->name()};
}

// The caller owns the returned process, so further servers can run beside the ss_server member on
// other ports.
std::unique_ptr<PeerProcess> Topology::start_ss_server_on(int port, std::string* why) const {
  auto argv = in_b();
  for (const std::string& arg :
       {std::string("ss-server"), std::string("-s"), kAddrB, std::string("-p"),
        std::to_string(port), std::string("-k"), kSsPassword, std::string("-m"),
        std::string("aes-128-gcm"), std::string("-d"), kAddrB, std::string("-v")})
    argv.push_back(arg);
  // Each start logs to a file of its own, so a wait never finds the line of
  // a start before.
  static int starts = 0;
  auto server =
      std::make_unique<PeerProcess>(argv, dir / ("ss-server-" + std::to_string(++starts) + ".log"));
  if (!server->wait_log("tcp server listening at")) {
    *why = "ss-server on " + std::to_string(port) + " did not start: " + server->log();
    return nullptr;
  }
  // A connection was once refused right after a restart whose log line had
  // appeared, so the listener itself is waited for too.
  const std::string listener = "ss -Hltn \"sport = :" + std::to_string(port) + "\"";
  // With -H ss prints no header line, so empty output means that nothing listens on the port yet.
  if (!server->wait_until([&] { return !b->exec(listener).empty(); })) {
    *why = "ss-server on " + std::to_string(port) + " does not listen: " + server->log();
    return nullptr;
  }
  return server;
}

bool Topology::start_ss_server(std::string* why) {
  // The old server must go first: a plain assignment would start the new one while the old still
  // held the same port.
  ss_server.reset();
  ss_server = start_ss_server_on(kSsPort, why);
  return ss_server != nullptr;
}

// Listens on port 0, so the kernel picks a free port, which is then read from the ready file.
// *port is written only on success. The dir parameter hides the member of that name, so the log
// and ready file go to the caller's directory.
std::unique_ptr<PeerProcess> Topology::start_tarwan_gateway(
    const std::filesystem::path& dir, std::uint16_t* port, std::string* why,
    const std::vector<std::string>& extra) const {
  auto argv = in_b();
  for (const std::string& arg :
       {std::string("/usr/bin/python3"),
        std::string(TARNIX_SOURCE_DIR) + "/tests/peers/tarwan_gateway.py", std::string("--user"),
        std::string("alice"), std::string("--password"), std::string("pw-0123456789abcdef"),
        std::string("--salt"), std::string("s4lt"), std::string("--listen"), kAddrB + ":0",
        std::string("--tun"), std::string("tw0"), std::string("--tunnel-ip"),
        std::string("10.79.0.2"), std::string("--router-ip"), std::string("10.79.0.1"),
        std::string("--ready-file"), (dir / "gateway.ready").string()})
    argv.push_back(arg);
  // Extra options come last, after the fixed ones.
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto gateway = std::make_unique<PeerProcess>(argv, dir / "gateway.log");
  const auto ready = gateway->wait_ready_port(dir / "gateway.ready");
  if (!ready) {
    *why = "tarwan gateway did not start: " + gateway->log();
    return nullptr;
  }
  *port = *ready;
  return gateway;
}

// Returns true only if a signal was sent and the server ended within about 5 seconds (500 waits of
// 10 ms). If no process was signalled, ss_server is left as it was; otherwise it is dropped, and
// start_ss_server is needed before the next use.
bool Topology::kill_ss_server(int sig) {
  // `ip netns exec` replaced itself with ss-server, so the process to signal
  // is the one in B whose command is ss-server.
  const std::string pids = run_command("ip netns pids " + b->name());
  std::size_t at = 0;
  bool sent = false;
  while (at < pids.size()) {
    std::size_t end = pids.find('\n', at);
    // Handles a last line without a newline. For "12\n34" the first pass takes "12" and moves to
    // index 3; the second finds no newline and takes "34" up to the end.
    if (end == std::string::npos) end = pids.size();
    const std::string pid = pids.substr(at, end - at);
    at = end + 1;
    if (pid.empty()) continue;
    std::string comm = read_file("/proc/" + pid + "/comm");
    // The kernel ends comm with a newline, so the comparison includes it.
    if (comm == "ss-server\n" && ::kill(std::stoi(pid), sig) == 0) sent = true;
  }
  if (!sent) return false;
  // Reaps it (the SIGTERM that follows finds a process already gone).
  for (int i = 0; i < 500 && ss_server->running(); ++i)
    std::this_thread::sleep_for(10ms);
  const bool ended = !ss_server->running();
  ss_server.reset();
  return ended;
}

std::unique_ptr<NetNamespace> Topology::attach_client(std::string* why) const {
  // The counter gives each client its own namespace name and its own lan name. The latter matters
  // because all the lan ends sit together in B.
  static int count = 0;
  const std::string n = std::to_string(++count);
  auto a = NetNamespace::create("e2ea" + n, why);
  if (!a) return nullptr;
  try {
    // Made straight inside the namespaces: no name in the host's namespace.
    run_command("ip link add wan0 netns " + a->name() + " type veth peer name lan" + n + " netns " +
                b->name() + " 2>&1");
    b->exec("ip link set lan" + n + " master br0 && ip link set lan" + n + " up");
    // The order counts: the default route is accepted only once wan0 has its address and is up,
    // since the gateway must be reachable through it.
    a->exec("ip link set wan0 address " + kMacA + " && ip addr add " + kAddrA +
            "/24 dev wan0 && ip link set wan0 up && ip route add default via " + kAddrB);
  } catch (const std::exception& e) {
    *why = std::string("veth from A to B: ") + e.what();
    return nullptr;
  }
  return a;
}

// Returns the client address of the first successful GET for exactly this path, or nothing if
// there is none. An older request for the same path would be found first, so callers should make
// the path unique, for example with a query string.
std::optional<std::string> Topology::origin_client_of(const std::string& path) const {
  const std::string log = origin->log();
  const auto at = log.find("\"GET " + path + " HTTP/1.1\" 200");
  if (at == std::string::npos) return std::nullopt;
  const auto line = log.rfind('\n', at);
  const auto start = line == std::string::npos ? 0 : line + 1;
  // The address is the first word of a log line, so the text from the line start to the first
  // space is taken.
  return log.substr(start, log.find(' ', start) - start);
}

// Parses a line made of head, a space, name:number pairs split by commas, and a closing bar. With
// head "Traffic", "Traffic up:12,down:5|" gives up=12 and down=5. Any malformed pair rejects the
// whole line, while "Traffic |" gives an empty set.
std::optional<Fields> event_fields(std::string_view line, std::string_view head) {
  if (!line.starts_with(head) || !line.ends_with('|')) return std::nullopt;
  line.remove_prefix(head.size());
  if (!line.starts_with(' ')) return std::nullopt;
  // Drops the leading space and the closing bar. Both are known to be there, so the size is at
  // least 2 and the subtraction cannot wrap.
  std::string_view body = line.substr(1, line.size() - 2);
  Fields out;
  while (!body.empty()) {
    const auto comma = body.find(',');
    const std::string_view field = body.substr(0, comma);
    body = comma == std::string_view::npos ? std::string_view() : body.substr(comma + 1);
    const auto colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::int64_t value = 0;
    const auto digits = field.substr(colon + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The number must fill the whole field: "12x", an empty value and one too large for 64 bits
    // are all refused.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    out[std::string(field.substr(0, colon))] = value;
  }
  return out;
}

// Removes and returns the first message that want accepts, in order of arrival. Messages passed
// over stay in pending_ for later calls, so tests may ask for replies and events in another order
// than they came.
std::optional<AppMsg> Inbox::take(const std::function<bool(const AppMsg&)>& want,
                                  std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Kept across reads, so within one call each message is tested once only.
  std::size_t next = 0;
  for (;;) {
    for (; next < pending_.size(); ++next) {
      if (!want(pending_[next])) continue;
      AppMsg got = std::move(pending_[next]);
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(next));
      return got;
    }
    // Checked after the pending messages, so even a limit of zero still finds one that has already
    // arrived.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto msg = client_.read(left);
    if (!msg) return std::nullopt;
    // Recorded on arrival, whether or not a test ever takes the message, so trace shows the whole
    // exchange.
    seen_ += describe(*msg) + "\n";
    pending_.push_back(std::move(*msg));
  }
}

// Gives the code of the oldest untaken result of this kind. One left over from an earlier request
// would answer a later call, so each request's result should be taken before the next is sent.
std::optional<std::int32_t> Inbox::result(std::uint8_t kind, std::chrono::milliseconds limit) {
  auto msg = take(
      [&](const AppMsg& m) {
        const auto* r = std::get_if<ffi::Result>(&m);
        return r != nullptr && r->kind == kind;
      },
      limit);
  if (!msg) return std::nullopt;
  return std::get<ffi::Result>(*msg).code;
}

std::optional<std::string> Inbox::event(const std::string& prefix,
                                        std::chrono::milliseconds limit) {
  auto msg = take(
      [&](const AppMsg& m) {
        const auto* e = std::get_if<ffi::Event>(&m);
        return e != nullptr && e->line.starts_with(prefix);
      },
      limit);
  if (!msg) return std::nullopt;
  return std::get<ffi::Event>(*msg).line;
}

// Lines with the right head whose fields don't parse, or don't satisfy want, stay in the inbox.
std::optional<Fields> Inbox::event_where(const std::string& head,
                                         const std::function<bool(const Fields&)>& want,
                                         std::chrono::milliseconds limit) {
  auto msg = take(
      [&](const AppMsg& m) {
        const auto* e = std::get_if<ffi::Event>(&m);
        if (e == nullptr) return false;
        const auto fields = event_fields(e->line, head);
        return fields && want(*fields);
      },
      limit);
  if (!msg) return std::nullopt;
  return event_fields(std::get<ffi::Event>(*msg).line, head);
}

std::vector<int> service_ports_in_use(const NetNamespace& ns) {
  const std::string out = ns.exec("ss -Hlntu");
  std::vector<int> used;
  for (int port : kServicePorts) {
    // The colon and the space bound the number: ":80 " matches neither port 8080 nor port 1080.
    if (out.find(":" + std::to_string(port) + " ") != std::string::npos) used.push_back(port);
  }
  return used;
}

// proxy_args goes into the shell command unquoted so that it splits into option and value. The URL
// is quoted because it may hold characters such as "?" or "&".
std::string fetch(const NetNamespace& ns, const std::filesystem::path& out,
                  const std::string& proxy_args, const std::string& url) {
  ns.exec("curl -sS --max-time 30 -o " + out.string() + " " + proxy_args + " \"" + url + "\"");
  return read_file(out);
}

// Starts a download that stalls after its first 1000 bytes until finish is called. Each needs a
// directory of its own, since a go file left there would release it at once.
HeldDownload::HeldDownload(const NetNamespace& ns, std::filesystem::path dir,
                           const std::string& curl_args, const std::string& url)
    : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  const std::string body = (dir_ / "body").string();
  const std::string go = (dir_ / "go").string();
  // dd takes exactly the first 1000 bytes; then the pipe fills and curl
  // stops reading until the go file appears.
  const std::string command = "curl -sS --max-time 120 " + curl_args + " \"" + url +
                              "\" | { dd bs=1000 count=1 iflag=fullblock status=none; "
                              "while [ ! -e " +
                              go + " ]; do sleep 0.05; done; cat; } > " + body;
  // The thread uses this object and ns by reference, so ns must outlive the download. error_ is
  // written here and read only after the join, so it needs no lock.
  thread_ = std::thread([this, &ns, command] {
    try {
      error_ = ns.exec(command);
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  });
}

// Releases and joins a download the test left unfinished, for instance after a failed assertion;
// destroying a joinable thread would end the program.
HeldDownload::~HeldDownload() {
  if (thread_.joinable()) {
    std::string ignored;
    finish(&ignored);
  }
}

// Waits up to about 10 seconds for the first 1000 bytes. A body shorter than that never counts as
// started.
bool HeldDownload::started() const {
  const auto body = dir_ / "body";
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    // On an error file_size returns the largest possible value, which would pass the size test, so
    // ec must be checked as well.
    if (std::filesystem::file_size(body, ec) >= 1000 && !ec) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string HeldDownload::finish(std::string* error) {
  // Must come before the join: the shell loop has no time limit of its own and would wait for this
  // file forever. finish may be called only once, as a second join throws.
  write_file(dir_ / "go", "");
  thread_.join();
  *error = error_;
  return read_file(dir_ / "body");
}

void SystemMode::SetUpTestSuite() {
  topology_ = Topology::create(&why_, &no_namespaces_);
}

// Runs before each test, with a new client namespace on the shared topology, so interface and
// routing state in A does not carry over.
void SystemMode::SetUp() {
  if (!topology_ && no_namespaces_) GTEST_SKIP() << "no network namespaces: " << why_;
  // The namespaces work but a peer did not come up: that is a failure.
  ASSERT_TRUE(topology_) << why_;
  std::string why;
  a_ = topology_->attach_client(&why);
  ASSERT_TRUE(a_) << why;
  std::filesystem::create_directories(dir_ / "settings");  // no key overrides
  std::filesystem::create_directories(dir_ / "root" / "acl");
  write_file(dir_ / "root" / "acl" / "default.conf", kRules);
}

// A null ns means the test's own client namespace. A failed assertion leaves only this function,
// so a caller that must stop too has to check for the fatal failure itself.
void SystemMode::start_service(const NetNamespace* ns) {
  service_ = std::make_unique<ServiceProcess>(dir_ / "svc", (ns ? *ns : A()).name());
  ASSERT_TRUE(service_->start({{"TARNIX_SETTINGS_DIR", (dir_ / "settings").string()}}))
      << service_->stderr_text();
  ASSERT_TRUE(client_.hello_within(service_->pipe_path())) << service_->stderr_text();
}

// env must already be encrypted, as encrypt_env does, while config is plain JSON. An empty return
// means that the send failed or no result came in time, as distinct from an error code sent by the
// service.
std::optional<std::int32_t> SystemMode::setup(const std::string& env, const std::string& config) {
  if (!client_.send(ffi::Setup{env, config})) return std::nullopt;
  return inbox_.result(ffi::kResultSetup);
}

std::optional<std::int32_t> SystemMode::setup() {
  return setup(encrypt_env(env_json(dir_ / "root")), config_json());
}

std::optional<std::int32_t> SystemMode::start_system(const std::string& record) {
  if (!client_.send(ffi::StartSystem{record})) return std::nullopt;
  return inbox_.result(ffi::kResultStart);
}

// Other messages that arrive before the reply stay in the inbox.
bool SystemMode::hello(std::chrono::milliseconds limit) {
  if (!client_.send(ffi::Hello{ffi::kPipeVersion})) return false;
  return inbox_
      .take([](const AppMsg& m) { return std::holds_alternative<ffi::HelloReply>(m); }, limit)
      .has_value();
}

// May be called before the service exists; the log part is then empty.
std::string SystemMode::trace() const {
  return "\n--- pipe:\n" + inbox_.seen() + "--- service log:\n" +
         (service_ ? service_->log_text() + "--- stderr:\n" + service_->stderr_text() : "");
}

// Polls for about 10 seconds (100 waits of 100 ms) and returns the last reading, so an empty list
// means that all the ports were released.
std::vector<int> SystemMode::ports_still_used_after_wait() const {
  std::vector<int> used;
  for (int i = 0; i < 100; ++i) {
    used = service_ports_in_use(A());
    if (used.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  return used;
}

// Waits for the terminal event before looking at the ports, as they are expected to be free only
// after the core has ended.
void SystemMode::stop_core() {
  ASSERT_TRUE(client_.send(ffi::Stop{}));
  ASSERT_TRUE(inbox_.event("Terminal|", 20s)) << trace();
  EXPECT_EQ(ports_still_used_after_wait(), std::vector<int>{}) << A().exec("ss -Hlntup");
}

std::unique_ptr<PeerProcess> SystemMode::capture_uplink(const std::string& pcap) const {
  auto capture = std::make_unique<PeerProcess>(
      std::vector<std::string>{"ip", "netns", "exec", A().name(), "dumpcap", "-q", "-i", "wan0",
                               "-w", pcap},
      dir_ / "dumpcap.log");
  // dumpcap creates the file itself, so waiting for it keeps a test from sending traffic before
  // the capture is under way. The path must not exist beforehand, or the wait ends at once.
  EXPECT_TRUE(capture->wait_until([&] { return std::filesystem::exists(pcap); })) << capture->log();
  return capture;
}

// The filter stands in double quotes in a shell command, so it must not hold double quotes itself.
// Error text is discarded and never appears among the packets.
std::string SystemMode::captured(const std::string& pcap, const std::string& filter) const {
  return A().exec("tshark -n -r " + pcap + " -Y \"" + filter + "\" 2>/dev/null");
}

// Fetches the same file through the SOCKS and the HTTP proxy. The origin must have seen B's
// address as the client, which shows that the request left through the server in B and not
// straight from A.
void SystemMode::expect_fetches_through_proxy(const std::string& tag) {
  for (const auto& [name, proxy_args] :
       {std::pair{"socks", "--socks5-hostname " + kSocksProxy}, {"http", "-x " + kHttpProxy}}) {
    // Tag and proxy name make the path unique in the origin's log; with tag "x" the first is
    // "/file.bin?c=x-socks". Use a new tag for each call in a suite, because the log is shared.
    const std::string path = "/file.bin?c=" + tag + "-" + name;
    std::string got;
    try {
      got = fetch(A(), dir_ / "got.bin", proxy_args, kOriginByName + path);
    } catch (const std::exception& e) {
      ADD_FAILURE() << name << ": " << e.what() << trace();
      continue;
    }
    EXPECT_EQ(got, net().file) << name;
    EXPECT_EQ(net().origin_client_of(path), kAddrB) << name;
  }
}

}  // namespace tarnix::test
