/*
 * Runs a TLS handshake through the relay and, when it succeeds, wraps the relay in a
 * ShadowTlsStream. The TLS client talks to a transport that borrows the relay and watches what
 * arrives: for version 2 it hashes the bytes, for version 3 it checks and unmasks whole records.
 * What the transport gathered then keys the data phase, so it has to be read out of the TLS
 * session before that session is dropped. The entry points differ in whether they add a time limit
 * and in the type of stream they return.
 */
#include "core/outbound/shadowtls/shadowtls_client.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/error/outbound_error.hpp"
#include "core/outbound/shadowtls/v3_handshake.hpp"
#include "core/relay/tls_layer.hpp"
#include "tls/async/connector.hpp"

namespace tarnix::core::shadowtls {

namespace asio = boost::asio;

namespace {

base::IoError shadow_tls_failure(std::string text) {
  return OutboundError::shadow_tls_err(std::move(text)).to_io_error();
}

base::Bytes bytes_of(const std::string& text) {
  return base::Bytes(text.begin(), text.end());
}

// Passes writes straight to the relay; hands the TLS client what the relay
// sends while feeding every byte of it into the handshake HMAC. The relay
// ending is an error here: the handshake is not over yet.
class V2HashingTransport final : public base::ByteStream {
 public:
  V2HashingTransport(base::ByteStream& relay, base::ByteSpan password)
      : relay_(relay), mac_(password) {}

  asio::awaitable<base::IoResult<std::size_t>> read_some(base::MutableByteSpan buf) override {
    auto got = co_await relay_.read_some(buf);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == 0) co_return std::unexpected(unexpected_eof());
    // Just the bytes received go into the HMAC, not the whole buffer. The digest depends on their
    // order and content but not on how the reads split them.
    mac_.feed(buf.first(*got));
    co_return *got;
  }
  asio::awaitable<base::IoResult<void>> wait_readable() override {
    co_return co_await relay_.wait_readable();
  }
  asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan data) override {
    co_return co_await relay_.write_some(data);
  }
  asio::awaitable<base::IoResult<void>> flush() override { co_return co_await relay_.flush(); }
  asio::awaitable<base::IoResult<void>> shutdown() override {
    co_return co_await relay_.shutdown();
  }
  base::IoResult<asio::ip::tcp::endpoint> local_address() const override {
    return relay_.local_address();
  }

  const TagState& mac() const { return mac_; }

 private:
  base::ByteStream& relay_;
  TagState mac_;
};

// The TLS client's view of the relay during a version 3 handshake: whole
// records, each passed through filter_v3_handshake_record.
class V3HandshakeFilter final : public base::ByteStream {
 public:
  V3HandshakeFilter(base::ByteStream& relay, base::Bytes password)
      : relay_(relay), state_(std::move(password)) {}

  asio::awaitable<base::IoResult<std::size_t>> read_some(base::MutableByteSpan buf) override {
    // A new record is fetched once the previous one is fully handed out. The filter needs the
    // whole body to check its tag, so nothing of a record is released early.
    if (pending_at_ == pending_.size()) {
      while (!reader_.complete()) {
        auto got = co_await relay_.read_some(reader_.space());
        if (!got) co_return std::unexpected(std::move(got.error()));
        // Even at a record boundary: the handshake is not over.
        if (*got == 0) co_return std::unexpected(unexpected_eof());
        reader_.commit(*got);
      }
      filter_v3_handshake_record(state_, reader_.header(), reader_.body());
      // The header is encoded after filtering because the filter may drop the tag and shorten the
      // length. A 104-byte body with a 4-byte tag goes to the TLS client as a 100-byte one.
      const auto head = reader_.header().encode();
      pending_.assign(head.begin(), head.end());
      pending_.insert(pending_.end(), reader_.body().begin(), reader_.body().end());
      pending_at_ = 0;
      reader_.next();
    }
    // The TLS client may ask for less than a record, for example the header first; pending_at_
    // remembers where the next read goes on.
    const std::size_t n = std::min(buf.size(), pending_.size() - pending_at_);
    std::memcpy(buf.data(), pending_.data() + pending_at_, n);
    pending_at_ += n;
    co_return n;
  }
  asio::awaitable<base::IoResult<void>> wait_readable() override {
    // Bytes already buffered count as readable. Waiting on the relay for them could block although
    // the next read would succeed at once.
    if (pending_at_ < pending_.size()) co_return base::IoResult<void>{};
    co_return co_await relay_.wait_readable();
  }
  asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan data) override {
    co_return co_await relay_.write_some(data);
  }
  asio::awaitable<base::IoResult<void>> flush() override { co_return co_await relay_.flush(); }
  asio::awaitable<base::IoResult<void>> shutdown() override {
    co_return co_await relay_.shutdown();
  }
  base::IoResult<asio::ip::tcp::endpoint> local_address() const override {
    return relay_.local_address();
  }

  // Handed out as mutable so that connect_v3 can move the result out after the handshake.
  V3HandshakeState& state() { return state_; }

 private:
  base::ByteStream& relay_;
  V3HandshakeState state_;
  RecordReader reader_;
  base::Bytes pending_;
  std::size_t pending_at_ = 0;
};

std::unique_ptr<tls::SessionIdHook> v3_session_id_hook(base::Bytes password) {
  // The password is moved into the closure, so the hook does not depend on the caller's copy.
  // Fresh random bytes are drawn on every call, which gives each hello its own session id.
  return tls::make_session_id_hook(
      [password = std::move(password)](base::ByteSpan hello, const tls::ActiveKeyExchange*) {
        std::array<std::uint8_t, kSessionIdRandomLen> random{};
        // RAND_bytes draws from OpenSSL's per-thread generator; it fails only
        // when the system cannot seed it.
        if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) std::abort();
        return v3_session_id(password, hello, random);
      });
}

asio::awaitable<base::IoResult<ShadowTlsStream>> connect_v2(std::unique_ptr<base::ByteStream> relay,
                                                            tls::TlsConnector connector,
                                                            tls::ServerName name,
                                                            const base::Bytes& password) {
  // The transport keeps a reference to the relay while this function keeps ownership. Moving the
  // unique_ptr later does not move the stream itself, so the reference stays good.
  std::unique_ptr<base::ByteStream> transport =
      std::make_unique<V2HashingTransport>(*relay, password);
  auto handshake = tls::tls_connect(std::move(connector), std::move(name), std::move(transport));
  auto result = co_await std::move(handshake);
  if (!result)
    co_return std::unexpected(
        shadow_tls_failure(fmt::format("v2 hand shake failed:{}", result.error().error.display())));
  std::unique_ptr<tls::TlsClientStream> session = std::move(*result);
  // The cast holds because the session's transport is the V2HashingTransport made above. The
  // digest covers every byte the TLS client has read from the relay up to now.
  const auto digest = static_cast<const V2HashingTransport&>(session->transport()).mac().digest();
  ShadowTlsStream::Prefix prefix{};
  // The prefix is the front part of the 20-byte digest; the stream sends it ahead of the data in
  // its first record.
  std::copy_n(digest.begin(), prefix.size(), prefix.begin());
  // The session goes along with the relay because its transport still refers to it and the stream
  // needs the session to recognise late cover records.
  co_return ShadowTlsStream::v2(std::move(relay), std::move(session), prefix);
}

asio::awaitable<base::IoResult<ShadowTlsStream>> connect_v3(std::unique_ptr<base::ByteStream> relay,
                                                            tls::TlsConnector connector,
                                                            tls::ServerName name,
                                                            const base::Bytes& password) {
  std::unique_ptr<base::ByteStream> transport =
      std::make_unique<V3HandshakeFilter>(*relay, password);
  auto handshake = tls::tls_connect_with_hook(std::move(connector), std::move(name),
                                              std::move(transport), v3_session_id_hook(password));
  auto result = co_await std::move(handshake);
  // The handshake's own error is not passed on.
  if (!result) co_return std::unexpected(shadow_tls_failure("hand shake failed"));
  std::unique_ptr<tls::TlsClientStream> session = std::move(*result);
  // The state lives inside the filter, which the session owns, so it must be moved out before the
  // reset below destroys both.
  V3HandshakeState state = std::move(static_cast<V3HandshakeFilter&>(session->transport()).state());
  session.reset();
  // server_random is set by a ServerHello, and verified tells whether the last application data
  // record carried a good tag. A completed TLS handshake alone is not enough: without both, the
  // connection is refused.
  if (!state.server_random || !state.verified)
    co_return std::unexpected(shadow_tls_failure("V3 strict limit"));
  // Both directions start from the same password and server random; the direction byte keeps their
  // tags apart.
  TagState client_mac = v3_data_mac(password, *state.server_random, 'C');
  TagState server_mac = v3_data_mac(password, *state.server_random, 'S');
  // handshake_mac can be dereferenced because the filter sets it together with server_random. It
  // goes on into the stream to recognise cover records that arrive after the handshake.
  co_return ShadowTlsStream::v3(std::move(relay), std::move(*state.handshake_mac),
                                std::move(client_mac), std::move(server_mac));
}

}  // namespace

ShadowTlsMode shadowtls_mode(const std::optional<std::string>& mode) {
  // Version 3 is the default: a missing mode, "v3" or any other text, including "V2", selects it.
  return mode && *mode == "v2" ? ShadowTlsMode::V2 : ShadowTlsMode::V3;
}

asio::awaitable<base::IoResult<ShadowTlsStream>> connect_shadowtls(
    std::unique_ptr<base::ByteStream> relay, ShadowTlsSettings settings) {
  const ShadowTlsMode mode = shadowtls_mode(settings.mode);
  // The TLS configuration and the server name are checked before the relay is used, so a bad
  // setting fails without a byte being sent.
  auto config = relay::build_tls_client_config(std::move(settings.alpn), false);
  if (!config) co_return std::unexpected(config.error().to_io_error());
  auto name = tls::ServerName::parse(settings.sni);
  if (!name)
    co_return std::unexpected(OutboundError::not_support_protocal("sni wrong!").to_io_error());
  tls::TlsConnector connector{std::move(*config), false};
  // The copy lives in this coroutine's frame. connect_v2 and connect_v3 take it by reference,
  // which is valid because they are awaited to their end here.
  const base::Bytes password = bytes_of(settings.password);
  if (mode == ShadowTlsMode::V2)
    co_return co_await connect_v2(std::move(relay), std::move(connector), std::move(*name),
                                  password);
  co_return co_await connect_v3(std::move(relay), std::move(connector), std::move(*name), password);
}

}  // namespace tarnix::core::shadowtls

namespace tarnix::core::shadowtls {

asio::awaitable<base::IoResult<ShadowTlsStream>> connect_shadowtls_within(
    base::Clock& clock, base::Clock::duration limit, std::unique_ptr<base::ByteStream> relay,
    ShadowTlsSettings settings) {
  // An asio awaitable does not run until it is awaited, so the time limit covers the handshake
  // from its first step.
  auto handshake = connect_shadowtls(std::move(relay), std::move(settings));
  auto finished = co_await base::with_timeout(clock, limit, std::move(handshake));
  // Two results are nested here: the outer one says whether the limit was kept, the inner one is
  // the handshake's own success or error and is passed on unchanged.
  if (!finished)
    co_return std::unexpected(
        base::IoError::custom(base::IoKind::TimedOut, std::string(kHandshakeTimeoutText)));
  co_return std::move(*finished);
}

}  // namespace tarnix::core::shadowtls

namespace tarnix::core::shadowtls {

asio::awaitable<base::IoResult<std::unique_ptr<base::ByteStream>>> connect_shadowtls_layer(
    std::unique_ptr<base::ByteStream> leaf, const config::ShadowTlsInner& inner) {
  // No time limit is applied at this level. The settings are copied out of inner before the
  // handshake starts, so the handshake does not refer to it.
  auto handshake = connect_shadowtls(
      std::move(leaf),
      {.password = inner.password, .sni = inner.sni, .alpn = inner.alpn, .mode = inner.mode});
  auto stream = co_await std::move(handshake);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return std::make_unique<ShadowTlsStream>(std::move(*stream));
}

}  // namespace tarnix::core::shadowtls
