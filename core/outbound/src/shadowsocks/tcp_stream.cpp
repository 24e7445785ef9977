#include "core/outbound/shadowsocks/tcp_stream.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <variant>

#include "crypto/secret.hpp"

namespace tarnix::core::shadowsocks {

namespace {

base::Bytes connection_salt(base::Bytes given, ShadowsocksMethod method) {
  if (!given.empty()) return given;
  return random_salt(method);
}

std::span<const crypto::SecretBytes> identity_keys_of(const ShadowsocksParams& params) {
  if (!params.identity_keys) return {};
  return *params.identity_keys;
}

base::IoError request_error(const AddressError& error) {
  if (const auto* io = std::get_if<base::IoError>(&error.payload())) return *io;
  return base::IoError::custom(base::IoKind::InvalidInput, error.display());
}

}  // namespace

ShadowsocksStream::ShadowsocksStream(std::unique_ptr<base::ByteStream> transport,
                                     const ShadowsocksParams& params, Address target,
                                     TcpStreamOptions options)
    : transport_(std::move(transport)),
      encoder_(params.method, params.key.view(),
               connection_salt(std::move(options.salt), params.method), identity_keys_of(params),
               options.unix_time),
      decoder_(params.method, params.key.view(), options.unix_time),
      target_(std::move(target)),
      padding_len_(options.padding_len),
      salt_checked_(!is_2022(params.method)) {}

boost::asio::awaitable<base::IoResult<void>> ShadowsocksStream::drain() {
  while (!encoder_.pending().empty()) {
    const base::ByteSpan out = encoder_.pending();
    auto written = co_await transport_->write_some(out);
    if (!written) co_return std::unexpected(written.error());
    if (*written == 0) co_return std::unexpected(base::early_eof());
    encoder_.consume(*written);
  }
  co_return base::IoResult<void>{};
}

boost::asio::awaitable<base::IoResult<std::size_t>> ShadowsocksStream::write_some(
    base::ByteSpan data) {
  if (encoder_.finished())
    co_return std::unexpected(
        base::IoError::custom(base::IoKind::BrokenPipe, "write after shutdown"));
  if (!target_) {
    // Only the first write may be empty (it still carries the request). A
    // later empty write sends nothing: a chunk of length 0 is no chunk to
    // servers, which stall waiting for its payload.
    if (data.empty()) co_return std::size_t{0};
    const std::size_t taken = encoder_.seal(data);
    auto drained = co_await drain();
    if (!drained) co_return std::unexpected(drained.error());
    co_return taken;
  }
  const ShadowsocksMethod method = encoder_.method();
  const std::size_t padding =
      !is_2022(method) ? 0 : padding_len_.value_or(shadowsocks_padding_len(data.size()));
  auto request = build_shadowsocks_request_header(method, *target_, data, padding);
  if (!request) co_return std::unexpected(request_error(request.error()));
  target_.reset();
  // The whole request goes out before the call reports the caller's bytes
  // as taken, in as many chunks as it needs.
  const base::ByteSpan rest_of_request = *request;
  std::size_t sent = 0;
  do {
    sent += encoder_.seal(rest_of_request.subspan(sent));
    auto drained = co_await drain();
    if (!drained) co_return std::unexpected(drained.error());
  } while (sent < rest_of_request.size());
  co_return data.size();
}

boost::asio::awaitable<base::IoResult<std::size_t>> ShadowsocksStream::read_some(
    base::MutableByteSpan buf) {
  if (buf.empty()) co_return 0;
  for (;;) {
    const base::ByteSpan plain = decoder_.plaintext();
    if (!plain.empty()) {
      if (!salt_checked_) {
        // The server's salt must echo ours, or a replayed response could be
        // accepted.
        const auto echoed = decoder_.request_salt();
        if (!echoed || !crypto::equal_secret(*echoed, encoder_.salt()))
          co_return std::unexpected(TcpError::unmatched_salt().to_io_error());
        salt_checked_ = true;
      }
      // Hands out every chunk already opened or buffered that fits, so that
      // small chunks do not cost one read and one write each upstream.
      std::size_t n = 0;
      for (base::ByteSpan next = plain; !next.empty() && n < buf.size();
           next = decoder_.plaintext()) {
        const std::size_t take = std::min(next.size(), buf.size() - n);
        std::memcpy(buf.data() + n, next.data(), take);
        decoder_.consume(take);
        n += take;
        if (decoder_.plaintext().empty() && !decoder_.open_buffered()) break;
      }
      co_return n;
    }
    if (auto opened = decoder_.open_buffered(); !opened)
      co_return std::unexpected(opened.error().to_io_error());
    if (!decoder_.plaintext().empty()) continue;
    if (decoder_.drained()) {
      // Nothing is held while the server is quiet: the decoder borrows its
      // buffer once bytes are there.
      auto readable = co_await transport_->wait_readable();
      if (!readable) co_return std::unexpected(readable.error());
    }
    const base::MutableByteSpan space = decoder_.input_space();
    auto got = co_await transport_->read_some(space);
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) {
      if (decoder_.clean_end()) co_return 0;
      co_return std::unexpected(base::early_eof());
    }
    if (auto opened = decoder_.commit(*got); !opened)
      co_return std::unexpected(opened.error().to_io_error());
  }
}

boost::asio::awaitable<base::IoResult<void>> ShadowsocksStream::wait_readable() {
  if (decoder_.ready()) co_return base::IoResult<void>{};
  co_return co_await transport_->wait_readable();
}

boost::asio::awaitable<base::IoResult<void>> ShadowsocksStream::flush() {
  co_return co_await transport_->flush();
}

boost::asio::awaitable<base::IoResult<void>> ShadowsocksStream::shutdown() {
  auto shut = co_await transport_->shutdown();
  // What was sealed has been written (writes drain before they return).
  if (shut && encoder_.pending().empty()) encoder_.finish();
  co_return shut;
}

base::IoResult<boost::asio::ip::tcp::endpoint> ShadowsocksStream::local_address() const {
  return transport_->local_address();
}

std::unique_ptr<ShadowsocksStream> make_shadowsocks_stream(
    std::unique_ptr<base::ByteStream> transport, const ShadowsocksParams& params, Address target,
    TcpStreamOptions options) {
  return std::make_unique<ShadowsocksStream>(std::move(transport), params, std::move(target),
                                             std::move(options));
}

}  // namespace tarnix::core::shadowsocks
