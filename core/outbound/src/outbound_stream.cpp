/*
 * Presents whichever stream value_ holds as a single byte stream and suggests buffer sizes suited
 * to it. I/O calls go through inner(), while the const queries visit the variant themselves.
 */
#include "core/outbound/outbound_stream.hpp"

#include <type_traits>

#include "core/outbound/shadowsocks/tcp_codec.hpp"

namespace tarnix::core {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kDefaultUnit = 4096;
// Plaintext handed out per read: several chunks at once.
constexpr std::size_t kShadowsocksReadSize = 128 * 1024;

// Selects the larger sizes in write_size and read_size; a shadowsocks alternative left out of this
// list would get kDefaultUnit in both.
template <class V>
constexpr bool kIsShadowsocks = std::is_same_v<V, OutboundStream::Shadowsocks> ||
                                std::is_same_v<V, OutboundStream::ShadowsocksObfsHttp> ||
                                std::is_same_v<V, OutboundStream::ShadowsocksShadowTls>;

}  // namespace

// The forwarding functions hand back the inner stream's own awaitable, so a
// read or write costs one variant dispatch and no coroutine frame of its own.
base::ByteStream& OutboundStream::inner() {
  return std::visit([](auto& v) -> base::ByteStream& { return v.stream; }, value_);
}

asio::awaitable<base::IoResult<std::size_t>> OutboundStream::read_some(base::MutableByteSpan buf) {
  // The awaitable belongs to the stream inside value_, so that alternative must stay alive and in
  // place until the operation completes.
  return inner().read_some(buf);
}
asio::awaitable<base::IoResult<void>> OutboundStream::wait_readable() {
  return inner().wait_readable();
}
asio::awaitable<base::IoResult<std::size_t>> OutboundStream::write_some(base::ByteSpan data) {
  return inner().write_some(data);
}
asio::awaitable<base::IoResult<void>> OutboundStream::flush() {
  return inner().flush();
}
asio::awaitable<base::IoResult<void>> OutboundStream::shutdown() {
  return inner().shutdown();
}
base::IoResult<asio::ip::tcp::endpoint> OutboundStream::local_address() const {
  return std::visit([](const auto& v) { return v.stream.local_address(); }, value_);
}

std::size_t OutboundStream::write_size() const {
  return std::visit(
      [](const auto& v) -> std::size_t {
        // Matches the most the encoder seals in one batch: 65535 bytes for a 2022 method, 7 *
        // 16383 = 114681 for the others.
        if constexpr (kIsShadowsocks<std::decay_t<decltype(v)>>)
          return shadowsocks::max_write_batch(v.stream.method());
        else
          return kDefaultUnit;
      },
      value_);
}

std::size_t OutboundStream::read_size() const {
  return std::visit(
      [](const auto& v) -> std::size_t {
        // One read can gather several decoded chunks: 131072 bytes hold two full 65535-byte
        // chunks, or eight of 16383.
        if constexpr (kIsShadowsocks<std::decay_t<decltype(v)>>)
          return kShadowsocksReadSize;
        else
          return kDefaultUnit;
      },
      value_);
}

}  // namespace tarnix::core
