/*
 * Builds the two reports sent to the backend, a flow count and a trace, posts them encrypted over
 * HTTPS and reads the answer. A caller makes the body with flow_report_body or trace_report_body
 * and the address with report_url from one of the hidden paths, then passes both to send_report.
 * That coroutine encrypts, posts, checks the status, reads, decrypts and parses, and stops at the
 * first stage that fails. Each failure travels as a ReportError, whose text() gives the wording
 * shown outside.
 */
#include "core/runtime/backend_report.hpp"

#include <array>
#include <limits>

#include "base/json_reader.hpp"
#include "base/json_record.hpp"
#include "crypto/payload_cipher.hpp"
#include "platform/service_settings.hpp"
#include "tarnix/build_settings.hpp"

namespace tarnix::core {

namespace {

ReportError failure(ReportFailure kind, std::string detail = {}) {
  return ReportError{kind, std::move(detail)};
}

// dump() throws on a string that is not valid UTF-8; the exception ends here as a Serialize
// failure, so the body builders never throw for bad text.
ReportResult<std::string> compact(const nlohmann::ordered_json& body) {
  try {
    return body.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(failure(ReportFailure::Serialize));
  }
}

// The stored paths are the plain paths XORed with the build's payload key,
// made at compile time so that the plain texts do not stand in the program.
// They are unscrambled with the same build key: a payload key overridden
// from the settings directory changes the cipher, not the paths.
template <std::size_t N>
consteval std::array<std::uint8_t, N - 1> scrambled(const char (&plain)[N]) {
  // N counts the closing NUL of the literal, so the result holds N - 1 bytes and the loop stops
  // before it. The key repeats when the path is longer than it.
  std::array<std::uint8_t, N - 1> out{};
  for (std::size_t i = 0; i + 1 < N; ++i) {
    out[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(plain[i]) ^
                                       build::kPayloadKey[i % build::kPayloadKey.size()]);
  }
  return out;
}

constexpr auto kStoredTracePath = scrambled("/api/client/log");
constexpr auto kStoredFlowPath = scrambled("/api/client/flow/up");
// Pins the lengths without the NUL: "/api/client/log" is 15 characters, "/api/client/flow/up" is
// 19.
static_assert(kStoredTracePath.size() == 15 && kStoredFlowPath.size() == 19);

std::string unscrambled(base::ByteSpan stored) {
  const auto plain = crypto::unscramble_api_path(stored, crypto::PayloadKey(build::kPayloadKey));
  return std::string(plain.begin(), plain.end());
}

}  // namespace

// Only Network, Status and Data use detail. A Status failure with detail "502 Bad Gateway" reads
// "response status:502 Bad Gateway"; traffic_tick passes such a text on to report_trace.
std::string ReportError::text() const {
  switch (kind) {
    case ReportFailure::UsedBelowBase:
      return "some thing wrong";
    case ReportFailure::ClockBeforeEpoch:
      return "err timer";
    case ReportFailure::Serialize:
      return "json serialize err";
    case ReportFailure::Encrypt:
      return "ecode";
    case ReportFailure::Client:
      return "request";
    case ReportFailure::Network:
      return "network,e:" + detail;
    case ReportFailure::Status:
    case ReportFailure::Data:
      return "response status:" + detail;
    case ReportFailure::Body:
      return "get date";
    case ReportFailure::Decrypt:
      return "decode";
    case ReportFailure::Deserialize:
      return "json deserialize err";
  }
  // Reached only when kind holds a value the switch does not list.
  return {};
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the sent text.
void write_device_json(nlohmann::ordered_json& object, const config::Device& device) {
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["did"] = device.did;
  info["host"] = device.host;
  info["version"] = device.version;
  info["app_version"] = device.app_version;
  // A missing signature is sent as null; the key itself is present either way.
  info["app_sign"] = device.app_sign ? nlohmann::ordered_json(*device.app_sign) : nullptr;
  info["platform"] = device.platform;
  object["device_info"] = std::move(info);
}

ReportResult<std::string> flow_report_body(const ReportContext& context, std::int64_t flow_kib,
                                           std::int64_t line_id) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["uid"] = context.uid;
  body["flow"] = flow_kib;
  body["line"] = line_id;
  write_device_json(body, context.device);
  return compact(body);
}

ReportResult<std::string> trace_report_body(const ReportContext& context, std::int32_t kind,
                                            std::string_view data) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["uid"] = context.uid;
  body["type"] = kind;
  body["data"] = std::string(data);
  write_device_json(body, context.device);
  return compact(body);
}

// Accepts one JSON object with an integer "code" and an optional "data"; other keys are ignored.
// Text after the object, a repeated key or a missing code gives Deserialize.
ReportResult<ReportAnswer> read_report_answer(std::string_view text) {
  const auto bad = std::unexpected(failure(ReportFailure::Deserialize));
  base::json::Reader reader(text);
  auto value = base::json::read_value(reader);
  if (!value || !reader.end_document()) return bad;
  if (value->kind != base::json::Value::Kind::object) return bad;

  // Both point into value->items, so value must stay unchanged until the data is moved out at the
  // end.
  base::json::Value* code = nullptr;
  base::json::Value* data = nullptr;
  for (std::size_t i = 0; i < value->keys.size(); ++i) {
    const auto& key = value->keys[i];
    // A key given twice is refused, as for every record the service reads.
    if (key == "code") {
      if (code) return bad;
      code = &value->items[i];
    } else if (key == "data") {
      if (data) return bad;
      data = &value->items[i];
    }
  }
  if (!code) return bad;
  // The reader keeps signed and unsigned integers apart. An unsigned one above the int64 maximum
  // is refused, as is a code of any other kind, such as a string.
  std::int64_t number = 0;
  if (code->kind == base::json::Value::Kind::signed_int) {
    number = code->signed_int;
  } else if (code->kind == base::json::Value::Kind::unsigned_int &&
             code->unsigned_int <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    number = static_cast<std::int64_t>(code->unsigned_int);
  } else {
    return bad;
  }
  // Keeps the low 32 bits: -1 stays -1, and 4294967496 (2^32 + 200) becomes 200.
  ReportAnswer answer{.code = static_cast<std::int32_t>(static_cast<std::uint32_t>(number))};
  if (data) answer.data = std::move(*data);
  return answer;
}

std::string flow_report_path() {
  return unscrambled(kStoredFlowPath);
}
std::string trace_report_path() {
  return unscrambled(kStoredTracePath);
}

std::string report_url(std::string_view host, std::string_view path) {
  while (host.ends_with('/'))
    host.remove_suffix(1);
  std::string url(host);
  url += path;
  return url;
}

boost::asio::awaitable<ReportResult<ReportAnswer>> send_report(base::Clock& clock,
                                                               const HttpsOptions& https,
                                                               std::string url, std::string body) {
  // Encryption cannot fail here, so "ecode" is never the answer of this build.
  std::string request_text = crypto::encrypt_payload(body, platform::service_payload_key());

  auto client = HttpsRequest::create(clock, https);
  if (!client) co_return std::unexpected(failure(ReportFailure::Client));

  auto status = co_await client->post(std::move(url), std::move(request_text));
  if (!status) co_return std::unexpected(failure(ReportFailure::Network, status.error()));
  // Redirects are not followed, so a 302 ends here as a Status failure like a 404 does.
  if (status->code < 200 || status->code > 299) {
    co_return std::unexpected(
        failure(ReportFailure::Status, std::to_string(status->code) + " " + status->reason));
  }

  auto answer_text = co_await client->read_body();
  if (!answer_text) co_return std::unexpected(failure(ReportFailure::Body));
  auto plain = crypto::decrypt_payload(*answer_text, platform::service_payload_key());
  if (!plain) co_return std::unexpected(failure(ReportFailure::Decrypt));
  // The answer's code is not judged here: any code that parses counts as success, and the caller
  // must look at it.
  co_return read_report_answer(*plain);
}

}  // namespace tarnix::core
