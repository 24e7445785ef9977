// The HTTP proxy inbound against real clients and servers on loopback: curl
// as the client, a recording Python origin, openssl s_server behind CONNECT.
// Routing is direct (proxy mode 2); 127.0.0.2 is refused by a rule.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_test_support.hpp"
#include "base/task.hpp"
#include "base/unique_fd.hpp"
#include "core/app/app_context.hpp"
#include "core/inbound/http/http_server.hpp"
#include "test_support/loopback.hpp"
#include "test_support/peer_process.hpp"
#include "test_support/ports.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::core::inbound::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;

// A plain blocking client socket to the proxy, for what curl cannot send.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A constructor cannot use ASSERT macros, which return from the function, so the outcome is
    // stored and each test asserts connected() itself.
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool connected() const { return connected_; }
  // A failed assertion here leaves only this function; the calling test goes on. MSG_NOSIGNAL
  // turns a write to a closed connection into an error instead of a SIGPIPE that would end the
  // test process.
  void send(std::string_view text) {
    ASSERT_EQ(::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  // Closes the sending half only: the proxy sees the end of input while its answer can still be
  // read.
  void shutdown_send() { ::shutdown(fd_.get(), SHUT_WR); }
  // Everything until the proxy closes the connection.
  std::string read_all() {
    const auto bytes = test::read_to_end(fd_.get());
    return std::string(bytes.begin(), bytes.end());
  }
  // Reads until `needle` has arrived (or the connection ends).
  std::string read_until(std::string_view needle) {
    std::string got;
    char buf[4096];
    while (got.find(needle) == std::string::npos) {
      // The ten seconds apply to each wait, not to the whole read. On a timeout, end of stream or
      // error the text so far is returned, so callers notice a missing needle through their own
      // checks. The text may also run past the needle, because whole buffers are appended.
      if (!test::wait_ready(fd_.get(), POLLIN, 10'000)) break;
      const auto n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  base::UniqueFd fd_;
  bool connected_ = false;
};

// Runs the origin as a child process and the proxy inside the test process, on two threads. Tests
// start a listener, send requests through it and then compare what the client got with what the
// origin recorded in requests.jsonl.
class HttpProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    origin_port_ = test::free_loopback_port();
    origin_ = std::make_unique<test::PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3", TARNIX_HTTP_ORIGIN_SCRIPT,
                                 std::to_string(origin_port_), (dir_ / "requests.jsonl").string()},
        dir_ / "origin.log");
    // Waits until the origin reports that it is up; without this an early request could be refused
    // and look like a proxy failure.
    ASSERT_TRUE(origin_->wait_log("origin ready")) << origin_->log();

    // Gives the tests a target that the rules turn down although it is a loopback address like the
    // origin's.
    app::testing::write_rules(dir_, "default.conf", "IP-CIDR,127.0.0.2/32,REJECT\n");
    auto config = app::testing::test_config();
    config.ctl.proxy_mode = 2;  // unmatched targets go direct
    relay::SocketOptions options;
    options.out_if_luid = ::if_nametoindex("lo");
    auto app = app::build_app_context(options, dir_.path(), config);
    ASSERT_TRUE(app) << app.error();
    app_ = *app;

    // Both threads run the same io_context, so handlers of different connections can run at the
    // same time. The work guard keeps run() from returning before a test has started its listener.
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }

  // The order matters: stop accepting, release the work guard so that run() can return once
  // nothing is pending, wait, then force the stop and join.
  void TearDown() override {
    for (auto& task : listeners_)
      task.abort();
    work_.reset();
    // Connections end when their clients have gone; a straggler is cut.
    for (int i = 0; i < 500 && !io_.stopped(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io_.stop();
    for (auto& thread : threads_)
      thread.join();
  }

  // Starts a proxy listener on a port of its own; `with_outbound` false
  // leaves no active outbound.
  std::uint16_t start_proxy(bool with_outbound = true) {
    // Port 0 lets the system choose a free port. It is read back at once, because the acceptor is
    // moved into the accept loop below.
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor.local_endpoint().port();
    proxy::InboundContext context;
    context.app = app_;
    if (with_outbound) {
      context.outbound = [] { return std::optional<ResolvedOutbound>(ResolvedOutbound{}); };
    } else {
      context.outbound = [] { return std::optional<ResolvedOutbound>(); };
    }
    // The task is kept so that TearDown can abort the accept loop, which would otherwise hold the
    // io_context open.
    listeners_.push_back(
        base::spawn(io_, http_accept_loop(HttpInbound{std::move(acceptor), {}, context})));
    return port;
  }

  std::string origin(std::string_view path, std::string_view host = "127.0.0.1") const {
    return fmt::format("http://{}:{}{}", host, origin_port_, path);
  }

  // Standard error is merged into the result, so a curl failure shows up in the text that
  // assertions print. The time limit keeps a stalled proxy from hanging the test.
  static std::string curl(std::uint16_t proxy, const std::string& args) {
    return test::run_command(
        fmt::format("curl -sS --max-time 20 -x http://127.0.0.1:{} {} 2>&1", proxy, args));
  }

  // A file that does not exist yet reads as empty text, so "nothing reached the origin" can be
  // checked either way.
  std::string log_text() const {
    const auto path = dir_ / "requests.jsonl";
    return std::filesystem::exists(path) ? test::read_file(path) : std::string();
  }

  // What the origin received, one record per request.
  std::vector<json> requests() const {
    std::vector<json> out;
    std::istringstream lines(log_text());
    for (std::string line; std::getline(lines, line);)
      out.push_back(json::parse(line));
    return out;
  }

  // Matches the name exactly, case included, so a lookup that succeeds also proves that the
  // spelling survived. The first match wins.
  static std::optional<std::string> header(const json& request, std::string_view name) {
    for (const auto& field : request["headers"])
      if (field[0].get<std::string>() == name) return field[1].get<std::string>();
    return std::nullopt;
  }
  // Ignores case, which suits checks for absence: a dropped field must not come through under
  // another spelling.
  static bool has_header_any_case(const json& request, std::string name) {
    for (const auto& field : request["headers"]) {
      auto n = field[0].get<std::string>();
      if (strcasecmp(n.c_str(), name.c_str()) == 0) return true;
    }
    return false;
  }

  // Declared first and so destroyed last: the origin process, whose log and records are in this
  // directory, goes before it.
  test::TempDir dir_;
  std::uint16_t origin_port_ = 0;
  std::unique_ptr<test::PeerProcess> origin_;
  std::shared_ptr<app::AppContext> app_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
  std::vector<base::Task<void>> listeners_;
};

// Connection names X-Drop-Me, which makes that field hop-by-hop for this request; it has to vanish
// together with the fixed set. Field spelling is checked in both directions, X-MiXeD-Case on the
// way out and X-Origin-MiXeD on the way back.
TEST_F(HttpProxy, ForwardsRequestWithoutHopByHopFieldsAndKeepsCase) {
  const auto proxy = start_proxy();
  const auto out =
      curl(proxy, fmt::format("-i -H 'X-MiXeD-Case: Yes' -H 'Proxy-Authorization: Basic eDp5' "
                              "-H 'Connection: X-Drop-Me' -H 'X-Drop-Me: 1' -H 'Keep-Alive: 5' "
                              "--data-binary 'field=value&x=1' {}",
                              origin("/post")));
  EXPECT_NE(out.find("echo:field=value&x=1"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\nX-Origin-MiXeD: kept\r\n"), std::string::npos) << out;

  const auto got = requests();
  ASSERT_EQ(got.size(), 1u);
  const auto& request = got[0];
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["target"], "/post");  // origin form towards the origin
  EXPECT_EQ(request["body"], "field=value&x=1");
  EXPECT_EQ(header(request, "X-MiXeD-Case"), "Yes");
  for (const char* dropped :
       {"Proxy-Authorization", "Proxy-Connection", "X-Drop-Me", "Keep-Alive", "Connection"})
    EXPECT_FALSE(has_header_any_case(request, dropped)) << dropped;
}

// The same chunked POST goes to both URLs. The first shows that the request body arrives whole,
// the second that an answer sent in pieces does.
TEST_F(HttpProxy, ChunkedBodiesTravelBothWays) {
  const auto proxy = start_proxy();
  const auto out = curl(proxy, fmt::format("-H 'Transfer-Encoding: chunked' --data-binary "
                                           "'chunked request body' {} {}",
                                           origin("/up"), origin("/chunked")));
  EXPECT_NE(out.find("echo:chunked request body"), std::string::npos) << out;
  EXPECT_NE(out.find("first piece;second piece;third piece"), std::string::npos) << out;
  EXPECT_EQ(requests().at(0)["body"], "chunked request body");
}

// One curl process fetches the three URLs in turn and prints the bodies back to back, hence "third
// piece" directly followed by "hello /a" and "hello /b".
TEST_F(HttpProxy, OneClientConnectionReusesOneUpstreamConnection) {
  const auto proxy = start_proxy();
  // The chunked answer comes first: its connection is reused only once the
  // whole body has been read.
  const auto out =
      curl(proxy, fmt::format("{} {} {}", origin("/chunked"), origin("/a"), origin("/b")));
  EXPECT_NE(out.find("third piecehello /ahello /b"), std::string::npos) << out;
  const auto got = requests();
  ASSERT_EQ(got.size(), 3u);
  // The origin numbers its connections; the value 1 on each record means that it accepted no
  // second one for these requests.
  for (const auto& request : got)
    EXPECT_EQ(request["conn"], 1) << request.dump();
}

TEST_F(HttpProxy, AnswerToHeadHasNoBody) {
  const auto proxy = start_proxy();
  RawClient client(proxy);
  ASSERT_TRUE(client.connected());
  // The origin announces chunks it does not send; the next answer on the
  // same connection must not be taken for them.
  client.send(fmt::format("HEAD {} HTTP/1.1\r\n\r\n", origin("/chunked")));
  const auto head = client.read_until("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  // Connection: close makes the proxy end the connection after this answer, which is what lets
  // read_all return.
  client.send(fmt::format("GET {} HTTP/1.1\r\nConnection: close\r\n\r\n", origin("/a")));
  const auto rest = client.read_all();
  // Body bytes of the HEAD answer arriving late would stand before this status line and break the
  // check.
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << rest;
  EXPECT_TRUE(rest.ends_with("hello /a")) << rest;
  const auto got = requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["conn"], got[1]["conn"]);
}

// The connection numbers should follow a pattern like 1, 2, 2: the first is given up after its
// answer, and the next one serves both remaining requests.
TEST_F(HttpProxy, ClosingAnswerIsNotReused) {
  const auto proxy = start_proxy();
  curl(proxy, fmt::format("{} {} {}", origin("/close"), origin("/a"), origin("/b")));
  const auto got = requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0]["conn"], got[1]["conn"]);
  EXPECT_EQ(got[1]["conn"], got[2]["conn"]);
}

TEST_F(HttpProxy, RequestWhileEarlierBodyStreamsOpensSecondConnection) {
  const auto proxy = start_proxy();
  std::string slow;
  std::thread first([&] { slow = curl(proxy, origin("/slow")); });
  // The slow answer's head is out and its body waits for the next request.
  ASSERT_TRUE(origin_->wait_until([&] { return !log_text().empty(); }));
  // The record proves only that the request arrived; the pause gives the answer's head time to
  // pass through the proxy.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // If the proxy held this request back until the slow body had ended, the two would wait for each
  // other.
  const auto second = curl(proxy, origin("/quick"));
  first.join();
  EXPECT_EQ(second, "hello /quick");
  EXPECT_EQ(slow, "first piece;second piece;third piece");
  const auto got = requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0]["conn"], got[1]["conn"]);
}

// The client's version is carried through: the origin sees HTTP/1.0 as well, and its chunked
// answer has to be unwrapped because HTTP/1.0 has no chunked coding.
TEST_F(HttpProxy, Http10ClientGetsHttp10Answers) {
  const auto proxy = start_proxy();
  const auto out = curl(proxy, fmt::format("--http1.0 -i {} {}", origin("/a"), origin("/chunked")));
  EXPECT_NE(out.find("HTTP/1.0 200 OK\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("hello /a"), std::string::npos) << out;
  // Without chunks a body of unknown length ends with the connection.
  EXPECT_NE(out.find("first piece;second piece;third piece"), std::string::npos) << out;
  EXPECT_EQ(out.find("Transfer-Encoding"), std::string::npos) << out;
  const auto got = requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["version"], "HTTP/1.0");
}

// An HTTP/1.0 connection persists only if that is agreed explicitly. The client's Proxy-Connection
// becomes a plain Connection field towards the origin, and the answer to the client confirms it.
TEST_F(HttpProxy, Http10KeepAliveIsAnnouncedBothWays) {
  const auto proxy = start_proxy();
  RawClient client(proxy);
  ASSERT_TRUE(client.connected());
  client.send(fmt::format("GET {} HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n", origin("/a")));
  const auto first = client.read_until("hello /a");
  EXPECT_TRUE(first.starts_with("HTTP/1.0 200 OK\r\n")) << first;
  EXPECT_NE(first.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << first;
  // This request no longer asks for keep-alive, so the proxy closes after answering and read_all
  // comes to its end.
  client.send(fmt::format("GET {} HTTP/1.0\r\n\r\n", origin("/b")));
  const auto second = client.read_all();
  EXPECT_NE(second.find("hello /b"), std::string::npos) << second;
  const auto got = requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(header(got[0], "Connection"), "keep-alive");
  EXPECT_FALSE(has_header_any_case(got[0], "Proxy-Connection"));
  EXPECT_EQ(got[0]["conn"], got[1]["conn"]);
}

// The -p option makes curl open a tunnel even for plain http. Inside it curl talks to the origin
// directly, so targets are in origin form, and the CONNECT itself leaves no record.
TEST_F(HttpProxy, ConnectTunnelsPlainHttp) {
  const auto proxy = start_proxy();
  const auto out = curl(proxy, fmt::format("-p {} {}", origin("/one"), origin("/two")));
  EXPECT_EQ(out, "hello /onehello /two");
  const auto got = requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["target"], "/one");
}

// The tunnelled GET is sent in one call with the CONNECT head, so the proxy may read both at once.
// Bytes after the blank line belong to the tunnel and must reach the origin.
TEST_F(HttpProxy, ConnectForwardsBytesSentWithTheRequestHead) {
  const auto proxy = start_proxy();
  RawClient client(proxy);
  ASSERT_TRUE(client.connected());
  client.send(
      fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n"
                  "GET /early HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                  origin_port_));
  const auto out = client.read_all();
  // The CONNECT answer is a bare head, so the origin's status line follows its blank line
  // immediately.
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 200 OK\r\n")) << out;
  EXPECT_TRUE(out.ends_with("hello /early")) << out;
}

TEST_F(HttpProxy, ConnectCarriesTls) {
  const auto proxy = start_proxy();
  test::run_command(fmt::format(
      "cd {} && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-keyout ca.key -out ca.pem -days 30 -subj '/CN=Test CA' "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
      ">/dev/null 2>&1 && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key "
      "-out server.csr -subj /CN=localhost >/dev/null 2>&1 && "
      "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > ext "
      "&& "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
      "-days 30 -extfile ext >/dev/null 2>&1",
      dir_.path().string()));
  const auto tls_port = test::free_loopback_port();
  test::PeerProcess server(
      {"openssl", "s_server", "-accept", fmt::format("127.0.0.1:{}", tls_port), "-cert",
       (dir_ / "server.pem").string(), "-key", (dir_ / "server.key").string(), "-www"},
      dir_ / "s_server.log");
  ASSERT_TRUE(server.wait_log("ACCEPT")) << server.log();
  const auto out = curl(proxy, fmt::format("--cacert {} https://127.0.0.1:{}/",
                                           (dir_ / "ca.pem").string(), tls_port));
  // With -www the server answers with a status page that contains its own command line, so finding
  // the name there shows that the encrypted exchange worked end to end.
  EXPECT_NE(out.find("s_server"), std::string::npos) << out;
}

TEST_F(HttpProxy, FailuresAreAnsweredWithEmptyStatuses) {
  const auto proxy = start_proxy();
  // Nothing listens on this port, so connecting to it is refused.
  const auto closed_port = test::free_loopback_port();
  struct Case {
    const char* name;
    std::string args;
    const char* code;
  };
  // The two ftp rows differ only in the port: without one the request is answered 400, with one it
  // gets as far as a 500.
  const Case cases[] = {
      {"refused upstream", fmt::format("http://127.0.0.1:{}/", closed_port), "500"},
      {"rejected by rule", origin("/x", "127.0.0.2"), "500"},
      {"scheme without port", "ftp://127.0.0.1/file", "400"},
      {"scheme with port", fmt::format("ftp://127.0.0.1:{}/file", origin_port_), "500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out =
        curl(proxy, fmt::format("-o /dev/null -w '%{{http_code}}' {} || true", c.args));
    EXPECT_TRUE(out.ends_with(c.code)) << out;
  }
  // A refused CONNECT has no final response, so the status is taken from http_connect instead of
  // http_code. It also makes curl fail, and "|| true" keeps the command's own status at zero.
  const auto connect =
      curl(proxy, fmt::format("-p -o /dev/null -w '%{{http_connect}}' http://127.0.0.1:{}/ || true",
                              closed_port));
  EXPECT_TRUE(connect.ends_with("500")) << connect;
  // Two of the cases name the origin's port, yet no request may have been recorded there.
  EXPECT_EQ(log_text(), "");
}

TEST_F(HttpProxy, RawRequestFailures) {
  const auto proxy = start_proxy();
  struct Case {
    const char* name;
    std::string request;
    const char* answer;  // start of the reply
  };
  // Answers are compared as prefixes. Where the text runs to the blank line it fixes the whole
  // head: the request without Host gets no Connection field, the HTTP/2 preface gets "Connection:
  // close".
  const Case cases[] = {
      {"origin form without Host", "GET /nohost HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
      {"Host with a control byte", "GET /x HTTP/1.1\r\nHost: 127.0.0.1\x01\r\n\r\n",
       "HTTP/1.1 400"},
      {"bad IPv6 literal", "GET http://[zz]:80/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"malformed head", "NOT A REQUEST\r\n\r\n", "HTTP/1.1 400"},
      {"https upstream", "GET https://127.0.0.1:9/ HTTP/1.1\r\n\r\n", "HTTP/1.1 500"},
      // Refused by the HTTP/1 parser, never served.
      {"HTTP/2 prior knowledge", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(proxy);
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    // Ends the input after the one request, so that the proxy has no further request to wait for
    // and read_all can finish.
    client.shutdown_send();
    const auto out = client.read_all();
    EXPECT_TRUE(out.starts_with(c.answer)) << out;
  }
}

// The request line has no authority, so both address and port come from the Host field. The query
// must survive, and "close" is passed on to the origin as well as returned to the client.
TEST_F(HttpProxy, OriginFormTakesTargetFromHost) {
  const auto proxy = start_proxy();
  RawClient client(proxy);
  ASSERT_TRUE(client.connected());
  client.send(
      fmt::format("GET /viahost?q=1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n",
                  origin_port_));
  const auto out = client.read_all();
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
  EXPECT_NE(out.find("\r\nConnection: close\r\n"), std::string::npos) << out;
  const auto got = requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["target"], "/viahost?q=1");
  EXPECT_EQ(header(got[0], "Connection"), "close");
}

TEST_F(HttpProxy, NoActiveOutboundAnswers500) {
  const auto proxy = start_proxy(false);
  for (const auto& args : {origin("/a"), "-p " + origin("/a")}) {
    // Prints both codes because the 500 lands in a different one each time: roughly 500/000 for
    // the plain request and 000/500 for the CONNECT.
    const auto out = curl(
        proxy, fmt::format("-o /dev/null -w '%{{http_code}}/%{{http_connect}}' {} || true", args));
    EXPECT_NE(out.find("500"), std::string::npos) << out;
  }
  EXPECT_EQ(log_text(), "");
}

}  // namespace
}  // namespace tarnix::core::inbound::http
