// What the server's answers say about an ECH offer: the acceptance signal in
// the ServerHello random, and the inner transcript after a HelloRetryRequest.
#include <algorithm>
#include <utility>

#include "crypto/secret.hpp"
#include "tls/handshake/ech.hpp"

namespace tarnix::tls {
namespace {

// The ServerHello handshake message: 4 header bytes, 2 of legacy_version,
// then the random, whose last 8 bytes carry the signal.
constexpr std::size_t kSignalOffset = 4 + 2 + 32 - 8;
constexpr std::size_t kSignalLength = 8;

}  // namespace

std::optional<EchAcceptance> confirm_ech_acceptance(EchClientState state,
                                                    const Tls13CipherSuite& suite,
                                                    ByteSpan server_hello) {
  if (server_hello.size() < kSignalOffset + kSignalLength) return std::nullopt;
  TranscriptHash inner =
      transcript_begin_hash(std::move(state.inner_transcript), suite.common.hash->algorithm());
  TranscriptHash confirmation{inner.context.fork(), std::nullopt};
  Bytes zeroed(server_hello.begin(), server_hello.end());
  std::fill_n(zeroed.begin() + kSignalOffset, kSignalLength, 0);
  transcript_hash_add_bytes(confirmation, zeroed);

  const EchConfirmation expected =
      ech_confirmation(*suite.hkdf, state.inner_random, "ech accept confirmation",
                       confirmation.current_hash().view());
  if (!crypto::equal_secret(expected, server_hello.subspan(kSignalOffset, kSignalLength)))
    return std::nullopt;
  return EchAcceptance{std::move(inner), state.inner_random, std::move(state.sent_extensions)};
}

void ech_retry_inner_transcript(EchClientState& state, HashAlgorithm hash,
                                const MessageBody& retry_message) {
  TranscriptBuffer rolled =
      transcript_rollup_for_retry(transcript_begin_hash(state.inner_transcript, hash));
  transcript_buffer_add(rolled, retry_message);
  state.inner_transcript = std::move(rolled);
}

}  // namespace tarnix::tls
