// The stored form of the client identity texts: the base64 text of the PEM
// bytes, each XORed with one scrambling byte. Turned back into PEM and read
// into DER certificates and a private key, with the texts the service reports.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "crypto/secret.hpp"

namespace tarnix::crypto {

using CertList = std::vector<base::Bytes>;  // DER certificates

enum class KeyKind : std::uint8_t {
  Pkcs1,  // "RSA PRIVATE KEY"
  Pkcs8,  // "PRIVATE KEY"
  Sec1,   // "EC PRIVATE KEY"
};

struct PrivateKey {
  SecretBytes der;  // wiped when the key is dropped
  KeyKind kind = KeyKind::Pkcs8;
  friend bool operator==(const PrivateKey&, const PrivateKey&) = default;
};

// The PEM text, or "Failed  certificate: <base64 error>" (two blanks) or
// "Failed certificate: <UTF-8 error>". The text may hold a private key: wipe
// it after use.
std::expected<std::string, std::string> decode_stored_pem(std::string_view stored,
                                                          std::uint8_t scramble_byte);

// Every CERTIFICATE block in order (none gives an empty list); other blocks
// are skipped. Errors: those of decode_stored_pem, or
// "Failed to parse certificate PEM: <reader error>".
std::expected<CertList, std::string> load_cert_list(std::string_view stored,
                                                    std::uint8_t scramble_byte);

// The first private key block (PKCS#1, PKCS#8 or SEC1); blocks before it are
// skipped and blocks after it are not read. Errors: those of
// decode_stored_pem, "No valid private key found in PEM", or
// "Failed to parse private key PEM: <reader error>".
std::expected<PrivateKey, std::string> load_private_key(std::string_view stored,
                                                        std::uint8_t scramble_byte);

}  // namespace tarnix::crypto
