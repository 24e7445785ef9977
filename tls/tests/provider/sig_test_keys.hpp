// Keys, signatures and certificates made by the openssl command for the
// signature tests, so that our verification and signing meet an
// implementation we did not write. Keys are made once per test program.
#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "base/bytes.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::tls::test {

inline std::string quoted(const std::filesystem::path& path) {
  return "'" + path.string() + "'";
}

inline base::Bytes read_bytes(const std::filesystem::path& path) {
  const auto text = tarnix::test::read_file(path);
  return base::Bytes(text.begin(), text.end());
}

class OpensslKeys {
 public:
  static OpensslKeys& instance() {
    static OpensslKeys keys;
    return keys;
  }

  const tarnix::test::TempDir& dir() const { return dir_; }

  // A PEM private key made with `openssl genpkey <args>`, by name.
  // rsa2048, rsa1024, p256, p384, p521, ed25519 and rsapss are known.
  std::filesystem::path key(const std::string& name) {
    auto it = keys_.find(name);
    if (it != keys_.end()) return it->second;
    static const std::map<std::string, std::string> kArgs = {
        {"rsa2048", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"},
        {"rsa1024", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024"},
        {"rsapss", "-algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048"},
        {"p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"},
        {"p384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384"},
        {"p521", "-algorithm EC -pkeyopt ec_paramgen_curve:P-521"},
        {"ed25519", "-algorithm ED25519"},
    };
    const auto path = dir_ / (name + ".pem");
    tarnix::test::run_command("openssl genpkey " + kArgs.at(name) + " -out " + quoted(path) +
                              " 2>/dev/null");
    keys_.emplace(name, path);
    return path;
  }

  // The key's SubjectPublicKeyInfo DER, from openssl.
  base::Bytes spki(const std::string& name) {
    const auto out = dir_ / (name + ".spki.der");
    tarnix::test::run_command("openssl pkey -in " + quoted(key(name)) +
                              " -pubout -outform DER -out " + quoted(out));
    return read_bytes(out);
  }

  // A self-signed certificate for the key, DER.
  base::Bytes certificate(const std::string& name) {
    const auto out = dir_ / (name + ".cert.der");
    tarnix::test::run_command("openssl req -x509 -new -key " + quoted(key(name)) +
                              " -subj /CN=sig.test -days 2 -outform DER -out " + quoted(out) +
                              " 2>/dev/null");
    return read_bytes(out);
  }

  // `openssl dgst <dgst_args> -sign key` of the message (for Ed25519 pass
  // "ed25519": `openssl pkeyutl -sign -rawin`).
  base::Bytes sign(const std::string& name, const std::string& dgst_args, base::ByteSpan message) {
    const auto msg = write_message(message);
    const auto sig = dir_ / "sig.bin";
    if (dgst_args == "ed25519") {
      tarnix::test::run_command("openssl pkeyutl -sign -rawin -inkey " + quoted(key(name)) +
                                " -in " + quoted(msg) + " -out " + quoted(sig));
    } else {
      tarnix::test::run_command("openssl dgst " + dgst_args + " -sign " + quoted(key(name)) +
                                " -out " + quoted(sig) + " " + quoted(msg));
    }
    return read_bytes(sig);
  }

  // Whether `openssl dgst <dgst_args> -verify` (or pkeyutl for "ed25519")
  // accepts the signature by the named key's public half.
  bool verify(const std::string& name, const std::string& dgst_args, base::ByteSpan message,
              base::ByteSpan signature) {
    const auto msg = write_message(message);
    const auto sig = dir_ / "sig-to-check.bin";
    tarnix::test::write_file(sig, base::as_text(signature));
    const auto pub = dir_ / (name + ".pub.pem");
    tarnix::test::run_command("openssl pkey -in " + quoted(key(name)) + " -pubout -out " +
                              quoted(pub));
    const std::string command =
        dgst_args == "ed25519" ? "openssl pkeyutl -verify -rawin -pubin -inkey " + quoted(pub) +
                                     " -in " + quoted(msg) + " -sigfile " + quoted(sig)
                               : "openssl dgst " + dgst_args + " -verify " + quoted(pub) +
                                     " -signature " + quoted(sig) + " " + quoted(msg);
    try {
      tarnix::test::run_command(command + " >/dev/null 2>&1");
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }

  // `openssl <command> -in key ... -outform DER` output, e.g. ("pkcs8 -topk8
  // -nocrypt", "p256") for PKCS#8 or ("ec", "p256") for SEC1.
  base::Bytes convert(const std::string& command, const std::string& name) {
    const auto out = dir_ / (name + ".conv.der");
    tarnix::test::run_command("openssl " + command + " -in " + quoted(key(name)) +
                              " -outform DER -out " + quoted(out) + " 2>/dev/null");
    return read_bytes(out);
  }

 private:
  std::filesystem::path write_message(base::ByteSpan message) {
    const auto path = dir_ / "message.bin";
    tarnix::test::write_file(path, base::as_text(message));
    return path;
  }

  tarnix::test::TempDir dir_{"tarnix-sig"};
  std::map<std::string, std::filesystem::path> keys_;
};

// dgst options for each TLS signature flavour.
inline std::string pss_args(const std::string& md) {
  return "-" + md +
         " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest -sigopt rsa_mgf1_md:" + md;
}

}  // namespace tarnix::tls::test
