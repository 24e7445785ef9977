// The TLS 1.2 secrets of a connection (RFC 5246 with RFC 7627): the PRF, the
// master secret (or extended master secret), the key block and the record
// ciphers cut from it, the Finished values, the keying-material exporter
// (RFC 5705) and the extraction of the raw traffic keys.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/bytes.hpp"
#include "crypto/secret.hpp"
#include "tls/codec/hello_types.hpp"
#include "tls/error/tls_error.hpp"
#include "tls/keys/record_protection.hpp"
#include "tls/keys/secrets.hpp"
#include "tls/provider/hmac.hpp"
#include "tls/provider/kx_group.hpp"

namespace tarnix::tls {

struct Tls12CipherSuite;
class TlsRecordLayer;

inline constexpr std::size_t kTls12MasterSecretLen = 48;
inline constexpr std::size_t kTls12VerifyDataLen = 12;

using Tls12MasterSecret = BoundedSecret<kTls12MasterSecretLen>;
using Tls12VerifyData = std::array<std::uint8_t, kTls12VerifyDataLen>;

// RFC 5246 section 5: P_hash with the HMAC of `hmac`, over label ‖ seed
// (passed to the MAC as pieces, never joined), filling all of `out`.
void prf_p_hash(const HmacProvider& hmac, base::ByteSpan secret, std::string_view label,
                base::ByteSpan seed, base::MutableByteSpan out);

// The PRF of a TLS 1.2 suite. The default provider computes it with
// prf_p_hash; the aws-lc provider with libcrypto's TLS PRF.
class Tls12Prf {
 public:
  virtual ~Tls12Prf() = default;
  // Completes the key exchange with the peer's share and runs the PRF with
  // the shared secret (wiped at once) into the 48-byte master secret.
  virtual std::expected<void, TlsError> for_key_exchange(
      Tls12MasterSecret& out, std::unique_ptr<ActiveKeyExchange> exchange,
      base::ByteSpan peer_pub_key, std::string_view label, base::ByteSpan seed) const = 0;
  virtual void for_secret(base::MutableByteSpan out, base::ByteSpan secret, std::string_view label,
                          base::ByteSpan seed) const = 0;
  virtual bool fips() const { return false; }
};

// The default provider's PRFs, and the aws-lc provider's, by suite hash.
const Tls12Prf& tls12_prf_hmac(HashAlgorithm hash);
const Tls12Prf& tls12_prf_aws_lc(HashAlgorithm hash);

// Both directions' raw keys, sending side first.
using ExtractedTls12Keys = std::pair<ExtractedTrafficKeys, ExtractedTrafficKeys>;

// The randoms, the suite and the 48-byte master secret, wiped when dropped.
class Tls12Secrets {
 public:
  // RFC 5246 8.1, or RFC 7627 when `session_hash` is given: the PRF's
  // for_key_exchange with "extended master secret" over the session hash, or
  // "master secret" over client random ‖ server random. A key-exchange error
  // is returned as it came.
  static std::expected<Tls12Secrets, TlsError> derive_master_secret(
      const Tls12CipherSuite& suite, std::unique_ptr<ActiveKeyExchange> exchange,
      base::ByteSpan peer_pub_key, std::optional<base::ByteSpan> session_hash,
      const Random& client_random, const Random& server_random);
  // Resumption: the cached master secret with the new randoms.
  static Tls12Secrets from_master_secret(const Tls12CipherSuite& suite,
                                         base::ByteSpan master_secret, const Random& client_random,
                                         const Random& server_random);

  // PRF(master secret, "key expansion", server random ‖ client random):
  // client key, server key, client IV, server IV, then the explicit-nonce
  // bytes, by the cipher's key-block shape.
  crypto::SecretBytes key_block() const;
  // Prepares both record ciphers (they become active at ChangeCipherSpec):
  // the encrypter with the suite's confidentiality limit, the decrypter.
  void install_keys(TlsRecordLayer& record_layer) const;
  // PRF(master secret, label, handshake hash) -> 12 bytes; label "client
  // finished" or "server finished".
  Tls12VerifyData verify_data(std::string_view label, base::ByteSpan handshake_hash) const;
  // RFC 5705 4: an absent and an empty context give different bytes.
  void export_keying_material(base::MutableByteSpan out, base::ByteSpan label,
                              std::optional<base::ByteSpan> context) const;
  // The key block cut into the sending and receiving keys.
  std::expected<ExtractedTls12Keys, TlsError> extract_secrets() const;

  const Tls12CipherSuite& suite() const { return *suite_; }
  const Random& client_random() const { return client_random_; }
  const Random& server_random() const { return server_random_; }
  base::ByteSpan master_secret() const { return master_secret_.view(); }

 private:
  Tls12Secrets(const Tls12CipherSuite& suite, const Random& client_random,
               const Random& server_random)
      : suite_(&suite), client_random_(client_random), server_random_(server_random) {}
  // server random ‖ client random, or the other order.
  std::array<std::uint8_t, 64> randoms(bool server_first) const;

  const Tls12CipherSuite* suite_;
  Random client_random_{};
  Random server_random_{};
  Tls12MasterSecret master_secret_ = Tls12MasterSecret::zeroed(kTls12MasterSecretLen);
};

}  // namespace tarnix::tls
