// The UI's HTTPS client of the backend: one ApiClient per call, request
// bodies encrypted with the payload cipher, answers read into the envelope
// ApiResult {code, msg, data}, and every failure as a BException value.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ui/api/records/enums.hpp"

namespace tarnix::ui {

// The backend's answer. Codes of 1000 and above are backend errors and carry
// the backend's msg and no data; any other code carries msg "success" and the
// endpoint's record (absent only where the endpoint's reader allows it).
template <class T>
struct ApiResult {
  std::int64_t code = 0;
  std::optional<std::string> msg;
  std::optional<T> data;
};

template <class T>
using ApiOutcome = std::expected<ApiResult<T>, BException>;
template <class T>
using ApiTask = QCoro::Task<ApiOutcome<T>>;

// A response that passed the transport and the payload hooks: its status
// (always 2xx) and its body as JSON (null when it had none).
struct ApiResponse {
  int status = 0;
  nlohmann::json body;
};

// Per-request additions to the client's base options.
struct RequestOptions {
  std::vector<std::pair<std::string, std::string>> headers;
};

// The payload hooks every request and response passes through.
class PayloadCipherInterceptor {
 public:
  // The body as it travels: encryptPayload of its JSON text. Nothing when the
  // body cannot be written as JSON (a text that is not UTF-8).
  static std::optional<QByteArray> encodeRequest(const nlohmann::ordered_json& body);
  // A body with a JSON content type is parsed as it is; any other body is the
  // encrypted JSON text. Nothing when it does not decrypt or parse.
  static std::optional<nlohmann::json> decodeResponse(std::string_view contentType,
                                                      const QByteArray& body);
  // application/json, text/json and any "+json" type.
  static bool isJsonContentType(std::string_view contentType);
};

// An HTTPS client for one base URL, built for one call. Base options: header
// content-type application/json, 5 s without progress (connecting included)
// ends the request, the client identity of the build presented when it has
// one, redirects not followed (a 3xx is a status outside 2xx).
class ApiClient {
 public:
  explicit ApiClient(std::string baseUrl) : baseUrl_(std::move(baseUrl)) {}
  const std::string& baseUrl() const { return baseUrl_; }

  // Sends `body` through the payload hooks with `method` to base URL + path.
  // A base URL that is not https is refused before any connection: the
  // requests carry the login token and the device record.
  QCoro::Task<std::expected<ApiResponse, BException>> send(QByteArray method, std::string path,
                                                           nlohmann::ordered_json body,
                                                           RequestOptions options) const;

 private:
  std::string baseUrl_;
};

// The decision for a server certificate that failed the platform's
// validation: accepted only when the lower-case hex MD5 of its DER bytes is
// one of the pins of AppGlobals.
bool checkServerCertificate(const QByteArray& der, std::string_view host, int port);
void setCertificatePins(std::vector<std::string> pins);

// The envelope before the reader: data points into the response body and is
// null when "data" is absent.
struct ApiEnvelope {
  std::int64_t code = 0;
  std::optional<std::string> msg;
  const nlohmann::json* data = nullptr;
};
std::expected<ApiEnvelope, BException> readApiEnvelope(const ApiResponse& response);
void logReadFailure(std::string_view text);
void logCallFailure(BException error);

// The record type a reader yields. A reader takes the "data" value (null
// when absent) and returns std::expected<Record, E> where E has `bool format`
// and `std::string text`.
template <class Reader>
using ReaderRecord = typename std::invoke_result_t<Reader&, const nlohmann::json*>::value_type;

template <class Reader>
ApiOutcome<ReaderRecord<Reader>> decodeApiResponse(const ApiResponse& response, Reader& reader) {
  using Record = ReaderRecord<Reader>;
  const auto envelope = readApiEnvelope(response);
  if (!envelope) return std::unexpected(envelope.error());
  ApiResult<Record> result;
  result.code = envelope->code;
  if (envelope->code >= 1000) {
    result.msg = envelope->msg;
    return result;
  }
  auto record = reader(envelope->data);
  if (!record) {
    if (record.error().format) return std::unexpected(BException::formatErr);
    logReadFailure(record.error().text);
    return std::unexpected(BException::unknownErr);
  }
  result.msg = "success";
  result.data = std::move(*record);
  return result;
}

template <class Reader>
ApiTask<ReaderRecord<Reader>> apiCall(QByteArray method, ApiClient client, std::string path,
                                      nlohmann::ordered_json body, Reader reader,
                                      RequestOptions options) {
  auto sending =
      client.send(std::move(method), std::move(path), std::move(body), std::move(options));
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(response.error());
  auto result = decodeApiResponse(*response, reader);
  if (!result) logCallFailure(result.error());
  co_return result;
}

template <class Reader>
ApiTask<ReaderRecord<Reader>> apiPost(ApiClient client, std::string path,
                                      nlohmann::ordered_json body, Reader reader,
                                      RequestOptions options = {}) {
  return apiCall(QByteArrayLiteral("POST"), std::move(client), std::move(path), std::move(body),
                 std::move(reader), std::move(options));
}

template <class Reader>
ApiTask<ReaderRecord<Reader>> apiPut(ApiClient client, std::string path,
                                     nlohmann::ordered_json body, Reader reader,
                                     RequestOptions options = {}) {
  return apiCall(QByteArrayLiteral("PUT"), std::move(client), std::move(path), std::move(body),
                 std::move(reader), std::move(options));
}

}  // namespace tarnix::ui
