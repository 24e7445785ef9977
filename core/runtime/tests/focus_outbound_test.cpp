/*
 * Checks that an outbound copied out of the focus cell stays whole and unchanged while newer ones
 * are published. Outbounds are built from settings that differ only in the server port, so the
 * port tells which publication a copy came from. One test follows a copy across a later
 * publication, and the other lets four threads copy while the main thread publishes.
 */
#include "core/runtime/focus_outbound.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/outbound/outbound_settings.hpp"

namespace tarnix::core {
namespace {

ResolvedOutbound outbound_for(int port) {
  const std::string k = "AAECAwQFBgcICQoLDA0ODw==";
  auto out = parse_outbound_settings(
      R"({"stream":{"type":"shadowsocks","method":"2022-blake3-aes-128-gcm","password":")" + k +
      R"(","identity_keys":[")" + k + R"("],"relay":{"type":"tcp","addr":"10.0.0.1:)" +
      std::to_string(port) + R"("}}})");
  EXPECT_TRUE(out) << out.error().display();
  return std::move(*out);
}

int port_of(const ResolvedOutbound& o) {
  return std::get<resolved::Shadowsocks>(o.stream).params.server.port();
}

TEST(FocusOutbound, CopiesOutliveLaterPublications) {
  FocusOutboundCell cell;
  // A cell without a publication gives an empty optional.
  EXPECT_FALSE(clone_outbound_state(cell));

  cell.publish({"first", outbound_for(1000)});
  auto copy = clone_outbound_state(cell);
  ASSERT_TRUE(copy);
  const auto keys = std::get<resolved::Shadowsocks>(copy->stream).params.identity_keys;
  const auto published =
      std::get<resolved::Shadowsocks>(cell.load()->outbound->stream).params.identity_keys;
  EXPECT_EQ(keys.get(), published.get());  // shared, not copied
  EXPECT_EQ(copy->settings_fingerprint, cell.load()->outbound->settings_fingerprint);

  cell.publish({"second", outbound_for(2000)});
  EXPECT_EQ(port_of(*copy), 1000);  // the connection keeps what it took
  EXPECT_EQ(keys->size(), 1u);
  EXPECT_EQ(port_of(*clone_outbound_state(cell)), 2000);
  EXPECT_EQ(cell.load()->tag, "second");
}

// Publications racing with copies on other threads: every copy is one whole
// published outbound. Run under the sanitizers, a record freed too early or a
// torn read shows up here.
TEST(FocusOutbound, PublishRacesWithCopies) {
  FocusOutboundCell cell;
  std::vector<ResolvedOutbound> outbounds;
  for (int i = 0; i < 8; ++i)
    outbounds.push_back(outbound_for(3000 + i));
  // Published before the readers start, since they require every copy to hold an outbound.
  cell.publish({"t", outbounds[0]});

  std::atomic<bool> stop{false};
  std::atomic<int> copies{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto copy = clone_outbound_state(cell);
        ASSERT_TRUE(copy);
        const int port = port_of(*copy);
        ASSERT_GE(port, 3000);
        ASSERT_LT(port, 3008);
        // Port and fingerprint must come from the same publication: port 3005 has to carry the
        // fingerprint of `outbounds[5]`. A mix of two records would differ here.
        ASSERT_EQ(copy->settings_fingerprint, outbounds[port - 3000].settings_fingerprint);
        copies.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i)
    cell.publish({"t", outbounds[i % 8]});
  // The publications may finish before the readers get going, so the test waits for 1000 checked
  // copies before it stops them.
  while (copies.load() < 1000)
    std::this_thread::yield();
  stop = true;
  for (auto& r : readers)
    r.join();
}

}  // namespace
}  // namespace tarnix::core
