/*
 * Opens an AnyTLS session on a connected byte stream without waiting for any answer. Two writes go
 * out in order: an authentication header, then one packet that holds the settings, the opening of
 * stream 1, the target address as its first data, and a waste frame. One snapshot of the padding
 * scheme sizes both writes and then goes to the AnyTlsStream that takes over the connection.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <string>

#include "core/error/outbound_error.hpp"
#include "core/outbound/anytls/anytls_stream.hpp"
#include "core/outbound/anytls/frame.hpp"
#include "core/outbound/anytls/secure_random.hpp"

namespace tarnix::core::anytls {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kEncodeFailed = "frame encode failed";

base::IoError handshake_error(std::string_view text) {
  return OutboundError::any_tls_err(std::string(text)).to_io_error();
}

// The first size drawn for packet `index`, if any.
std::optional<std::int32_t> first_size(const AnyTlsPaddingScheme& scheme, std::uint32_t index) {
  // A list that starts with the check mark "c" gives -1 here, so callers must handle a negative
  // size.
  const auto sizes = packet_sizes(scheme, index);
  if (sizes.empty()) return std::nullopt;
  return sizes.front();
}

// The order of the three lines is drawn anew for each call. The md5 comes from the same scheme
// that sizes the padding.
std::string settings_text(std::string_view client_agent, const AnyTlsPaddingScheme& scheme) {
  std::array<std::string, 3> lines = {"v=2", "client=" + std::string(client_agent),
                                      "padding-md5=" + scheme.md5};
  SecureRandomBits bits;
  std::shuffle(lines.begin(), lines.end(), bits);
  return lines[0] + "\n" + lines[1] + "\n" + lines[2];
}

}  // namespace

base::Bytes anytls_auth_header(std::string_view password, const AnyTlsPaddingScheme& scheme) {
  const auto wanted = first_size(scheme, 0).value_or(0);
  // The length field has two bytes, so a negative or larger draw means no padding instead of a
  // cut-off length. For p = 30 the header is 32 + 2 + 30 = 64 bytes and the length bytes are 00
  // 1E.
  const std::size_t p = wanted >= 0 && wanted <= 65535 ? static_cast<std::size_t>(wanted) : 0;
  base::Bytes header(32 + 2 + p);
  unsigned int len = 0;
  if (EVP_Digest(password.data(), password.size(), header.data(), &len, EVP_sha256(), nullptr) != 1)
    std::abort();
  header[32] = static_cast<std::uint8_t>(p >> 8);
  header[33] = static_cast<std::uint8_t>(p);
  secure_fill(base::MutableByteSpan(header).subspan(34));
  return header;
}

std::expected<base::Bytes, std::string> anytls_settings_frames(std::string_view client_agent,
                                                               const AnyTlsPaddingScheme& scheme,
                                                               const Address& target) {
  base::Bytes packet;
  packet.reserve(4096);
  const std::string settings = settings_text(client_agent, scheme);
  base::ByteWriter address;
  if (!write_address(target, address)) return std::unexpected(std::string(kEncodeFailed));
  // Here the drawn size is the number of zeros in the waste frame, not the size of the whole
  // packet as in AnyTlsStream::start_packet. A missing or negative size still sends the bare waste
  // header.
  const auto padding = std::max<std::int32_t>(first_size(scheme, 1).value_or(0), 0);
  if (!encode_anytls_frame(Command::Settings, 0, base::as_bytes(settings), packet) ||
      !encode_anytls_frame(Command::Syn, 1, {}, packet) ||
      !encode_anytls_frame(Command::Push, 1, address.buffer(), packet) ||
      !encode_waste_frame(1, static_cast<std::size_t>(padding), packet))
    return std::unexpected(std::string(kEncodeFailed));
  return packet;
}

// The strings and the target are taken by value so that they live in the coroutine across its
// suspensions.
asio::awaitable<base::IoResult<AnyTlsStream>> anytls_connect(
    std::unique_ptr<base::ByteStream> inner, std::string password, std::string client_agent,
    Address target) {
  auto scheme = current_padding_scheme();
  if (!scheme) co_return std::unexpected(handshake_error("gennerator pannding factor failed"));
  const base::Bytes header = anytls_auth_header(password, **scheme);
  if (!co_await base::write_all(*inner, header))
    co_return std::unexpected(handshake_error("send auth failed,err:"));
  auto packet = anytls_settings_frames(client_agent, **scheme, target);
  if (!packet) co_return std::unexpected(handshake_error(packet.error()));
  if (!co_await base::write_all(*inner, *packet))
    co_return std::unexpected(handshake_error("send setting failed,err:"));
  co_return AnyTlsStream(std::move(inner), std::move(*scheme));
}

}  // namespace tarnix::core::anytls
