// The client certificate chain and key that the API client presents, kept in
// the build in a scrambled stored form.
#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnix::ui {

// The PEM text of a stored form: base64, then UTF-8, then every character XOR
// `scramble`. A stored text that is not base64 or not UTF-8 is kept as it is.
std::string unscrambleIdentityText(std::string_view stored, std::uint8_t scramble);

struct ClientIdentity {
  QList<QSslCertificate> chain;
  QSslKey key;
  bool present() const { return !chain.isEmpty() && !key.isNull(); }
};

// Reads a PEM certificate chain and private key (EC, RSA, DSA or DH); not
// present when either does not parse.
ClientIdentity parseClientIdentity(const std::string& chainPem, const std::string& keyPem);

// The identity every API request presents: the build's, unscrambled on first
// use (not present when the build has none or its texts do not parse), unless
// replaced with useClientIdentity.
const ClientIdentity& clientIdentity();
void useClientIdentity(ClientIdentity identity);

}  // namespace tarnix::ui
