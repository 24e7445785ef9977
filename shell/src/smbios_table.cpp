// Finding the system UUID in a raw SMBIOS structure table.
//
// Each structure is a formatted part (type byte, length byte of the formatted
// part, handle, fields) followed by a set of NUL-terminated strings that ends
// with an extra NUL, so an empty set is two zero bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "shell/device_identity.hpp"

namespace tarnix::shell {
namespace {

constexpr std::size_t kHeaderSize = 8;
constexpr std::uint8_t kSystemInformation = 1;
// A type-1 formatted part carries the UUID only from 25 bytes on; the UUID
// sits at offsets 8 to 23.
constexpr std::uint8_t kMinLengthWithUuid = 25;
constexpr std::size_t kUuidOffset = 8;
constexpr std::size_t kUuidSize = 16;
// The first three UUID fields are stored little-endian; they are written
// most significant byte first, as the UUID is usually shown.
constexpr std::array<std::size_t, kUuidSize> kUuidByteOrder = {11, 10, 9,  8,  13, 12, 15, 14,
                                                               16, 17, 18, 19, 20, 21, 22, 23};

// Moves past a string set: up to two consecutive zero bytes and past the
// first of them plus one. False when the set is not terminated in the table.
bool skip_strings(base::ByteReader& reader) {
  const auto rest = reader.rest();
  for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
    if (rest[i] == 0 && rest[i + 1] == 0) return reader.skip(i + 2);
  }
  return false;
}

}  // namespace

std::string system_uuid_from_smbios(std::span<const std::uint8_t> raw) {
  base::ByteReader reader(raw);
  if (!reader.skip(kHeaderSize)) return {};
  while (true) {
    const auto structure = reader.rest();
    base::ByteReader fields(structure);
    const auto type = fields.u8();
    const auto length = fields.u8();
    if (!type || !length) return {};
    if (*type == kSystemInformation && *length >= kMinLengthWithUuid) {
      base::ByteReader at_uuid(structure);
      const auto bytes =
          at_uuid.skip(kUuidOffset) ? at_uuid.bytes(kUuidSize) : std::optional<base::ByteSpan>{};
      if (!bytes) return {};
      static constexpr char kDigits[] = "0123456789abcdef";
      std::string uuid;
      uuid.reserve(2 * kUuidSize);
      for (const auto at : kUuidByteOrder) {
        const std::uint8_t byte = (*bytes)[at - kUuidOffset];
        uuid.push_back(kDigits[byte >> 4]);
        uuid.push_back(kDigits[byte & 0x0f]);
      }
      return uuid;
    }
    if (!reader.skip(*length) || !skip_strings(reader)) return {};
  }
}

}  // namespace tarnix::shell
