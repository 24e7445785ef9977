#include "core/outbound/obfs/obfs_http_stream.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <limits>

namespace tarnix::core {
namespace {

std::uint32_t random_u32(const RandomFill& random) {
  std::array<std::uint8_t, 4> bytes{};
  random(bytes);
  base::ByteReader reader(bytes);
  return *reader.u32_le();
}

ObfsHttpRequest random_request(std::string_view host, std::string_view url,
                               const RandomFill& random) {
  const std::uint32_t minor = random_u32(random) % 51;
  const std::uint32_t patch = random_u32(random) & 1;
  return ObfsHttpRequest(host, url, minor, patch);
}

}  // namespace

void secure_random_fill(base::MutableByteSpan out) {
  // RAND_bytes draws from OpenSSL's per-thread generator. It fails only when
  // the system gives no entropy at all; carrying on with predictable keys
  // would be worse than stopping.
  while (!out.empty()) {
    const std::size_t n = std::min<std::size_t>(out.size(), std::numeric_limits<int>::max());
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) std::abort();
    out = out.subspan(n);
  }
}

ObfsHttpStream::ObfsHttpStream(std::unique_ptr<base::ByteStream> relay, std::string_view host,
                               std::string_view url, RandomFill random)
    : relay_(std::move(relay)),
      random_(std::move(random)),
      writer_(random_request(host, url, random_)) {}

boost::asio::awaitable<base::IoResult<std::size_t>> ObfsHttpStream::read_some(
    base::MutableByteSpan buf) {
  while (response_.awaiting_header()) {
    auto room = response_.room();
    if (!room) co_return std::unexpected(std::move(room.error()));
    auto n = co_await relay_->read_some(*room);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (auto fed = response_.received(*n); !fed) co_return std::unexpected(std::move(fed.error()));
  }
  if (response_.has_leftover()) co_return response_.take(buf);
  co_return co_await relay_->read_some(buf);
}

boost::asio::awaitable<base::IoResult<std::size_t>> ObfsHttpStream::write_some(
    base::ByteSpan data) {
  if (writer_.pending()) {
    ObfsHttpKey key{};
    random_(key);
    writer_.start(key, data);
  }
  // Also reached by a call that takes up a request a cancelled call left half
  // written: it finishes that request and reports the first data's size.
  while (!writer_.through()) {
    const base::ByteSpan unsent = writer_.unsent();
    auto n = co_await relay_->write_some(unsent);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(base::write_zero());
    if (auto reported = writer_.sent(*n)) co_return *reported;
  }
  // The relay takes at least one byte per call, so an empty write stops here.
  if (data.empty()) co_return std::size_t{0};
  co_return co_await relay_->write_some(data);
}

boost::asio::awaitable<base::IoResult<void>> ObfsHttpStream::flush() {
  co_return co_await relay_->flush();
}

boost::asio::awaitable<base::IoResult<void>> ObfsHttpStream::shutdown() {
  co_return co_await relay_->shutdown();
}

base::IoResult<boost::asio::ip::tcp::endpoint> ObfsHttpStream::local_address() const {
  return relay_->local_address();
}

ObfsHttpStream make_obfs_stream(std::unique_ptr<base::ByteStream> relay, std::string_view host,
                                std::string_view url) {
  return ObfsHttpStream(std::move(relay), host, url, secure_random_fill);
}

}  // namespace tarnix::core
