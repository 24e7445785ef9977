// What the connector and stream tests share: a client configuration, a
// transport that records what is written and plays the server's side, and a
// connection put straight into a traffic state under the tagging record
// ciphers, so that stream records can be scripted byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "accept_all_verifier.hpp"
#include "base/byte_stream.hpp"
#include "fake_ciphers.hpp"
#include "tls/client/config_builder.hpp"
#include "tls/client/connection.hpp"
#include "tls/client/time_provider.hpp"
#include "tls/codec/server_name.hpp"
#include "tls/provider/crypto_provider.hpp"

namespace tarnix::tls::testing {

using base::IoError;
using base::IoKind;
using base::IoResult;

// Accepts every certificate unless told otherwise: most handshakes in these
// tests never get that far.
inline TlsClientConfig test_config(
    std::shared_ptr<const ServerCertVerifier> verifier = std::make_shared<AcceptAllVerifier>()) {
  const std::vector<ProtocolVersion> versions = {ProtocolVersion::TLSv1_3,
                                                 ProtocolVersion::TLSv1_2};
  auto builder =
      tls_config_with_versions(std::make_shared<const TlsCryptoProvider>(default_tls_provider()),
                               std::make_shared<DefaultTimeProvider>(), versions);
  EXPECT_TRUE(builder.has_value());
  return tls_config_without_client_cert(tls_config_with_verifier(std::move(*builder), verifier));
}

inline ServerName dns(std::string_view name) {
  return *ServerName::parse(name);
}

// A server's side played from a list of reads, with every write recorded.
// Reads past the list fail the test.
class ServerPlay {
 public:
  struct Eof {};
  using Step = std::variant<Bytes, Eof, IoError>;

  std::deque<Step> reads;
  // At most this many bytes taken per write.
  std::size_t write_limit = std::numeric_limits<std::size_t>::max();
  std::optional<IoError> write_error;
  Bytes written;
  std::size_t write_calls = 0;
  std::size_t read_calls = 0;
  std::size_t flushes = 0;
  std::size_t shutdowns = 0;
};

class PlayedTransport final : public base::ByteStream {
 public:
  explicit PlayedTransport(std::shared_ptr<ServerPlay> play) : play_(std::move(play)) {}

  boost::asio::awaitable<IoResult<std::size_t>> read_some(base::MutableByteSpan buf) override {
    ++play_->read_calls;
    if (play_->reads.empty()) {
      ADD_FAILURE() << "read past the server's script";
      co_return std::unexpected(IoError::other("played transport: read past the script"));
    }
    auto& step = play_->reads.front();
    if (std::holds_alternative<ServerPlay::Eof>(step)) co_return 0;
    if (auto* error = std::get_if<IoError>(&step)) {
      IoError copy = *error;
      play_->reads.pop_front();
      co_return std::unexpected(copy);
    }
    Bytes& data = std::get<Bytes>(step);
    const std::size_t n = std::min(buf.size(), data.size());
    std::copy_n(data.begin(), n, buf.begin());
    data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    if (data.empty()) play_->reads.pop_front();
    co_return n;
  }
  boost::asio::awaitable<IoResult<std::size_t>> write_some(base::ByteSpan data) override {
    ++play_->write_calls;
    if (play_->write_error) co_return std::unexpected(*play_->write_error);
    const std::size_t n = std::min(data.size(), play_->write_limit);
    play_->written.insert(play_->written.end(), data.begin(), data.begin() + n);
    co_return n;
  }
  boost::asio::awaitable<IoResult<void>> flush() override {
    ++play_->flushes;
    co_return IoResult<void>{};
  }
  boost::asio::awaitable<IoResult<void>> shutdown() override {
    ++play_->shutdowns;
    co_return IoResult<void>{};
  }

 private:
  std::shared_ptr<ServerPlay> play_;
};

// Hands application data to the reader, as the traffic state does.
class PlainTrafficState final : public HandshakeState {
 public:
  Next handle_message(Box self, HandshakeContext& cx, TlsMessage message) override {
    auto* data = std::get_if<ApplicationDataPayload>(&message.body);
    if (!data) return std::unexpected(inappropriate_message(message.body, {}));
    const ByteSpan bytes = data->bytes.view();
    cx.common.plaintext_in.append(Bytes(bytes.begin(), bytes.end()));
    return self;
  }
  std::expected<void, TlsError> request_key_update(TlsCommonState&) override { return {}; }
};

// A started connection with its ClientHello dropped and application data
// allowed both ways under the tagging ciphers.
inline TlsClientConnection traffic_connection() {
  auto started = tls_client_connection_start(std::make_shared<const TlsClientConfig>(test_config()),
                                             dns("example.com"), {}, TransportProtocol::Tcp);
  EXPECT_TRUE(started.has_value());
  TlsCommonState& common = started->core().common();
  while (!common.tls_out.empty())
    common.tls_out.consume(common.tls_out.readable().size());
  common.may_send_application_data = true;
  common.app_data_receivable = true;
  common.record_layer.install_encrypter(std::make_unique<TaggingEncrypter>(), 1'000'000);
  common.record_layer.install_decrypter(std::make_unique<TaggingDecrypter>());
  started->core().install_state(std::make_unique<PlainTrafficState>());
  return std::move(*started);
}

// One unprotected record.
inline Bytes record(std::uint8_t type, const Bytes& payload) {
  Bytes out = {type, 0x03, 0x03, static_cast<std::uint8_t>(payload.size() >> 8),
               static_cast<std::uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
inline Bytes alert(std::uint8_t level, std::uint8_t description) {
  return record(21, {level, description});
}

// One record under the tagging ciphers: the payload, the sequence number's
// low byte and the real content type.
inline Bytes sealed(std::uint8_t type, Bytes payload, std::uint8_t seq) {
  payload.push_back(seq);
  payload.push_back(type);
  return record(23, payload);
}
inline Bytes sealed_data(std::string_view text, std::uint8_t seq) {
  return sealed(23, Bytes(text.begin(), text.end()), seq);
}
inline Bytes sealed_alert(std::uint8_t level, std::uint8_t description, std::uint8_t seq) {
  return sealed(21, {level, description}, seq);
}

}  // namespace tarnix::tls::testing
