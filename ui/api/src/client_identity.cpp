/*
 * Builds the certificate chain and private key presented as the TLS client identity and holds them
 * in one function-local static. The first access fills it from the build settings;
 * `useClientIdentity` replaces it, and `clientIdentity` hands out a reference to it, so holders
 * see the replacement.
 */
#include "ui/api/client_identity.hpp"

#include <QStringDecoder>

#include "tarnix/build_settings.hpp"
#include "ui/i18n/app_logger.hpp"

namespace tarnix::ui {

namespace {

QSslKey parseKey(const QByteArray& pem) {
  // The stored key does not say its algorithm; the PEM parser needs one.
  for (const auto algorithm : {QSsl::Ec, QSsl::Rsa, QSsl::Dsa, QSsl::Dh}) {
    QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
    // The first algorithm that gives a non-null key wins; a null key after the loop means none
    // fitted.
    if (!key.isNull()) return key;
  }
  return QSslKey();
}

ClientIdentity& currentIdentity() {
  static ClientIdentity identity = [] {
    const std::string chain =
        unscrambleIdentityText(build::kUiClientCert, build::kIdentityScrambleByte);
    const std::string key =
        unscrambleIdentityText(build::kUiClientKey, build::kIdentityScrambleByte);
    if (chain.empty() || key.empty()) return ClientIdentity();
    ClientIdentity parsed = parseClientIdentity(chain, key);
    if (!parsed.present())
      logError("client identity of the build does not parse; none is presented");
    return parsed;
  }();
  return identity;
}

}  // namespace

std::string unscrambleIdentityText(std::string_view stored, std::uint8_t scramble) {
  const QByteArray storedBytes(stored.data(), static_cast<qsizetype>(stored.size()));
  const auto decoded = QByteArray::fromBase64Encoding(storedBytes.trimmed(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
  QString text = QString::fromUtf8(storedBytes);
  // Stored text that is not strict base64, or does not decode to UTF-8, is used as it is. Both
  // forms then go through the same XOR, which undoes itself when applied twice.
  if (decoded) {
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString candidate = utf8(*decoded);
    if (!utf8.hasError()) text = std::move(candidate);
  }
  for (QChar& c : text)
    c = QChar(static_cast<char16_t>(c.unicode() ^ scramble));
  return text.toStdString();
}

ClientIdentity parseClientIdentity(const std::string& chainPem, const std::string& keyPem) {
  ClientIdentity identity;
  identity.chain = QSslCertificate::fromData(QByteArray::fromStdString(chainPem), QSsl::Pem);
  identity.key = parseKey(QByteArray::fromStdString(keyPem));
  if (!identity.present()) return ClientIdentity();
  return identity;
}

const ClientIdentity& clientIdentity() {
  return currentIdentity();
}

void useClientIdentity(ClientIdentity identity) {
  currentIdentity() = std::move(identity);
}

}  // namespace tarnix::ui
