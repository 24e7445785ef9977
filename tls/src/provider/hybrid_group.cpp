// X25519MLKEM768: ML-KEM-768 and X25519 together, so the secret holds as long
// as either does. Shares and secret put the ML-KEM part first.
#include <fmt/format.h>

#include <utility>

#include "tls/provider/kx_group.hpp"

namespace tarnix::tls {
namespace {

// Used for a combined share of the wrong total length; errors from the two components are passed
// on as they are.
TlsError invalid_key_share() {
  return TlsError::peer_misbehaved(PeerMisbehaved::InvalidKeyShare);
}

// The client and server lengths differ because ML-KEM sends an encapsulation key one way and a
// ciphertext the other; the classical share has one length for both directions.
struct Layout {
  std::size_t classical_share_len;
  std::size_t post_quantum_client_share_len;
  std::size_t post_quantum_server_share_len;
  bool post_quantum_first;

  // (classical, post-quantum) halves of a share whose post-quantum part is pq_len.
  std::pair<base::ByteSpan, base::ByteSpan> split(base::ByteSpan share, std::size_t pq_len) const {
    // Neither branch checks bounds, so callers compare the total length first. For a server share
    // of 1120 bytes with pq_len 1088, the first 1088 bytes are the post-quantum part and the last
    // 32 the classical one.
    if (post_quantum_first) return {share.subspan(pq_len), share.first(pq_len)};
    return {share.first(classical_share_len), share.subspan(classical_share_len)};
  }
  // Takes the halves in the same order as split returns them, classical first, whatever order they
  // have on the wire. It serves for public shares and for secrets alike.
  base::Bytes join(base::ByteSpan classical, base::ByteSpan post_quantum) const {
    base::Bytes out;
    out.reserve(classical.size() + post_quantum.size());
    auto first = post_quantum_first ? post_quantum : classical;
    auto second = post_quantum_first ? classical : post_quantum;
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
    return out;
  }
};

// The client's side: keeps both started exchanges until the server's combined share arrives, then
// completes each with its half.
class HybridKeyExchange final : public ActiveKeyExchange {
 public:
  HybridKeyExchange(const Layout& layout, NamedGroup name,
                    std::unique_ptr<ActiveKeyExchange> classical,
                    std::unique_ptr<ActiveKeyExchange> post_quantum)
      : pub_key_(layout.join(classical->pub_key(), post_quantum->pub_key())),
        layout_(layout),
        classical_(std::move(classical)),
        post_quantum_(std::move(post_quantum)),
        name_(name) {}

  std::expected<SharedSecret, TlsError> complete(base::ByteSpan peer) && override {
    // Both halves go when this returns, whatever the result.
    auto classical = std::move(classical_);
    auto post_quantum = std::move(post_quantum_);
    // The peer here is a server, so the post-quantum part is measured as a ciphertext: 32 + 1088 =
    // 1120 bytes for X25519MLKEM768. This check is what makes the split below stay in range.
    if (peer.size() != layout_.classical_share_len + layout_.post_quantum_server_share_len)
      return std::unexpected(invalid_key_share());
    auto [classical_share, pq_share] = layout_.split(peer, layout_.post_quantum_server_share_len);
    auto classical_secret = std::move(*classical).complete(classical_share);
    if (!classical_secret) return std::unexpected(std::move(classical_secret.error()));
    auto pq_secret = std::move(*post_quantum).complete(pq_share);
    if (!pq_secret) return std::unexpected(std::move(pq_secret.error()));
    // Both halves must have succeeded by now; a secret from one alone is never returned.
    base::Bytes joined = layout_.join(classical_secret->secret_bytes(), pq_secret->secret_bytes());
    return SharedSecret(std::move(joined));
  }
  // Lets the classical half be offered as a share of its own, without generating a second key.
  // Call it before either complete method, since both move classical_ away and leave it null.
  std::optional<std::pair<NamedGroup, base::ByteSpan>> hybrid_component() const override {
    return std::pair{classical_->group(), classical_->pub_key()};
  }
  // For a peer that answered with the classical group alone: peer is then the bare classical
  // share, and its length is left to that exchange to check.
  std::expected<SharedSecret, TlsError> complete_hybrid_component(base::ByteSpan peer) && override {
    auto classical = std::move(classical_);
    // The post-quantum half has no further use, so its key is released before the classical one
    // completes.
    post_quantum_.reset();
    return std::move(*classical).complete(peer);
  }
  base::ByteSpan pub_key() const override { return pub_key_; }
  NamedGroup group() const override { return name_; }

 private:
  // Must stay declared before classical_ and post_quantum_: members are initialised in declaration
  // order, and the constructor reads both public keys before it moves the exchanges into those
  // members.
  base::Bytes pub_key_;
  Layout layout_;
  std::unique_ptr<ActiveKeyExchange> classical_;
  std::unique_ptr<ActiveKeyExchange> post_quantum_;
  NamedGroup name_;
};

class HybridGroup final : public KeyExchangeGroup {
 public:
  HybridGroup(const KeyExchangeGroup& classical, const KeyExchangeGroup& post_quantum,
              Layout layout, NamedGroup name)
      : classical_(classical), post_quantum_(post_quantum), layout_(layout), name_(name) {}

  std::string debug() const override {
    return fmt::format(
        "Hybrid {{ classical: {}, post_quantum: {}, layout: Layout {{ classical_share_len: {}, "
        "post_quantum_client_share_len: {}, post_quantum_server_share_len: {}, "
        "post_quantum_first: {} }}, name: {} }}",
        classical_.debug(), post_quantum_.debug(), layout_.classical_share_len,
        layout_.post_quantum_client_share_len, layout_.post_quantum_server_share_len,
        layout_.post_quantum_first, debug_text(name_));
  }
  // Starts both components or fails as a whole; if the second fails, the first is destroyed on
  // return.
  std::expected<std::unique_ptr<ActiveKeyExchange>, TlsError> start() const override {
    auto classical = classical_.start();
    if (!classical) return std::unexpected(std::move(classical.error()));
    auto post_quantum = post_quantum_.start();
    if (!post_quantum) return std::unexpected(std::move(post_quantum.error()));
    return std::make_unique<HybridKeyExchange>(layout_, name_, std::move(*classical),
                                               std::move(*post_quantum));
  }
  // The server's side: answers a client's combined share.
  std::expected<CompletedKeyExchange, TlsError> start_and_complete(
      base::ByteSpan peer) const override {
    // The peer here is a client, so the post-quantum part is an encapsulation key: 32 + 1184 =
    // 1216 bytes for X25519MLKEM768.
    if (peer.size() != layout_.classical_share_len + layout_.post_quantum_client_share_len)
      return std::unexpected(invalid_key_share());
    auto [classical_share, pq_share] = layout_.split(peer, layout_.post_quantum_client_share_len);
    auto classical = classical_.start_and_complete(classical_share);
    if (!classical) return std::unexpected(std::move(classical.error()));
    auto post_quantum = post_quantum_.start_and_complete(pq_share);
    if (!post_quantum) return std::unexpected(std::move(post_quantum.error()));
    // The reply and the secret go through the same join, so both have the post-quantum part first
    // when the layout says so.
    return CompletedKeyExchange{name_, layout_.join(classical->pub_key, post_quantum->pub_key),
                                SharedSecret(layout_.join(classical->secret.secret_bytes(),
                                                          post_quantum->secret.secret_bytes()))};
  }
  NamedGroup name() const override { return name_; }
  bool fips() const override {
    // Only the component placed first decides the answer; the other one's status is not consulted.
    return layout_.post_quantum_first ? post_quantum_.fips() : classical_.fips();
  }
  bool usable_for_version(ProtocolVersion version) const override {
    return version == ProtocolVersion::TLSv1_3;
  }

 private:
  // References, not copies: both component groups must outlive this object.
  const KeyExchangeGroup& classical_;
  const KeyExchangeGroup& post_quantum_;
  Layout layout_;
  NamedGroup name_;
};

}  // namespace

// Built on the first call, which C++ makes thread-safe, so the component groups are fetched only
// when needed and not during static initialisation.
const KeyExchangeGroup& x25519mlkem768_group() {
  static const HybridGroup group(x25519_group(), mlkem768_group(),
                                 Layout{.classical_share_len = 32,
                                        .post_quantum_client_share_len = 1184,
                                        .post_quantum_server_share_len = 1088,
                                        .post_quantum_first = true},
                                 NamedGroup::X25519MLKEM768);
  return group;
}

}  // namespace tarnix::tls
