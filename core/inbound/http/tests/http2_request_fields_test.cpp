// The header block a proxied request becomes on an HTTP/2 connection.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "upstream_h2.hpp"

namespace tarnix::core::inbound::http {
namespace {

using FieldList = std::vector<std::pair<std::string, std::string>>;

// Compares the whole list, so order, lower-casing and omissions are checked together: a stray or
// misplaced field fails its row.
TEST(Http2RequestFields, PseudoHeadersFirstAndNoConnectionSpecificFields) {
  struct Row {
    const char* name;
    std::string target;  // as the request service hands it over
    FieldList in;
    FieldList out;
  };
  // In the first row the authority keeps the URI's capital E although Host spells it in lower
  // case, which shows that the URI wins. In the last, eight fields go in and two come out behind
  // the four pseudo-headers.
  const std::vector<Row> rows = {
      {"absolute URI, names lowered, order kept",
       "https://Example.test:8443/a/b?q=1",
       {{"Host", "example.test:8443"}, {"X-MiXeD", "1"}, {"Accept", "*/*"}},
       {{":method", "GET"},
        {":scheme", "https"},
        {":authority", "Example.test:8443"},
        {":path", "/a/b?q=1"},
        {"x-mixed", "1"},
        {"accept", "*/*"}}},
      {"user information is not part of the authority, empty path is /",
       "https://user:pw@example.test",
       {},
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "example.test"}, {":path", "/"}}},
      {"connection-specific fields left out, TE only as trailers",
       "https://example.test/",
       {{"Connection", "keep-alive"},
        {"Keep-Alive", "5"},
        {"Proxy-Connection", "keep-alive"},
        {"Transfer-Encoding", "chunked"},
        {"Upgrade", "websocket"},
        {"TE", "gzip"},
        {"te", "trailers"},
        {"Cookie", "a=1"}},
       {{":method", "GET"},
        {":scheme", "https"},
        {":authority", "example.test"},
        {":path", "/"},
        {"te", "trailers"},
        {"cookie", "a=1"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bhttp::request_header<> request;
    request.method(bhttp::verb::get);
    request.version(11);
    // insert adds a field even when its name is already there; set would replace it, and the row
    // with both TE and te would lose its gzip entry.
    for (const auto& [name, value] : row.in)
      request.insert(name, value);
    auto uri = parse_request_uri(row.target);
    // Ends the test at a target that does not parse, since the next line dereferences the result.
    ASSERT_TRUE(uri);
    EXPECT_EQ(http2_request_fields(request, *uri), row.out);
  }
}

}  // namespace
}  // namespace tarnix::core::inbound::http
