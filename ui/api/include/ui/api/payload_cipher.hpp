// The payload cipher the UI shares with the service and the backend: the
// base64 text of the AES-256-CBC encryption (zero vector, PKCS#7) of a text's
// UTF-8 bytes, under the build's payload key.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tarnix::ui {

enum class PayloadError {
  NotBase64,  // not standard base64
  Cipher,     // not whole blocks, or bad padding
};

std::string encryptPayload(std::string_view text);

// Bytes that are not valid UTF-8 come back with U+FFFD in their place.
std::expected<std::string, PayloadError> decryptPayload(std::string_view text);

}  // namespace tarnix::ui
