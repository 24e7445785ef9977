/*
 * Encrypts and decrypts short texts such as the stored hosts, using build::kPayloadKey in both
 * directions.
 */
#include "ui/api/payload_cipher.hpp"

#include <QString>

#include "base/bytes.hpp"
#include "crypto/aes_cbc.hpp"
#include "crypto/base64.hpp"
#include "crypto/payload_cipher.hpp"
#include "tarnix/build_settings.hpp"

namespace tarnix::ui {

std::string encryptPayload(std::string_view text) {
  return crypto::encrypt_payload(text, build::kPayloadKey);
}

// Undoes the layers in turn, base64 and then AES-CBC, and the error tells which one failed. The
// final pass through QString guarantees valid UTF-8: a lone byte FF comes back as EF BF BD.
std::expected<std::string, PayloadError> decryptPayload(std::string_view text) {
  const auto cipher = crypto::base64_decode(text);
  if (!cipher) return std::unexpected(PayloadError::NotBase64);
  const auto plain = crypto::aes_cbc_decrypt(build::kPayloadKey, *cipher);
  if (!plain) return std::unexpected(PayloadError::Cipher);
  // Qt's decoder puts U+FFFD in place of every malformed sequence.
  const auto bytes = base::as_text(*plain);
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
}

}  // namespace tarnix::ui
