// A connection core driven by a scripted handshake state that records every
// message it is handed, and the record bytes the intake tests feed it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "fake_ciphers.hpp"
#include "tls/record/connection_core.hpp"
#include "tls_test_support.hpp"

namespace tarnix::tls::testing {

struct Received {
  ContentType type{};
  ProtocolVersion version{};
  Bytes bytes;  // the message as encoded on the wire
  friend bool operator==(const Received&, const Received&) = default;
};

inline void PrintTo(const Received& r, std::ostream* os) {
  *os << debug_text(r.type) << " " << debug_text(r.version) << " " << r.bytes.size() << " bytes";
}

// What the scripted state saw and what it answers with.
struct Script {
  std::vector<Received> received;
  // Returned instead of the state for the next message.
  std::optional<TlsError> fail_next;
  int decrypt_errors = 0;
  // Bytes queued for the peer when the decryption failure was reported.
  std::size_t queued_at_decrypt_error = 0;
  int owned = 0;
  int key_updates = 0;
  const TlsCommonState* common = nullptr;
};

class ScriptedState final : public HandshakeState {
 public:
  explicit ScriptedState(Script& script) : script_(script) {}

  Next handle_message(Box self, HandshakeContext& cx, TlsMessage message) override {
    EXPECT_EQ(&cx.common, script_.common);
    Bytes encoded;
    encode_message_body(message.body, encoded);
    script_.received.push_back({content_type_of(message.body), message.version, encoded});
    if (auto error = std::exchange(script_.fail_next, std::nullopt)) return std::unexpected(*error);
    return self;
  }
  void on_decrypt_error() override {
    ++script_.decrypt_errors;
    script_.queued_at_decrypt_error = script_.common->tls_out.queued_len();
  }
  std::expected<void, TlsError> request_key_update(TlsCommonState&) override {
    ++script_.key_updates;
    return {};
  }
  Box to_owned_state(Box self) override {
    ++script_.owned;
    return self;
  }

 private:
  Script& script_;
};

// A record sealed by TaggingEncrypter: the payload, the sequence number's low
// byte and the inner type.
inline Bytes tagged_record(ContentType inner, const Bytes& payload, std::uint8_t seq) {
  return record(ContentType::ApplicationData, cat({payload, {seq, to_code(inner)}}));
}

// A Finished message (any body decodes) with an n-byte body.
inline Bytes finished(std::size_t n) {
  Bytes body(n);
  for (std::size_t i = 0; i < n; ++i)
    body[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return cat({{20}, u24_prefixed(body)});
}
inline Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

// An unprotected alert record as the core queues it.
inline Bytes alert_record(AlertLevel level, AlertDescription description) {
  return record(ContentType::Alert, {to_code(level), to_code(description)});
}
inline Bytes fatal(AlertDescription description) {
  return alert_record(AlertLevel::Fatal, description);
}

inline Received handshake_received(const Bytes& message,
                                   ProtocolVersion version = ProtocolVersion::TLSv1_2) {
  return {ContentType::Handshake, version, message};
}

// A reader over a fixed byte string that hands out at most `step` bytes per
// call.
struct ScriptedReader {
  const Bytes& bytes;
  std::size_t at = 0;
  std::size_t step = SIZE_MAX;
  std::size_t calls = 0;

  std::expected<std::size_t, std::error_code> operator()(MutableByteSpan into) {
    ++calls;
    const std::size_t n = std::min({into.size(), bytes.size() - at, step});
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, into.begin());
    at += n;
    return n;
  }
};

class IntakeTest : public ::testing::Test {
 protected:
  explicit IntakeTest(TransportProtocol protocol = TransportProtocol::Tcp) : core(protocol) {
    script.common = &core.common();
    core.install_state(std::make_unique<ScriptedState>(script));
  }

  // Appends the bytes as one read and processes them.
  std::expected<TlsIoState, TlsError> feed(const Bytes& bytes) {
    core.input().append(bytes);
    return core.process_records();
  }
  std::vector<Bytes> sent() { return drain(core.common()); }
  void negotiate_tls13() { core.common().negotiated_version = ProtocolVersion::TLSv1_3; }
  void negotiate_tls12() { core.common().negotiated_version = ProtocolVersion::TLSv1_2; }
  void install_tagging_decrypter() {
    core.common().record_layer.install_decrypter(std::make_unique<TaggingDecrypter>());
  }

  TlsConnectionCore core;
  Script script;
};

inline TlsError misbehaved(PeerMisbehaved reason) {
  return TlsError::peer_misbehaved(reason);
}
inline TlsError invalid(InvalidMessage::Kind kind) {
  return TlsError::invalid_message(kind);
}

}  // namespace tarnix::tls::testing
