/*
 * Checks how xhttp requests are shaped: normalized paths and URLs, session ids, the padded
 * referer, the order and origin of header fields, and the per-request signature. Most tests start
 * from settings(), change the fields they care about, and compare the resulting HeaderMap through
 * names and value_of. Random output is tested by drawing many times and collecting the results in
 * a set, which shows both the range and the absence of repeats.
 */
#include "core/relay/xhttp/request_shaping.hpp"

#include <gtest/gtest.h>

#include <set>

#include "crypto/base64.hpp"

namespace tarnix::core::xhttp {
namespace {

// Fields not assigned here keep the defaults of XhttpSettings itself; build_xhttp_settings is not
// involved. Tests that depend on padding set it themselves.
XhttpSettings settings(std::string host = "h.test", std::string path = "/x") {
  XhttpSettings s;
  s.host = std::move(host);
  s.path = std::move(path);
  s.psk = crypto::SecretBytes(base::as_bytes("12345678"));
  return s;
}

// Keeps field order and repeated names, so comparing the result with a list also catches a moved,
// extra or duplicated field.
std::vector<std::string> names(const HeaderMap& h) {
  std::vector<std::string> out;
  for (const auto& [name, value] : h.fields())
    out.push_back(name);
  return out;
}

// The marker keeps a missing field apart from one sent with an empty value, a difference the
// Profiles cases rely on.
std::string value_of(const HeaderMap& h, std::string_view name) {
  return std::string(h.first(name).value_or("<absent>"));
}

TEST(XhttpRequest, PathsAndUris) {
  // Anything from the question mark on is cut, then a slash is added at whichever end lacks one.
  // "/abc/?x=1" becomes "/abc/", while "?only" is left empty and becomes a single "/".
  const std::pair<std::string, std::string> paths[] = {
      {"", "/"},      {"abc", "/abc/"},  {"/abc/?x=1", "/abc/"},
      {"?only", "/"}, {"/a/b", "/a/b/"}, {"/", "/"},
  };
  for (const auto& [in, want] : paths) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalize_xhttp_path(in), want);
  }

  // A suffix follows the path's closing slash and gets no slash of its own. The host is lowercased
  // and the https default port 443 dropped, but 8443 stays, and "%20" in a path is not escaped a
  // second time.
  struct Case {
    std::string host, path;
    std::optional<std::string_view> suffix;
    XhttpUri want;
  } const uris[] = {
      {"h.test", "", std::nullopt, {"h.test", "/"}},
      {"h.test:8443", "api", std::nullopt, {"h.test:8443", "/api/"}},
      {"h.test", "/x?q=1", "S", {"h.test", "/x/S"}},
      {"h.test", "/a%20b", std::nullopt, {"h.test", "/a%20b/"}},
      {"H.Test:443", "/x", "S", {"h.test", "/x/S"}},
      {"[::1]:9", "/", std::nullopt, {"[::1]:9", "/"}},
  };
  for (const auto& c : uris) {
    SCOPED_TRACE(c.host + " " + c.path);
    auto uri = xhttp_url(settings(c.host, c.path), c.suffix);
    ASSERT_TRUE(uri) << uri.error().display();
    EXPECT_EQ(*uri, c.want);
  }

  // The sequence number is the last path segment, in decimal after the session id: 17 gives
  // "/x/S/17".
  for (std::uint64_t seq : {0u, 1u, 17u}) {
    auto uri = packet_up_url(settings(), "S", seq);
    ASSERT_TRUE(uri);
    EXPECT_EQ(uri->path, "/x/S/" + std::to_string(seq));
  }

  // The error text is pinned whole, including the raw URL with its already normalized path, so
  // rewording the message breaks this test.
  auto bad = xhttp_url(settings("bad host", "/x"), std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), base::IoKind::Other);
  EXPECT_EQ(bad.error().display(),
            "invalid xhttp uri: not an absolute https URL with a host (raw=\"https://bad "
            "host/x/\")");
  // An empty host would make the path's first segment the host.
  for (const char* host : {"", "h.test/y", "h.test?q", "h.test#f"}) {
    SCOPED_TRACE(host);
    // "h.test/y" would still form a well-formed URL, with host h.test and the rest pushed into the
    // path, so a parser's success alone is not enough to accept the host.
    EXPECT_FALSE(xhttp_url(settings(host, "/x"), std::nullopt));
  }
}

TEST(XhttpRequest, SessionIds) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_session_id();
    ASSERT_EQ(id.size(), 36u);
    // This is the text form of a version 4 UUID: hyphens split 36 characters into groups of 8, 4,
    // 4, 4 and 12. Index 14 holds the version digit. Index 19 holds the variant, whose top two
    // bits are 10, which leaves 8, 9, a or b.
    for (std::size_t at : {8u, 13u, 18u, 23u})
      EXPECT_EQ(id[at], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(XhttpRequest, PaddingReferer) {
  XhttpSettings s = settings("h.test:8443", "api?q");
  // Equal bounds fix the length, and 0 leaves the parameter in place with an empty value. The
  // query in the configured path "api?q" must be gone before x_padding is added.
  s.padding_min = s.padding_max = 0;
  EXPECT_EQ(padding_referer(s), "https://h.test:8443/api/?x_padding=");

  s.padding_min = 3;
  s.padding_max = 6;
  std::set<std::size_t> lengths;
  const std::string prefix = "https://h.test:8443/api/?x_padding=";
  // Both bounds are inclusive, so four lengths are possible. With even draws, 400 rounds miss a
  // given length with chance 0.75 to the power 400, which is practically never.
  for (int i = 0; i < 400; ++i) {
    const std::string referer = padding_referer(s);
    // Must stop the test on failure: the substr below throws if the referer is shorter than the
    // prefix.
    ASSERT_EQ(referer.substr(0, prefix.size()), prefix);
    const std::string letters = referer.substr(prefix.size());
    EXPECT_EQ(letters.find_first_not_of('X'), std::string::npos);
    lengths.insert(letters.size());
  }
  EXPECT_EQ(lengths, (std::set<std::size_t>{3, 4, 5, 6}));
}

TEST(XhttpRequest, DefaultHeaderOrder) {
  const std::vector<std::string> browser = {"user-agent",
                                            "sec-ch-ua",
                                            "sec-ch-ua-mobile",
                                            "sec-ch-ua-platform",
                                            "dnt",
                                            "accept-language",
                                            "sec-fetch-mode",
                                            "sec-fetch-dest",
                                            "sec-fetch-site",
                                            "priority",
                                            "cache-control",
                                            "pragma",
                                            "accept"};
  // Works on a copy, so each expectation starts from the same thirteen names and differs only in
  // its tail.
  auto with = [&](std::vector<std::string> tail) {
    auto all = browser;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const HeaderMap get = build_xhttp_headers(settings(), "https://h.test/x/?x_padding=X", false);
  EXPECT_EQ(names(get), with({"referer", "x-tn-sig"}));
  // The last argument marks a request that gets a content-type, placed before the referer; the
  // other fields stay as they were.
  const HeaderMap post = build_xhttp_headers(settings(), "https://h.test/x/?x_padding=X", true);
  EXPECT_EQ(names(post), with({"content-type", "referer", "x-tn-sig"}));
  EXPECT_EQ(value_of(post, "content-type"), "application/grpc");

  EXPECT_EQ(value_of(get, "user-agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/128.0.0.0 Safari/537.36");
  EXPECT_EQ(value_of(get, "sec-ch-ua"),
            R"("Not_A Brand";v="8", "Chromium";v="128", "Google Chrome";v="128")");
  EXPECT_EQ(value_of(get, "sec-ch-ua-platform"), "\"Windows\"");
  EXPECT_EQ(value_of(get, "referer"), "https://h.test/x/?x_padding=X");
}

TEST(XhttpRequest, Profiles) {
  const std::string chrome =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/128.0.0.0 Safari/537.36";
  // A profile keyword must match the whole value, in any letter case: "FireFox" selects a profile,
  // "firefox/1" is sent as written without browser fields. "GOLANG" removes the agent field, an
  // empty agent is sent empty, and a non-ASCII one falls back to the default browser profile.
  struct Case {
    const char* name;
    std::vector<config::HeaderSpec> headers;
    std::string agent;              // "<absent>" when none goes out
    std::vector<std::string> head;  // the first fields, in order
  } const cases[] = {
      {"edge",
       {{"User-Agent", "EDGE"}},
       chrome + " Edg/128.0.0.0",
       {"user-agent", "sec-ch-ua", "sec-ch-ua-mobile"}},
      {"firefox mixed case",
       {{"user-agent", "FireFox"}},
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:130.0) Gecko/20100101 Firefox/130.0",
       {"user-agent", "dnt", "accept-language", "sec-fetch-mode"}},
      {"firefox with a version is no keyword",
       {{"user-agent", "firefox/1"}},
       "firefox/1",
       {"user-agent", "referer", "x-tn-sig"}},
      {"safari",
       {{"user-agent", "safari"}},
       "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like "
       "Gecko) Version/17.5 Safari/605.1.15",
       {"user-agent", "accept-language", "sec-fetch-mode"}},
      {"curl", {{"user-agent", "curl"}}, "curl/8.7.1", {"user-agent", "referer", "x-tn-sig"}},
      {"golang in capitals", {{"user-agent", "GOLANG"}}, "<absent>", {"referer", "x-tn-sig"}},
      {"empty agent", {{"user-agent", ""}}, "", {"user-agent", "referer", "x-tn-sig"}},
      {"non-ASCII agent", {{"user-agent", "caf\xc3\xa9"}}, chrome, {"user-agent", "sec-ch-ua"}},
      {"profile keeps the configured position",
       {{"x-a", "1"}, {"user-agent", "chrome"}},
       chrome,
       {"x-a", "user-agent", "sec-ch-ua"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XhttpSettings s = settings();
    s.headers = c.headers;
    const HeaderMap h = build_xhttp_headers(s, "r", false);
    EXPECT_EQ(value_of(h, "user-agent"), c.agent);
    const auto got = names(h);
    // Only the first fields are compared; this check keeps the iterator range below inside the
    // vector.
    ASSERT_GE(got.size(), c.head.size());
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + c.head.size()), c.head);
  }
}

TEST(XhttpRequest, ConfiguredFields) {
  XhttpSettings s = settings();
  // The list mixes fields that meet different fates. Accept and Content-Type keep the configured
  // value, sec-fetch-mode yields to the profile, Referer and x-tn-sig yield to the generated ones,
  // and an entry with an invalid name or value is dropped without failing the build.
  s.headers = {{"Accept", "text/plain"},
               {"sec-fetch-mode", "navigate"},
               {"X-Bad", "a\nb"},
               {"bad name", "v"},
               {"X-Multi", "1"},
               {"x-multi", "2"},
               {"Referer", "https://mine"},
               {"x-tn-sig", "forged"},
               {"Content-Type", "text/x"}};
  const HeaderMap h = build_xhttp_headers(s, "https://h.test/x/?x_padding=", true);
  EXPECT_EQ(value_of(h, "accept"), "text/plain");
  EXPECT_EQ(value_of(h, "sec-fetch-mode"), "cors");
  EXPECT_FALSE(h.contains("x-bad"));
  EXPECT_FALSE(h.contains("bad name"));
  std::vector<std::string> multi;
  // Walks the fields because value_of would show only the first of two. Both values survive in
  // configured order although their names were written in different case.
  for (const auto& [n, v] : h.fields())
    if (n == "x-multi") multi.push_back(v);
  EXPECT_EQ(multi, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(value_of(h, "referer"), "https://h.test/x/?x_padding=");
  EXPECT_EQ(value_of(h, "content-type"), "text/x");
  EXPECT_NE(value_of(h, "x-tn-sig"), "forged");
  // A configured field keeps its place when the profile replaces its value.
  EXPECT_EQ(names(h).front(), "accept");

  // Cleared so that only the generated content-type is in question, not the configured one from
  // above.
  s.headers.clear();
  s.no_grpc_header = true;
  EXPECT_FALSE(build_xhttp_headers(s, "r", true).contains("content-type"));
  // A Referer with a control byte is left out.
  EXPECT_FALSE(build_xhttp_headers(s, "a\rb", false).contains("referer"));
}

TEST(XhttpRequest, SignatureIsFreshPerRequest) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const HeaderMap h = build_xhttp_headers(settings(), "r", false);
    const std::string sig = value_of(h, "x-tn-sig");
    // 59 bytes make 19 full groups of three and two bytes over. Base64 writes that as 20 groups of
    // four, 80 characters, with exactly one "=" at the end; hence index 78 must not be padding.
    ASSERT_EQ(sig.size(), 80u);
    EXPECT_EQ(sig.back(), '=');
    EXPECT_NE(sig[78], '=');
    auto raw = crypto::base64_decode(sig);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 59u);
    seen.insert(sig);
  }
  // Settings and referer are the same in each round, so the 20 different values come from the
  // signature itself.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(XhttpRequest, HeaderMapOperations) {
  HeaderMap h;
  h.append("A", "1");
  h.append("b", "2");
  h.append("a", "3");
  // The map holds a=1, b=2, a=3 at this point. Setting "a" overwrites the first entry in place and
  // drops the later one, so "a" stays ahead of "b".
  h.set("a", "4");
  EXPECT_EQ(h.fields(), (std::vector<HeaderMap::Field>{{"a", "4"}, {"b", "2"}}));
  // Lookup ignores case: "B" finds the existing "b" and leaves its 2, "c" is appended, and
  // removing "A" takes out "a".
  h.set_if_absent("B", "5");
  h.set_if_absent("c", "6");
  h.remove("A");
  EXPECT_EQ(h.fields(), (std::vector<HeaderMap::Field>{{"b", "2"}, {"c", "6"}}));
  // Tab and bytes from 0x80 up are allowed in a value, while the control byte 0x7f is not.
  EXPECT_TRUE(valid_header_value("a\tb\x80"));
  EXPECT_FALSE(valid_header_value("a\x7f"));
  EXPECT_FALSE(valid_header_name(""));
  EXPECT_FALSE(valid_header_name("a:b"));
}

}  // namespace
}  // namespace tarnix::core::xhttp
