// The order of the ClientHello's extensions: a per-connection shuffle keyed by
// a 16-bit seed, so that hellos do not share one fingerprintable order, then
// the caller's fixed tail, then the extensions whose place is prescribed.

#include <algorithm>
#include <cstddef>
#include <utility>

#include "tls/codec/client_extensions.hpp"

namespace tarnix::tls {

std::uint32_t extension_order_hash(std::uint32_t a) {
  a = a + 0x7ed55d16u + (a << 12);
  a = a ^ 0xc761c23cu ^ (a >> 19);
  a = a + 0x165667b1u + (a << 5);
  a = (a + 0xd3a2646cu) ^ (a << 9);
  a = a + 0xfd7046c5u + (a << 3);
  a = a ^ 0xb55a4f09u ^ (a >> 16);
  return a;
}

std::vector<ExtensionType> client_extension_order(const ClientExtensions& extensions) {
  using E = ExtensionType;
  auto present = collect_present_extensions(extensions);
  auto placed_later = [&](E type) {
    return type == E::PreSharedKey || type == E::EncryptedClientHello ||
           type == E::EncryptedClientHelloOuterExtensions ||
           std::ranges::find(extensions.fixed_tail, type) != extensions.fixed_tail.end();
  };

  // Sorted by (key, position): the position keeps record order among equal
  // keys, and being unique it makes a plain sort deterministic.
  struct Keyed {
    std::uint32_t key;
    std::size_t position;
    E type;
  };
  std::vector<Keyed> shuffled;
  for (auto type : present) {
    if (placed_later(type)) continue;
    auto key = (std::uint32_t{extensions.shuffle_seed} << 16) | to_code(type);
    shuffled.push_back({extension_order_hash(key), shuffled.size(), type});
  }
  std::sort(shuffled.begin(), shuffled.end(), [](const Keyed& a, const Keyed& b) {
    return a.key != b.key ? a.key < b.key : a.position < b.position;
  });

  std::vector<E> order;
  order.reserve(shuffled.size() + extensions.fixed_tail.size() + 3);
  for (const auto& entry : shuffled)
    order.push_back(entry.type);
  order.insert(order.end(), extensions.fixed_tail.begin(), extensions.fixed_tail.end());
  // pre_shared_key must be the last extension of the hello.
  for (auto type :
       {E::EncryptedClientHelloOuterExtensions, E::EncryptedClientHello, E::PreSharedKey})
    if (std::ranges::find(present, type) != present.end()) order.push_back(type);
  return order;
}

}  // namespace tarnix::tls
