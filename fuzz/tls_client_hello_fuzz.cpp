// The ClientHello reader: any input either fails with a decoding error or
// gives a record that owns all of its bytes, so that it can outlive the
// received message.
//
// Input: a ClientHello body (no handshake header).
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "tls/codec/client_hello.hpp"

using namespace tarnix;

namespace {

bool borrows(const std::optional<tls::OpaqueBytes>& bytes) {
  return bytes && bytes->is_borrowed();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tls::WireReader reader(base::ByteSpan(data, size));
  auto hello = tls::read_client_hello(reader);
  if (!hello) return 0;
  const auto& extensions = hello->extensions;
  if (borrows(extensions.quic_transport_parameters) ||
      borrows(extensions.quic_transport_parameters_draft))
    std::abort();
  return 0;
}
