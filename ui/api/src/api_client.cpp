/*
 * Carries one backend call from JSON body to envelope. `send` checks the address, encrypts the
 * body, transmits it through a network manager made for that call and turns the reply back into
 * JSON; `readApiEnvelope` then splits that JSON into code, message and data. The fingerprints in
 * AppGlobals are shared state: `setCertificatePins` writes them and `checkServerCertificate` reads
 * them during a handshake. Failures come back as BException values.
 */
#include "ui/api/api_client.hpp"

#include <QCoroNetworkReply>
#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>
#include <algorithm>
#include <array>
#include <exception>

#include "ui/api/client_identity.hpp"
#include "ui/api/payload_cipher.hpp"
#include "ui/app/app_globals.hpp"
#include "ui/app/later_owned.hpp"
#include "ui/i18n/app_logger.hpp"

namespace tarnix::ui {

namespace {

// Both the connect and the silence bound: Qt restarts this timer on every
// transfer progress and runs it from the moment the request is queued.
constexpr int kTransferTimeoutMs = 5000;

// The cast to unsigned char keeps std::tolower defined for bytes above 127. Blank text gives an
// empty string.
std::string lowerTrimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  std::string out(text.substr(first, last - first + 1));
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

QUrl requestUrl(const std::string& baseUrl, const std::string& path) {
  std::string joined = baseUrl;
  if (!joined.empty() && joined.back() == '/' && !path.empty() && path.front() == '/')
    joined.pop_back();
  joined += path;
  return QUrl(QString::fromStdString(joined), QUrl::StrictMode);
}

// Starts from the default configuration on each call, so roots added by `addBackendRoots` and a
// replaced client identity apply from the next request.
QSslConfiguration tlsConfiguration() {
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  const ClientIdentity& identity = clientIdentity();
  if (identity.present()) {
    tls.setLocalCertificateChain(identity.chain);
    tls.setPrivateKey(identity.key);
  }
  return tls;
}

std::string hexMd5(const QByteArray& der) {
  return QCryptographicHash::hash(der, QCryptographicHash::Md5).toHex().toStdString();
}

}  // namespace

// Parameters after ";" are ignored: "application/problem+json; charset=utf-8" counts as JSON
// through its "+json" suffix.
bool PayloadCipherInterceptor::isJsonContentType(std::string_view contentType) {
  const std::string mime = lowerTrimmed(contentType.substr(0, contentType.find(';')));
  if (mime == "application/json" || mime == "text/json") return true;
  const auto slash = mime.find('/');
  return slash != std::string::npos && mime.size() - slash > 5 && mime.ends_with("+json");
}

std::optional<QByteArray> PayloadCipherInterceptor::encodeRequest(
    const nlohmann::ordered_json& body) {
  try {
    // dump() throws when a string in the body is not valid UTF-8; the catch turns that into an
    // empty result.
    return QByteArray::fromStdString(encryptPayload(body.dump()));
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<nlohmann::json> PayloadCipherInterceptor::decodeResponse(std::string_view contentType,
                                                                       const QByteArray& body) {
  // No body (a 204, say) leaves nothing to decrypt or parse.
  if (body.isEmpty()) return nlohmann::json();
  std::string text;
  // The content type decides the form of the body: JSON types are read as they are, anything else,
  // a missing type included, must decrypt first.
  if (isJsonContentType(contentType)) {
    text = body.toStdString();
  } else {
    auto plain = decryptPayload(std::string_view(body.constData(), body.size()));
    if (!plain) return std::nullopt;
    text = std::move(*plain);
  }
  // The false argument makes parse return a discarded value instead of throwing.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

QCoro::Task<std::expected<ApiResponse, BException>> ApiClient::send(QByteArray method,
                                                                    std::string path,
                                                                    nlohmann::ordered_json body,
                                                                    RequestOptions options) const {
  try {
    const QUrl url = requestUrl(baseUrl_, path);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
      logDebug("net exception: refused a base URL that is not https: " + baseUrl_);
      co_return std::unexpected(BException::netErr);
    }
    const auto payload = PayloadCipherInterceptor::encodeRequest(body);
    if (!payload) {
      logDebug("net exception: request body is not valid JSON text");
      co_return std::unexpected(BException::netErr);
    }

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    for (const auto& [name, value] : options.headers)
      request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    request.setTransferTimeout(kTransferTimeoutMs);
    // A redirect is not followed: a 302 arrives as the final reply and fails the 200 to 299 test
    // below.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setSslConfiguration(tlsConfiguration());

    // A manager of its own: no connection or TLS session outlives the call,
    // so a certificate accepted under old pins is never reused.
    LaterOwned<QNetworkAccessManager> manager(new QNetworkAccessManager);
    LaterOwned<QNetworkReply> owned(manager->sendCustomRequest(request, method, *payload));
    QNetworkReply* reply = owned.get();
    const std::string host = url.host().toStdString();
    const int port = url.port(443);
    // Connected before the wait because the signal comes during the handshake, and ignoreSslErrors
    // has to be called before this slot returns. Without that call the handshake is aborted and
    // the reply ends with an error, reported as netErr.
    QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                     [reply, host, port](const QList<QSslError>& errors) {
                       QSslCertificate peer = reply->sslConfiguration().peerCertificate();
                       for (const auto& error : errors)
                         if (peer.isNull()) peer = error.certificate();
                       if (!peer.isNull() && checkServerCertificate(peer.toDer(), host, port))
                         reply->ignoreSslErrors(errors);
                     });
    co_await reply;

    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Without a status attribute there was no HTTP answer, as after a failed connection; 0 then
    // falls outside the accepted range.
    const int status = statusAttr.isValid() ? statusAttr.toInt() : 0;
    if (reply->error() != QNetworkReply::NoError || status < 200 || status > 299) {
      logDebug("net exception:" + reply->errorString().toStdString() +
               " status:" + std::to_string(status));
      co_return std::unexpected(BException::netErr);
    }
    const std::string contentType =
        reply->header(QNetworkRequest::ContentTypeHeader).toString().toStdString();
    auto decoded = PayloadCipherInterceptor::decodeResponse(contentType, reply->readAll());
    if (!decoded) {
      logDebug("net exception: response body does not decrypt to JSON");
      co_return std::unexpected(BException::netErr);
    }
    co_return ApiResponse{status, std::move(*decoded)};
  } catch (const std::exception& e) {
    logDebug(std::string("post err:") + e.what());
    co_return std::unexpected(BException::clientInnerErr);
  }
}

// Compares the MD5 of the DER bytes as 32 lowercase hex digits, so a pin written in uppercase or
// with colons does not match. With no pins the result is false.
bool checkServerCertificate(const QByteArray& der, std::string_view /*host*/, int /*port*/) {
  const std::string digest = hexMd5(der);
  const auto& pins = AppGlobals::get().pinnedFingerprints;
  return std::find(pins.begin(), pins.end(), digest) != pins.end();
}

void setCertificatePins(std::vector<std::string> pins) {
  AppGlobals::get().pinnedFingerprints = std::move(pins);
}

std::expected<ApiEnvelope, BException> readApiEnvelope(const ApiResponse& response) {
  // Stricter than `send`, which lets 200 to 299 through: a 201 ends here as serverInnerErr. An
  // empty body with status 200 became JSON null in `decodeResponse` and fails the object test
  // below.
  if (response.status != 200) {
    logError("net http resonse error, code:" + std::to_string(response.status));
    return std::unexpected(BException::serverInnerErr);
  }
  const nlohmann::json& body = response.body;
  if (!body.is_object()) {
    logError("response body is not a JSON object");
    return std::unexpected(BException::unknownErr);
  }
  const auto code = body.find("code");
  if (code == body.end() || !code->is_number_integer()) {
    logError("response \"code\" is missing or not an integer");
    return std::unexpected(BException::unknownErr);
  }
  // Larger values are held unsigned and would turn negative in the signed read:
  // 9223372036854775808 would become -9223372036854775808.
  if (code->is_number_unsigned() && code->get<std::uint64_t>() > INT64_MAX) {
    logError("response \"code\" is out of range");
    return std::unexpected(BException::unknownErr);
  }
  ApiEnvelope envelope;
  envelope.code = code->get<std::int64_t>();
  const auto msg = body.find("msg");
  if (msg != body.end() && !msg->is_null()) {
    if (!msg->is_string()) {
      logError("response \"msg\" is not a text");
      return std::unexpected(BException::unknownErr);
    }
    envelope.msg = msg->get<std::string>();
  }
  const auto data = body.find("data");
  // Points into `response`, so it is usable only while that response lives and its body is
  // unchanged. A null "data" still gives a pointer, to a JSON null; an absent key leaves the
  // field's default.
  if (data != body.end()) envelope.data = &*data;
  return envelope;
}

void logReadFailure(std::string_view text) {
  logError(text);
}

void logCallFailure(BException error) {
  logDebug("BException err:" + std::string(enumText(error)));
}

}  // namespace tarnix::ui
