// The other side of a key exchange played by the openssl command: a key of
// its own from `openssl genpkey`, the agreement from `openssl pkeyutl -derive`.
#pragma once

#include <fmt/format.h>

#include <stdexcept>
#include <string>

#include "base/bytes.hpp"
#include "test_support/hex.hpp"
#include "test_support/temp_dir.hpp"
#include "tls/codec/codes.hpp"

namespace tarnix::tls::test {

class OpensslPeer {
 public:
  explicit OpensslPeer(NamedGroup group) : spki_prefix_(spki_prefix(group)) {
    tarnix::test::run_command(fmt::format("openssl genpkey {} -out {} 2>&1", genpkey_args(group),
                                          (dir_ / "peer.pem").string()));
    tarnix::test::run_command(fmt::format("openssl pkey -in {} -pubout -outform DER -out {}",
                                          (dir_ / "peer.pem").string(),
                                          (dir_ / "pub.der").string()));
    auto der = tarnix::test::read_file(dir_ / "pub.der");
    if (der.size() <= spki_prefix_.size() ||
        der.compare(0, spki_prefix_.size(), base::as_text(spki_prefix_)) != 0)
      throw std::runtime_error("unexpected public key encoding from openssl");
    share_ = tarnix::test::text_bytes(std::string_view(der).substr(spki_prefix_.size()));
  }

  // The peer's public value as a TLS key share carries it.
  const base::Bytes& share() const { return share_; }

  // The secret the peer agrees with our public value.
  base::Bytes derive(base::ByteSpan our_share) const {
    base::Bytes der = spki_prefix_;
    der.insert(der.end(), our_share.begin(), our_share.end());
    tarnix::test::write_file(dir_ / "ours.der", base::as_text(der));
    tarnix::test::run_command(
        fmt::format("openssl pkeyutl -derive -inkey {} -peerkey {} -peerform DER -out {} 2>&1",
                    (dir_ / "peer.pem").string(), (dir_ / "ours.der").string(),
                    (dir_ / "secret.bin").string()));
    return tarnix::test::text_bytes(tarnix::test::read_file(dir_ / "secret.bin"));
  }

 private:
  static std::string genpkey_args(NamedGroup group) {
    switch (group) {
      case NamedGroup::X25519:
        return "-algorithm X25519";
      case NamedGroup::secp256r1:
        return "-algorithm EC -pkeyopt ec_paramgen_curve:P-256";
      case NamedGroup::secp384r1:
        return "-algorithm EC -pkeyopt ec_paramgen_curve:P-384";
      default:
        throw std::invalid_argument("no openssl peer for this group");
    }
  }
  // SubjectPublicKeyInfo up to the key bytes (RFC 8410, RFC 5480).
  static base::Bytes spki_prefix(NamedGroup group) {
    switch (group) {
      case NamedGroup::X25519:
        return tarnix::test::hex("302a300506032b656e032100");
      case NamedGroup::secp256r1:
        return tarnix::test::hex("3059301306072a8648ce3d020106082a8648ce3d030107034200");
      case NamedGroup::secp384r1:
        return tarnix::test::hex("3076301006072a8648ce3d020106052b81040022036200");
      default:
        throw std::invalid_argument("no openssl peer for this group");
    }
  }

  tarnix::test::TempDir dir_{"tarnix-kx"};
  base::Bytes spki_prefix_;
  base::Bytes share_;
};

}  // namespace tarnix::tls::test
