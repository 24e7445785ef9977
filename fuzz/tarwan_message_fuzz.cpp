// The tarwan message parser on what a gateway sends, and the fragment joiner
// and packet checks on the fragments among it. Each datagram must parse
// without reading past it, borrow only from it, and give reject texts that
// are UTF-8 without control characters (tab aside); the joiner must keep at
// most 16 halves and join exactly the two halves it was given.
//
// Input: the cipher mode (u8), then datagrams, each a u16 length, a time
// step in milliseconds (u8) and the bytes.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "base/utf8.hpp"
#include "core/relay/tarwan/control_message.hpp"
#include "core/relay/tarwan/fragment_joiner.hpp"
#include "core/relay/tarwan/packet_cipher.hpp"
#include "support/fuzz_input.hpp"

using namespace tarnix;
using namespace core::tarwan;

namespace {

bool within(base::ByteSpan part, base::ByteSpan whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const auto mode = static_cast<TarwanCipherMode>(in.u8() % 3);
  const auto cipher = PacketCipher::create(mode, "fuzz", "input");
  FragmentJoiner joiner;
  auto now = FragmentJoiner::time_point{} + std::chrono::hours(1);
  while (!in.empty()) {
    const std::size_t length = in.u16();
    now += std::chrono::milliseconds(in.u8());
    // A copy of its own, so that a read past the datagram is a read past a
    // heap block.
    const auto span = in.take(length);
    const base::Bytes datagram(span.begin(), span.end());
    auto message = parse_control_message(datagram);
    if (!message) continue;
    if (const auto* reject = std::get_if<Reject>(&*message)) {
      check(base::is_valid_utf8(reject->text));
      check(std::none_of(reject->text.begin(), reject->text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7F;
      }));
    } else if (const auto* d = std::get_if<DataMessage>(&*message)) {
      check(within(d->payload, datagram));
      base::Bytes payload(d->payload.begin(), d->payload.end());
      if (d->ciphered && !cipher.open_payload(payload)) continue;
      if (auto packet = admitted_ipv4_packet(payload)) check(within(*packet, payload));
    } else if (const auto* f = std::get_if<FragmentMessage>(&*message)) {
      check(within(f->bytes, datagram) && !f->bytes.empty() && f->bytes.size() <= 2047);
      auto joined = joiner.add(*f, now);
      check(joiner.waiting() <= FragmentJoiner::kMaxWaiting);
      if (!joined) continue;
      check(joined->size() > f->bytes.size() && joined->size() <= 2 * 2047);
      if (cipher.open_joined(*joined)) check(is_valid_ipv4_packet(*joined));
    }
  }
  return 0;
}
