// How a proxy request head is read and rewritten: its target, the keep-alive
// decisions, the hop-by-hop fields, and header-name case on the way through.
#include <gtest/gtest.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>

#include "core/inbound/http/proxy_headers.hpp"
#include "core/inbound/http/request_target.hpp"
#include "message_io.hpp"

namespace tarnix::core::inbound::http {
namespace {

namespace asio = boost::asio;

// A request head as the server parses it.
bhttp::request_header<> parse_head(std::string_view text) {
  // Feeds the whole text in one put, so it has to end with the blank line that closes a head. The
  // check is an EXPECT: a head the parser refuses fails the test but still returns whatever was
  // parsed.
  bhttp::request_parser<bhttp::string_body> parser;
  boost::system::error_code ec;
  parser.put(asio::buffer(text.data(), text.size()), ec);
  EXPECT_TRUE(parser.is_header_done()) << ec.message();
  return parser.get().base();
}

// A request head with the given "Name: value" lines inserted as they are,
// without the parser's checks, as the helpers may meet any field.
bhttp::request_header<> head_with(std::string_view lines) {
  // The start line is fixed as "GET / HTTP/1.1", also for the rows below that test version 10;
  // those pass their version to the helpers as a separate argument.
  bhttp::request_header<> head;
  head.method(bhttp::verb::get);
  head.target("/");
  head.version(11);
  while (!lines.empty()) {
    const auto end = lines.find("\r\n");
    const auto line = lines.substr(0, end);
    // Each line needs a colon, since both the name's length and the value's start are taken from
    // its position.
    const auto colon = line.find(':');
    auto value = line.substr(colon + 1);
    // Takes off one space at most; any further whitespace stays in the value for the helpers to
    // deal with.
    if (value.starts_with(' ')) value.remove_prefix(1);
    // insert, unlike set, keeps an earlier field of the same name, which the rows with two
    // Connection fields depend on.
    head.insert(boost::beast::string_view(line.data(), colon),
                boost::beast::string_view(value.data(), value.size()));
    // The last line may lack its CRLF: find then gives npos, the line is all that remains, and
    // removing it ends the loop.
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
  }
  return head;
}

std::string show(const std::optional<Address>& address) {
  return address ? address->to_string() : "none";
}

TEST(RequestTarget, FromEachForm) {
  struct Case {
    const char* head;
    const char* target;          // the address, or "none" for a 400
    const char* rewritten = "";  // the request target afterwards, when it changes
  };
  const Case cases[] = {
      {"GET http://Example.COM/a?b HTTP/1.1\r\n", "Example.COM:80"},
      {"GET https://example.com/ HTTP/1.1\r\n", "example.com:443"},
      {"GET HTTP://example.com:8080 HTTP/1.1\r\n", "example.com:8080"},
      {"GET http://user:pw@10.1.2.3:81/ HTTP/1.1\r\n", "10.1.2.3:81"},
      {"GET http://[::1]:8080/ HTTP/1.1\r\n", "[::1]:8080"},
      {"GET http://[zz]:8080/ HTTP/1.1\r\n", "none"},
      {"GET http://[fe80::1%25eth0]/ HTTP/1.1\r\n", "none"},
      // Not a strict dotted quad: a name, not an address.
      {"GET http://001.002.003.004/ HTTP/1.1\r\n", "001.002.003.004:80"},
      {"GET http://1.2.3.4.5/ HTTP/1.1\r\n", "1.2.3.4.5:80"},
      {"GET ftp://example.com/f HTTP/1.1\r\n", "none"},
      {"GET ftp://example.com:21/f HTTP/1.1\r\n", "example.com:21"},
      // A port that is no 16-bit number falls back to the scheme's.
      {"GET http://example.com:99999/ HTTP/1.1\r\n", "example.com:80"},
      {"GET http://example.com:/ HTTP/1.1\r\n", "example.com:80"},
      {"GET http:///x HTTP/1.1\r\n", "none"},
      {"GET mailto:x HTTP/1.1\r\n", "none"},
      {"CONNECT example.com:443 HTTP/1.1\r\n", "example.com:443"},
      {"CONNECT example.com HTTP/1.1\r\n", "example.com:80"},
      {"CONNECT [::1]:443 HTTP/1.1\r\n", "[::1]:443"},
      {"CONNECT 127.0.0.1:443/x HTTP/1.1\r\n", "none"},
      {"GET /p?q=1 HTTP/1.1\r\nHost: Example.com:8080\r\n", "Example.com:8080",
       "http://Example.com:8080/p?q=1"},
      {"GET /p HTTP/1.1\r\nHost: [::1]:8080\r\n", "[::1]:8080", "http://[::1]:8080/p"},
      {"GET /p HTTP/1.1\r\nHost: [nope]:8080\r\n", "none"},
      {"GET /p HTTP/1.1\r\nHost: a.test\r\nHost: b.test\r\n", "a.test:80", "http://a.test/p"},
      {"GET /p HTTP/1.1\r\nHost: a\xc3\xa9.test\r\n", "none"},
      {"GET /p HTTP/1.1\r\nHost: \r\n", "none"},
      {"GET /p HTTP/1.1\r\n", "none"},
      {"OPTIONS * HTTP/1.1\r\nHost: a.test:81\r\n", "a.test:81", "http://a.test:81"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto head = parse_head(std::string(c.head) + "\r\n");
    // Copied before the call, because request_target may rewrite the target inside this head.
    const std::string before(head.target());
    const auto target = request_target(head);
    EXPECT_EQ(show(target ? std::optional(target->address) : std::nullopt), c.target);
    const std::string after(head.target());
    // An empty `rewritten` means the target must be untouched, which also covers refused heads:
    // "/p" without a Host stays "/p".
    EXPECT_EQ(after, *c.rewritten ? c.rewritten : before);
  }
}

TEST(ProxyHeaders, KeepAliveDecision) {
  struct Case {
    unsigned version;
    const char* fields;
    // Whether Proxy-Connection has a say: the same HTTP/1.0 "Proxy-Connection: keep-alive" keeps
    // the connection with true and not with false.
    bool consult_proxy_connection;
    bool keep;
  };
  // With no deciding field the version decides: 1.1 keeps, 1.0 closes. When Connection is repeated
  // the later field wins, so on 1.0 "close" then "keep-alive" keeps, and the reverse closes. A
  // value with a byte such as \xff does not count, which leaves 1.0 at its default.
  const Case cases[] = {
      {11, "", true, true},
      {10, "", true, false},
      {11, "Connection: close\r\n", true, false},
      {11, "Connection: CLOSE\r\n", true, false},
      // Only a whole "close" value closes; a listed one does not decide.
      {11, "Connection: close, foo\r\n", true, true},
      {10, "Connection: Upgrade, Keep-Alive\r\n", true, true},
      {10, "Proxy-Connection: keep-alive\r\n", true, true},
      {10, "Proxy-Connection: keep-alive\r\n", false, false},
      {11, "Proxy-Connection: keep-alive\r\nConnection: close\r\n", true, false},
      {10, "Connection: close\r\nConnection: keep-alive\r\n", true, true},
      {10, "Connection: keep-alive\r\nConnection: close\r\n", true, false},
      {10, "Connection: keep-alive\xff\r\n", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    const auto head = head_with(c.fields);
    EXPECT_EQ(check_keep_alive(c.version, head, c.consult_proxy_connection), c.keep);
  }
}

TEST(ProxyHeaders, StripAndConnectionField) {
  struct Case {
    unsigned version;
    const char* fields;
    bool keep;
    // The field lines expected afterwards, in order and with their case kept; the start line and
    // the closing blank line are added in the comparison.
    const char* after;
  };
  // A Connection field is written only where the wish differs from the version's default: 1.1 gets
  // "close" when not keeping, 1.0 gets "keep-alive" when keeping, and the other two pairs get
  // nothing.
  const Case cases[] = {
      {11,
       "Connection: Upgrade, X-Custom\r\nUpgrade: websocket\r\nX-Custom: 1\r\nX-Other: 2\r\n"
       "Keep-Alive: 5\r\nTE: trailers\r\nTrailer: X\r\nProxy-Authorization: Basic eDp5\r\n"
       "Proxy-Authenticate: Basic\r\nTransfer-Encoding: chunked\r\n",
       true, "X-Other: 2\r\n"},
      // "close" alone names no field.
      {11, "Connection: close\r\nclose: 1\r\nX-a: b\r\n", false,
       "close: 1\r\nX-a: b\r\nConnection: close\r\n"},
      {10, "Proxy-Connection: keep-alive, X-Gone\r\nX-Gone: 1\r\nx-StAy: 2\r\n", true,
       "x-StAy: 2\r\nConnection: keep-alive\r\n"},
      {10, "X-a: b\r\n", false, "X-a: b\r\n"},
      {11, "X-a: b\r\n", true, "X-a: b\r\n"},
      // Pieces that are no field names remove nothing.
      {11, "Connection: ,, bad name, X-a\r\nX-a: 1\r\nbad: 2\r\n", true, "bad: 2\r\n"},
      {11, "Connection: X-a\xff\r\nX-a: 1\r\n", true, "X-a: 1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    auto head = head_with(c.fields);
    // Stripping comes first: it removes Connection itself, so in the other order it would take
    // away the field just set.
    strip_hop_by_hop_headers(head);
    set_connection_header(c.version, head, c.keep);
    EXPECT_EQ(serialize_head(head), std::string("GET / HTTP/1.1\r\n") + c.after + "\r\n");
  }
}

TEST(ProxyHeaders, ConnectionListedNames) {
  // Spaces around a piece go, while its case and empty pieces stay, so "a, B ,,c" yields "a", "B",
  // "" and "c". The field that is just "close" and the one holding a control character add
  // nothing, and reading goes on to "e".
  const auto head =
      head_with("Connection: a, B ,,c\r\nConnection: close\r\nConnection: d\x01\r\nConnection: e");
  EXPECT_EQ(connection_listed_names(head, "connection"),
            (std::vector<std::string>{"a", "B", "", "c", "e"}));
}

}  // namespace
}  // namespace tarnix::core::inbound::http
