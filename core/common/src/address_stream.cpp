/*
 * Reads one address from a byte stream: a type byte, then a fixed IP field or a length-prefixed
 * name, then a big-endian port. The type decides how many bytes the next read asks for, so nothing
 * past the port is consumed. Stream errors are passed on unchanged, while an unknown type or a
 * name that is not UTF-8 gives an error made here.
 */
#include <algorithm>
#include <array>

#include "base/utf8.hpp"
#include "core/common/address.hpp"

namespace tarnix::core {

namespace ip = boost::asio::ip;

boost::asio::awaitable<base::IoResult<Address>> read_address_from_stream(base::ByteStream& stream) {
  std::array<std::uint8_t, 18> fixed{};  // the longest fixed field: IPv6 and port
  const auto type_byte = base::MutableByteSpan(fixed).first(1);
  if (auto read = co_await base::read_exact(stream, type_byte); !read)
    co_return std::unexpected(std::move(read.error()));
  switch (fixed[0]) {
    case 1: {
      // Four octets and two port bytes. This overwrites the type byte, which the switch has
      // already used.
      const auto field = base::MutableByteSpan(fixed).first(6);
      if (auto read = co_await base::read_exact(stream, field); !read)
        co_return std::unexpected(std::move(read.error()));
      base::ByteReader cursor(field);
      ip::address_v4::bytes_type octets;
      // Dereferencing is sound because the full field was read: 4 + 2 bytes cover both cursor
      // reads.
      auto raw = *cursor.bytes(octets.size());
      std::copy(raw.begin(), raw.end(), octets.begin());
      co_return SocketAddress{ip::address_v4(octets), *cursor.u16_be()};
    }
    case 4: {
      const auto field = base::MutableByteSpan(fixed);
      if (auto read = co_await base::read_exact(stream, field); !read)
        co_return std::unexpected(std::move(read.error()));
      base::ByteReader cursor(field);
      ip::address_v6::bytes_type octets;
      auto raw = *cursor.bytes(octets.size());
      std::copy(raw.begin(), raw.end(), octets.begin());
      co_return SocketAddress{ip::address_v6(octets), *cursor.u16_be()};
    }
    case 3: {
      const auto length = base::MutableByteSpan(fixed).first(1);
      if (auto read = co_await base::read_exact(stream, length); !read)
        co_return std::unexpected(std::move(read.error()));
      // The first byte now holds the name length, so the buffer is 2 to 257 bytes. Length 0 still
      // reads a port and gives an empty name.
      base::Bytes name_and_port(std::size_t{fixed[0]} + 2);
      const base::MutableByteSpan field(name_and_port);
      if (auto read = co_await base::read_exact(stream, field); !read)
        co_return std::unexpected(std::move(read.error()));
      base::ByteReader cursor(field);
      auto name = *cursor.bytes(fixed[0]);
      auto port = *cursor.u16_be();
      if (!base::is_valid_utf8(name))
        co_return std::unexpected(base::IoError::other("address read error"));
      co_return DomainName{std::string(base::as_text(name)), port};
    }
    default:
      co_return std::unexpected(base::IoError::other("address typr not support"));
  }
}

}  // namespace tarnix::core
