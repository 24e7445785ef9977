/*
 * Checks how configuration becomes xhttp settings and pool limits: mode parsing, defaults, the
 * separate download form, the choice made for Auto, and the values resolve_xmux fills in or draws.
 * Most tests are tables of input and wanted result, with SCOPED_TRACE naming the failing row where
 * a row has a label. The last test draws many times to cover the random ranges.
 */
#include "core/relay/xhttp/xhttp_settings.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/relay/xhttp/xmux_limits.hpp"

namespace tarnix::core::xhttp {
namespace {

using config::XhttpRelay;
using config::XmuxSpec;

TEST(XhttpSettings, ModeTexts) {
  // Matching is exact, so other letter case or a trailing blank gives Auto, the same as absent
  // text.
  const std::pair<std::optional<std::string>, XhttpMode> cases[] = {
      {"packet-up", XhttpMode::PacketUp}, {"stream-one", XhttpMode::StreamOne},
      {"stream-up", XhttpMode::StreamUp}, {"STREAM-ONE", XhttpMode::Auto},
      {"stream-one ", XhttpMode::Auto},   {"", XhttpMode::Auto},
      {"auto", XhttpMode::Auto},          {std::nullopt, XhttpMode::Auto},
  };
  for (const auto& [text, mode] : cases) {
    SCOPED_TRACE(text.value_or("<absent>"));
    EXPECT_EQ(parse_xhttp_mode(text), mode);
  }
}

TEST(XhttpSettings, DefaultsAndPaddingOrder) {
  // A missing bound is filled from 100 or 1000 first and the pair is ordered afterwards. A maximum
  // of 50 alone therefore meets the default minimum 100 and comes out as 50 to 100.
  struct Case {
    const char* name;
    std::optional<std::uint32_t> min, max;
    std::uint32_t want_min, want_max;
  } const cases[] = {
      {"none", {}, {}, 100, 1000},
      {"min above the default max", 2000, {}, 1000, 2000},
      {"max below the default min", {}, 50, 50, 100},
      {"reversed pair", 500, 50, 50, 500},
      {"equal", 7, 7, 7, 7},
      {"zero", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XhttpRelay relay;
    relay.padding_min = c.min;
    relay.padding_max = c.max;
    const XhttpSettings s = build_xhttp_settings(relay);
    EXPECT_EQ(s.padding_min, c.want_min);
    EXPECT_EQ(s.padding_max, c.want_max);
  }

  XhttpRelay relay;
  // A configured 0 is a present value, so it must survive instead of turning into the default 30.
  relay.sc_min_posts_interval_ms = 0;
  XhttpSettings s = build_xhttp_settings(relay);
  EXPECT_EQ(s.sc_max_each_post_bytes, 1000000u);
  EXPECT_EQ(s.sc_min_posts_interval_ms, 0u);
  EXPECT_FALSE(s.no_grpc_header);
  EXPECT_EQ(s.mode, XhttpMode::Auto);
  // Reset so that the 0 set above does not hide the default interval checked below.
  relay = {};
  relay.sc_max_each_post_bytes = 5;
  s = build_xhttp_settings(relay);
  EXPECT_EQ(s.sc_max_each_post_bytes, 5u);
  EXPECT_EQ(s.sc_min_posts_interval_ms, 30u);
}

TEST(XhttpSettings, DownloadFormTakesHostHeadersAndPaddingFromTheDownload) {
  XhttpRelay relay;
  relay.path = "/up";
  relay.host = "up.test";
  relay.headers = {{"a", "1"}};
  relay.psk = "relay key";
  relay.mode = "stream-up";
  // Set to expose a mix-up: if the relay's maximum leaked into the download form, the range would
  // be 20 to 3000 instead of the wanted 1000 to 3000.
  relay.padding_max = 20;
  relay.sc_max_each_post_bytes = 9;
  relay.no_grpc_header = true;
  config::XhttpDownloadSpec download;
  download.host = "down.test";
  download.headers = {{"b", "2"}};
  download.padding_min = 3000;

  const XhttpSettings s = build_xhttp_settings(relay, download);
  EXPECT_EQ(s.host, "down.test");
  EXPECT_EQ(s.headers, download.headers);
  EXPECT_EQ(s.padding_min, 1000u);
  EXPECT_EQ(s.padding_max, 3000u);
  EXPECT_EQ(s.path, "/up");
  EXPECT_EQ(s.psk, crypto::SecretBytes(base::as_bytes("relay key")));
  EXPECT_EQ(s.mode, XhttpMode::StreamUp);
  EXPECT_EQ(s.sc_max_each_post_bytes, 9u);
  EXPECT_TRUE(s.no_grpc_header);
}

TEST(XhttpSettings, AutoModeRule) {
  using enum XhttpMode;
  using enum XhttpTransport;
  const auto tls = XhttpSecurity::Tls;
  const auto reality = XhttpSecurity::Reality;
  // The Auto rows pin the order of the rules: Tls wins even over a pooled, split download, and
  // only Reality with both pooling and a split gives StreamUp. The rows with an explicit mode show
  // that it is returned whatever the other inputs say.
  struct Case {
    XhttpMode mode;
    XhttpSecurity security;
    bool split;
    XhttpTransport transport;
    XhttpMode want;
  } const cases[] = {
      {Auto, tls, false, H2Fresh, PacketUp},       {Auto, reality, false, H2Fresh, StreamOne},
      {Auto, tls, true, H2Pooled, PacketUp},       {Auto, reality, false, H2Pooled, StreamOne},
      {Auto, reality, true, H2Pooled, StreamUp},   {Auto, tls, false, H3, PacketUp},
      {StreamUp, tls, false, H2Fresh, StreamUp},   {PacketUp, reality, false, H2Fresh, PacketUp},
      {StreamOne, tls, true, H2Pooled, StreamOne},
  };
  for (const auto& c : cases) {
    // The enums are cast because scoped enums do not convert to a printable number by themselves.
    SCOPED_TRACE(testing::Message() << int(c.mode) << " " << int(c.security) << " " << c.split
                                    << " " << int(c.transport));
    EXPECT_EQ(effective_mode(c.mode, c.security, c.split, c.transport), c.want);
  }
}

TEST(XhttpSettings, DefaultAlpn) {
  EXPECT_EQ(default_h2_alpn({}), std::vector<std::string>{"h2"});
  EXPECT_EQ(default_h2_alpn({"h2", "http/1.1"}), (std::vector<std::string>{"h2", "http/1.1"}));
}

TEST(XmuxLimits, Resolution) {
  auto both = resolve_xmux(XmuxSpec{.max_concurrency = 4, .max_connections = 2});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().display(),
            "parse config from outbound config err:xmux: max_concurrency and max_connections are "
            "mutually exclusive");

  auto concurrency = resolve_xmux(XmuxSpec{.max_concurrency = 4});
  ASSERT_TRUE(concurrency);
  EXPECT_EQ(concurrency->max_concurrency, 4u);

  // The first entry has no spec at all, the second a spec with nothing set; both must resolve
  // alike.
  for (const auto& spec : {std::optional<XmuxSpec>{}, std::optional<XmuxSpec>{XmuxSpec{}}}) {
    auto limits = resolve_xmux(spec);
    ASSERT_TRUE(limits);
    EXPECT_FALSE(limits->max_concurrency);
    EXPECT_EQ(limits->max_connections, 3u);
    EXPECT_FALSE(limits->c_max_reuse_times);
    EXPECT_EQ(limits->h_keep_alive_period, 45);
  }

  // Only 0 and absence are replaced by 45; -1 must come through with its sign.
  const std::pair<std::optional<std::int64_t>, std::int64_t> periods[] = {
      {0, 45}, {10, 10}, {-1, -1}, {std::nullopt, 45}};
  for (const auto& [configured, want] : periods) {
    auto limits = resolve_xmux(XmuxSpec{.h_keep_alive_period = configured});
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->h_keep_alive_period, want);
  }

  // Zero is kept for these limits, unlike the keep-alive period, and a configured value must
  // suppress the random draw.
  auto fixed = resolve_xmux(
      XmuxSpec{.c_max_reuse_times = 0, .h_max_request_times = 1, .h_max_reusable_secs = 0});
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->c_max_reuse_times, 0u);
  EXPECT_EQ(fixed->h_max_request_times, 1u);
  EXPECT_EQ(fixed->h_max_reusable_secs, 0u);
}

// Both ends of each drawn range come up, and nothing outside it.
TEST(XmuxLimits, DrawsCoverTheirRanges) {
  std::set<std::uint32_t> requests, seconds;
  // The seconds range has 1201 values, so with even draws 20000 rounds miss a given one with a
  // chance of about 6 in 100 million. The 301 request values are safer still, so a missing end
  // points to a wrong range and not to bad luck.
  for (int i = 0; i < 20000; ++i) {
    auto limits = resolve_xmux(std::nullopt);
    ASSERT_TRUE(limits);
    requests.insert(limits->h_max_request_times);
    seconds.insert(limits->h_max_reusable_secs);
  }
  // A std::set is sorted, so begin and rbegin are the smallest and largest values drawn.
  EXPECT_EQ(*requests.begin(), 600u);
  EXPECT_EQ(*requests.rbegin(), 900u);
  EXPECT_EQ(*seconds.begin(), 1800u);
  EXPECT_EQ(*seconds.rbegin(), 3000u);
  // These floors sit below the 301 and 1201 possible values to leave room for a few misses, yet
  // fail if the draws cluster on part of the range.
  EXPECT_GT(requests.size(), 290u);
  EXPECT_GT(seconds.size(), 1000u);
}

}  // namespace
}  // namespace tarnix::core::xhttp
