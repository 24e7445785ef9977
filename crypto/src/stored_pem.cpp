#include "crypto/stored_pem.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/utf8.hpp"
#include "crypto/base64.hpp"
#include "crypto/pem.hpp"

namespace tarnix::crypto {
namespace {

// Offset of the first byte that does not start a valid UTF-8 sequence, or
// nothing when all is valid. Each sequence is checked by the shared validator
// so the rules (overlongs, surrogates, range) stay in one place; the lead
// byte only tells how long the sequence claims to be.
std::optional<std::size_t> utf8_error_offset(base::ByteSpan bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    const std::size_t claimed = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    const std::size_t len = std::min(claimed, bytes.size() - i);
    if (!base::is_valid_utf8(bytes.subspan(i, len))) return i;
    i += len;
  }
  return std::nullopt;
}

// Wipes a PEM text on every way out of a loader.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { wipe(text); }
};

std::optional<KeyKind> key_kind(std::string_view label) {
  if (label == "RSA PRIVATE KEY") return KeyKind::Pkcs1;
  if (label == "PRIVATE KEY") return KeyKind::Pkcs8;
  if (label == "EC PRIVATE KEY") return KeyKind::Sec1;
  return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> decode_stored_pem(std::string_view stored,
                                                          std::uint8_t scramble_byte) {
  auto bytes = base64_decode(stored);
  if (!bytes) return std::unexpected("Failed  certificate: " + bytes.error().text());
  for (auto& b : *bytes)
    b ^= scramble_byte;
  std::expected<std::string, std::string> out;
  if (auto bad = utf8_error_offset(*bytes))
    out = std::unexpected(fmt::format("Failed certificate: invalid UTF-8 at offset {}", *bad));
  else
    out = std::string(base::as_text(*bytes));
  wipe(*bytes);
  return out;
}

std::expected<CertList, std::string> load_cert_list(std::string_view stored,
                                                    std::uint8_t scramble_byte) {
  auto pem = decode_stored_pem(stored, scramble_byte);
  if (!pem) return std::unexpected(std::move(pem.error()));
  WipeOnExit wipe_pem{*pem};
  auto blocks = read_pem_blocks(*pem);
  if (!blocks) return std::unexpected("Failed to parse certificate PEM: " + blocks.error());
  CertList certs;
  for (auto& block : *blocks) {
    if (block.label == "CERTIFICATE")
      certs.push_back(std::move(block.der));
    else
      wipe(block.der);  // a key stored beside the chain is still a key
  }
  return certs;
}

std::expected<PrivateKey, std::string> load_private_key(std::string_view stored,
                                                        std::uint8_t scramble_byte) {
  auto pem = decode_stored_pem(stored, scramble_byte);
  if (!pem) return std::unexpected(std::move(pem.error()));
  WipeOnExit wipe_pem{*pem};
  PemReader reader(*pem);
  for (;;) {
    auto block = reader.next();
    if (!block) return std::unexpected("Failed to parse private key PEM: " + block.error());
    if (!*block) return std::unexpected(std::string("No valid private key found in PEM"));
    if (auto kind = key_kind((*block)->label))
      return PrivateKey{SecretBytes(std::move((*block)->der)), *kind};
    wipe((*block)->der);
  }
}

}  // namespace tarnix::crypto
