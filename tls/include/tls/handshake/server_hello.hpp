// Processing of the server's first answer beyond the waiting states
// themselves: the check for extensions the client never asked for, and the
// TLS 1.3 half of ServerHello handling (key share, PSK acceptance, handshake
// keys) that leads to the encrypted part of the handshake.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "tls/codec/codes.hpp"
#include "tls/codec/server_messages.hpp"
#include "tls/codec/transcript.hpp"
#include "tls/handshake/handshake_state.hpp"
#include "tls/handshake/hello_states.hpp"
#include "tls/keys/key_schedule.hpp"
#include "tls/provider/crypto_provider.hpp"

namespace tarnix::tls {

// True when the server's block holds an extension (a known one or an
// unrecognised code) that the hello did not offer and that `allowed` does not
// list either.
bool server_sent_unsolicited_extensions(std::span<const ExtensionType> offered,
                                        const ServerExtensions& received,
                                        std::span<const ExtensionType> allowed);

// A ServerHello that chose TLS 1.3, with everything the waiting state held.
// The version, the suite and the unsolicited extensions are already checked
// and the ServerHello is already in the transcript.
struct Tls13ServerHelloInput {
  const ServerHelloPayload& server_hello;
  // The ServerHello as received, for the ECH acceptance check.
  ByteSpan server_hello_message;
  const Tls13CipherSuite& suite;
  TranscriptHash transcript;
  // Present when the hello offered a TLS 1.3 ticket.
  std::optional<KeyScheduleEarly> early_key_schedule;
  std::unique_ptr<ActiveKeyExchange> offered_key_share;
  HelloSetup setup;
};

// Completes the key exchange, enters the handshake key schedule, installs
// the server's handshake decrypter (and our encrypter unless early data is in
// use), sends the middlebox ChangeCipherSpec once and returns the state that
// waits for EncryptedExtensions.
HandshakeState::Next handle_server_hello(Tls13ServerHelloInput input, HandshakeContext& cx);

}  // namespace tarnix::tls
