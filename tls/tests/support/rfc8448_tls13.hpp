// The TLS 1.3 handshake of RFC 8448 section 3 as the state tests drive it:
// the suite, the ECDHE secret and the hash through ServerHello from which the
// handshake key schedule follows, and what the server derives once its
// Finished is in the transcript.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "tls/client/time_provider.hpp"
#include "tls/handshake/tls13_states.hpp"
#include "tls_test_support.hpp"

namespace tarnix::tls::testing {

inline const Tls13CipherSuite kAes128Sha256{
    {CipherSuite::TLS13_AES_128_GCM_SHA256, &kSha256Hash, kAesGcmConfidentialityLimit},
    &kHkdfSha256,
    &kTls13Aes128Gcm};

inline constexpr char kSharedSecret[] =
    "8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d";
inline constexpr char kHelloHash[] =
    "860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8";

class FixedTime final : public TimeProvider {
 public:
  std::string debug() const override { return "FixedTime"; }
  std::optional<std::uint64_t> current_time() const override { return 1'700'000'000; }
};

inline TlsMessage handshake(HandshakeMessagePayload payload) {
  return TlsMessage{ProtocolVersion::TLSv1_3, handshake_message_body(std::move(payload))};
}

inline KeyScheduleHandshake rfc8448_handshake_schedule(TlsCommonState& common) {
  auto schedule = KeyScheduleEarly::without_psk(kAes128Sha256).into_handshake(hex(kSharedSecret));
  schedule.derive_handshake_secrets(hex(kHelloHash), NoKeyLog(), Bytes(32, 0), common, false);
  return schedule;
}

template <class T>
bool is_state(const HandshakeState::Next& next) {
  return next && dynamic_cast<const T*>(next->get()) != nullptr;
}

inline HandshakeState::Next run_state(HandshakeState::Box state, HandshakeContext& cx,
                                      TlsMessage message) {
  auto* raw = state.get();
  return raw->handle_message(std::move(state), cx, std::move(message));
}

// A good server Finished for a handshake at `context`, and what the server
// computes on its side once that Finished is in its transcript.
struct ServerFinished {
  TlsMessage message;
  // The client Finished the server expects when no certificate was asked for.
  HmacTag client_finished;
  KeyScheduleTraffic traffic;
};

inline ServerFinished server_finished_for(const Tls13HandshakeContext& context) {
  auto verify =
      context.key_schedule.server_finished_verify_data(context.transcript.current_hash().view());
  auto message = handshake(FinishedPayload{OpaqueBytes::owned(to_vec(verify.view()))});
  TranscriptHash server_transcript = context.transcript;
  transcript_hash_add(server_transcript, message.body);
  TlsCommonState scratch;
  auto server_schedule = rfc8448_handshake_schedule(scratch);
  HmacTag client_finished =
      server_schedule.client_finished_verify_data(server_transcript.current_hash().view());
  auto traffic =
      std::move(server_schedule)
          .into_traffic(server_transcript.current_hash().view(), NoKeyLog(), Bytes(32, 0));
  return ServerFinished{std::move(message), std::move(client_finished), std::move(traffic)};
}

}  // namespace tarnix::tls::testing
