#include "core/outbound/vless/request.hpp"

namespace tarnix::core::vless {

namespace {

constexpr std::uint8_t kVersion = 0;
constexpr std::uint8_t kCommandTcp = 1;
constexpr std::uint8_t kTypeIpv4 = 1;
constexpr std::uint8_t kTypeDomain = 2;
constexpr std::uint8_t kTypeIpv6 = 3;
// Version, user id, addons length, command, port, address type.
constexpr std::size_t kFixedLen = 1 + 16 + 1 + 1 + 2 + 1;

}  // namespace

std::expected<base::Bytes, base::IoError> encode_vless_request(const UserId& user_id,
                                                               const Address& target) {
  const DomainName* name = target.domain_name();
  if (name && name->name.size() > kMaxWireNameLength)
    return std::unexpected(base::IoError::custom(base::IoKind::InvalidInput,
                                                 "address domain name longer than 255 bytes"));
  base::ByteWriter out;
  out.reserve(kFixedLen + 16);
  out.u8(kVersion);
  out.bytes(user_id);
  out.u8(0);  // no addons
  out.u8(kCommandTcp);
  out.u16_be(target.port());
  if (name) {
    out.u8(kTypeDomain);
    out.u8(static_cast<std::uint8_t>(name->name.size()));
    out.text(name->name);
  } else if (const auto& ip = target.socket_address()->ip; ip.is_v4()) {
    out.u8(kTypeIpv4);
    out.bytes(ip.to_v4().to_bytes());
  } else {
    out.u8(kTypeIpv6);
    out.bytes(ip.to_v6().to_bytes());
  }
  return out.take();
}

}  // namespace tarnix::core::vless
