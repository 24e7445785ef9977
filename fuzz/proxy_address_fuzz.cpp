// The proxy address codecs: the SOCKS-style wire form read from a buffer and
// from a stream (in read sizes the input picks), and the text form of an
// outbound's "addr". What reads must write again and read back equal, and
// both wire readers must agree.
//
// Input: a mode byte (bit 0: text form), a count and that many read-size
// bytes, then the wire bytes or the text.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "core/common/address.hpp"
#include "support/memory_stream.hpp"

using namespace tarnix;
using core::Address;
namespace asio = boost::asio;

namespace {

// The wire form written and read back; a name too long for it has none.
void round_trip(const Address& address) {
  (void)address.to_string();
  (void)std::hash<Address>{}(address);
  base::ByteWriter out;
  if (!core::write_address(address, out)) {
    if (address.domain_name() && address.domain_name()->name.size() > core::kMaxWireNameLength)
      return;
    std::abort();
  }
  const base::Bytes wire = out.take();
  if (wire.size() != core::encoded_address_len(address)) std::abort();
  base::ByteReader reader(wire);
  auto again = core::address_from_buf(reader);
  if (!again) {
    // Only a name that is not UTF-8 fails to read back: the text form does
    // not check it.
    if (!address.domain_name()) std::abort();
    return;
  }
  if (!reader.empty()) std::abort();
  const auto* ip = address.socket_address();
  // The wire form carries no IPv6 scope id.
  if (ip && ip->ip.is_v6() && ip->ip.to_v6().scope_id() != 0) return;
  if (*again != address) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::uint8_t mode = in.u8();
  fuzz::ReadSizes sizes(in.take(in.u8() % 16));
  const auto bytes = in.rest();

  if (mode & 1) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto address = core::parse_address(text)) round_trip(*address);
    return 0;
  }

  base::ByteReader reader(bytes);
  auto from_buf = core::address_from_buf(reader);
  if (from_buf) round_trip(*from_buf);

  fuzz::MemoryStream stream(bytes, sizes);
  fuzz::run_to_end([&]() -> asio::awaitable<void> {
    auto from_stream = co_await core::read_address_from_stream(stream);
    // Both readers take the same bytes for the same address.
    if (from_stream && from_buf) {
      if (*from_stream != *from_buf) std::abort();
      if (stream.read_total() != reader.position()) std::abort();
    }
    if (from_stream.has_value() != from_buf.has_value()) {
      // The buffer reader fails on a short buffer where the stream reader
      // sees the end of the stream; past that they must agree.
      if (from_stream) std::abort();
    }
  });
  return 0;
}
