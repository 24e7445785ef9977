// The TLS 1.2 master secret and everything cut from it: the key block and
// its record ciphers, the Finished values, the exporter and the extraction
// of raw traffic keys.
#include "tls/keys/tls12_secrets.hpp"

#include <algorithm>

#include "tls/fault.hpp"
#include "tls/provider/crypto_provider.hpp"
#include "tls/record/record_layer.hpp"

namespace tarnix::tls {
namespace {

constexpr std::string_view kMasterSecretLabel = "master secret";
constexpr std::string_view kExtendedMasterSecretLabel = "extended master secret";
constexpr std::string_view kKeyExpansionLabel = "key expansion";

// The key block in its order: client key, server key, client IV, server IV,
// then the explicit-nonce bytes.
struct KeyBlockPieces {
  base::ByteSpan client_key, server_key, client_iv, server_iv, extra;
};

// The pieces are views into block, so its storage must outlive them. The 48 bytes for AES-128-GCM
// split into 0-15, 16-31, 32-35, 36-39 and 40-47. A block that is too short stops the process;
// surplus bytes are ignored.
KeyBlockPieces cut_key_block(base::ByteSpan block, const KeyBlockShape& shape) {
  KeyBlockPieces parts;
  auto take = [&](std::size_t n) {
    if (block.size() < n) internal_fault("TLS 1.2 key block shorter than its shape");
    auto piece = block.first(n);
    block = block.subspan(n);
    return piece;
  };
  parts.client_key = take(shape.key_len);
  parts.server_key = take(shape.key_len);
  parts.client_iv = take(shape.fixed_iv_len);
  parts.server_iv = take(shape.fixed_iv_len);
  parts.extra = take(shape.explicit_nonce_len);
  return parts;
}

const Tls12Prf& prf_of(const Tls12CipherSuite& suite) {
  if (!suite.prf) internal_fault("TLS 1.2 suite without a PRF");
  return *suite.prf;
}

}  // namespace

// The order is part of each derivation: the master secret and the exporter put the client's random
// first, key expansion the server's. Swapping them yields values the peer does not compute.
std::array<std::uint8_t, 64> Tls12Secrets::randoms(bool server_first) const {
  std::array<std::uint8_t, 64> out{};
  const Random& a = server_first ? server_random_ : client_random_;
  const Random& b = server_first ? client_random_ : server_random_;
  std::copy(a.begin(), a.end(), out.begin());
  std::copy(b.begin(), b.end(), out.begin() + 32);
  return out;
}

// With a session hash the extended master secret is derived over that hash; without one the seed
// is the two randoms. The randoms are stored in both cases, because key expansion and the exporter
// use them later.
std::expected<Tls12Secrets, TlsError> Tls12Secrets::derive_master_secret(
    const Tls12CipherSuite& suite, std::unique_ptr<ActiveKeyExchange> exchange,
    base::ByteSpan peer_pub_key, std::optional<base::ByteSpan> session_hash,
    const Random& client_random, const Random& server_random) {
  Tls12Secrets secrets(suite, client_random, server_random);
  const auto seed_randoms = secrets.randoms(false);
  const auto label = session_hash ? kExtendedMasterSecretLabel : kMasterSecretLabel;
  // This is only a view, so the randoms need the named array above to keep them alive through the
  // PRF call.
  const base::ByteSpan seed = session_hash ? *session_hash : base::ByteSpan(seed_randoms);
  auto derived = prf_of(suite).for_key_exchange(secrets.master_secret_, std::move(exchange),
                                                peer_pub_key, label, seed);
  if (!derived) {
    secrets.master_secret_.wipe();
    return std::unexpected(std::move(derived.error()));
  }
  return secrets;
}

// Starts from a master secret that already exists, so no key exchange or PRF runs here. Different
// randoms still lead to a different key block from the same secret.
Tls12Secrets Tls12Secrets::from_master_secret(const Tls12CipherSuite& suite,
                                              base::ByteSpan master_secret,
                                              const Random& client_random,
                                              const Random& server_random) {
  Tls12Secrets secrets(suite, client_random, server_random);
  secrets.master_secret_ = Tls12MasterSecret(master_secret);
  return secrets;
}

// Computed afresh on each call from the stored secret and randoms, so install_keys and
// extract_secrets work from identical bytes.
crypto::SecretBytes Tls12Secrets::key_block() const {
  const KeyBlockShape shape = suite_->aead->key_block_shape();
  base::Bytes block(2 * (shape.key_len + shape.fixed_iv_len) + shape.explicit_nonce_len);
  const auto seed = randoms(true);
  prf_of(*suite_).for_secret(block, master_secret_.view(), kKeyExpansionLabel, seed);
  return crypto::SecretBytes(std::move(block));
}

// Takes the client's side: it seals with the client key and opens with the server key. The extra
// bytes go to the encrypter alone, since the opener reads the explicit nonce from each record.
// block has to stay alive while parts is in use.
void Tls12Secrets::install_keys(TlsRecordLayer& record_layer) const {
  const auto block = key_block();
  const auto parts = cut_key_block(block.view(), suite_->aead->key_block_shape());
  auto decrypter = suite_->aead->make_decrypter(AeadKey(parts.server_key), parts.server_iv);
  auto encrypter =
      suite_->aead->make_encrypter(AeadKey(parts.client_key), parts.client_iv, parts.extra);
  record_layer.prepare_encrypter(std::move(encrypter), suite_->common.confidentiality_limit);
  record_layer.prepare_decrypter(std::move(decrypter));
}

// The label is what separates the two sides' Finished values over the same hash. The PRF fills
// exactly the size of Tls12VerifyData.
Tls12VerifyData Tls12Secrets::verify_data(std::string_view label,
                                          base::ByteSpan handshake_hash) const {
  Tls12VerifyData out{};
  prf_of(*suite_).for_secret(out, master_secret_.view(), label, handshake_hash);
  return out;
}

void Tls12Secrets::export_keying_material(base::MutableByteSpan out, base::ByteSpan label,
                                          std::optional<base::ByteSpan> context) const {
  const auto seed_randoms = randoms(false);
  base::Bytes seed(seed_randoms.begin(), seed_randoms.end());
  // An absent context and an empty one give different output, because the empty one still adds its
  // length as 00 00. A 300-byte context adds 01 2C and then its bytes.
  if (context) {
    if (context->size() > 0xFFFF) internal_fault("exporter context longer than 65535 bytes");
    seed.push_back(static_cast<std::uint8_t>(context->size() >> 8));
    seed.push_back(static_cast<std::uint8_t>(context->size()));
    seed.insert(seed.end(), context->begin(), context->end());
  }
  prf_of(*suite_).for_secret(out, master_secret_.view(), base::as_text(label), seed);
}

// The client's keys come first and the server's second, without regard to which direction is sent
// or received. Both IVs are built with the same extra bytes.
std::expected<ExtractedTls12Keys, TlsError> Tls12Secrets::extract_secrets() const {
  const auto block = key_block();
  const auto parts = cut_key_block(block.view(), suite_->aead->key_block_shape());
  const auto& aead = *suite_->aead;
  return ExtractedTls12Keys{
      aead.extract_keys(AeadKey(parts.client_key), parts.client_iv, parts.extra),
      aead.extract_keys(AeadKey(parts.server_key), parts.server_iv, parts.extra)};
}

}  // namespace tarnix::tls
