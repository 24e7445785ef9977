/*
 * Performs the client side of a SOCKS5 handshake on a stream that is already connected. The
 * messages that depend on the caller's input are built first, then greeting, optional password
 * login and request go out in turn, each followed by reading the server's answer. Replies are read
 * to their exact length, so after success the stream stands right at the first byte of the
 * tunnelled data. After an error the stream may be left in the middle of the exchange.
 */
#include "core/outbound/socks5/client.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/bytes.hpp"

namespace tarnix::core::socks5 {

namespace asio = boost::asio;

namespace {

constexpr std::uint8_t kVersion = 0x05;
constexpr std::uint8_t kAuthVersion = 0x01;
constexpr std::uint8_t kMethodNone = 0x00;
constexpr std::uint8_t kMethodPassword = 0x02;
constexpr std::size_t kMaxCredentialLength = 255;

// 01 ULEN UNAME PLEN PASSWD; a field the length byte cannot say is refused
// rather than sent with a wrapped length.
std::expected<base::Bytes, SocksError> auth_request(const config::Socks5AuthSpec& auth) {
  if (auth.user_name.size() > kMaxCredentialLength || auth.password.size() > kMaxCredentialLength)
    return std::unexpected(SocksError::passwd_auth_invalid_request());
  base::Bytes out;
  // The 3 covers the version and the two length bytes.
  out.reserve(3 + auth.user_name.size() + auth.password.size());
  base::ByteWriter w(out);
  // User "ab" with password "xyz" becomes 01 02 61 62 03 78 79 7A. An empty name or password is
  // not refused; it is sent with length 0.
  w.u8(kAuthVersion);
  w.u8(static_cast<std::uint8_t>(auth.user_name.size()));
  w.text(auth.user_name);
  w.u8(static_cast<std::uint8_t>(auth.password.size()));
  w.text(auth.password);
  return out;
}

// 05 CMD 00 and the target's wire form.
std::expected<base::Bytes, SocksError> request(Command command, const Address& target) {
  base::Bytes out;
  // The 3 stands for version, command and the reserved byte, ahead of the address.
  out.reserve(3 + encoded_address_len(target));
  base::ByteWriter w(out);
  w.u8(kVersion);
  w.u8(static_cast<std::uint8_t>(command));
  w.u8(0x00);
  if (auto written = write_address(target, w); !written)
    return std::unexpected(SocksError::address_err(std::move(written.error())));
  return out;
}

// auth is set exactly when the caller gave credentials; socks5_handshake uses that to decide
// whether to run the password login.
struct Messages {
  std::optional<base::Bytes> auth;
  base::Bytes request;
};

// Both messages are checked for what they can hold before the first byte goes
// out, so a refused credential or name leaves the server untouched.
std::expected<Messages, SocksError> build_messages(
    Command command, const Address& target, const std::optional<config::Socks5AuthSpec>& auth) {
  Messages out;
  if (auth) {
    auto built = auth_request(*auth);
    if (!built) return std::unexpected(std::move(built.error()));
    out.auth = std::move(*built);
  }
  auto built = request(command, target);
  if (!built) return std::unexpected(std::move(built.error()));
  out.request = std::move(*built);
  return out;
}

asio::awaitable<std::expected<void, SocksError>> send(base::ByteStream& stream,
                                                      base::ByteSpan message) {
  // A failed write is wrapped as a SocksError, so the handshake reports transport and protocol
  // failures through one type.
  if (auto sent = co_await base::write_all(stream, message); !sent)
    co_return std::unexpected(SocksError::io_error(std::move(sent.error())));
  co_return std::expected<void, SocksError>{};
}

asio::awaitable<std::expected<void, SocksError>> receive(base::ByteStream& stream,
                                                         base::MutableByteSpan message) {
  // Waits for the whole message; a stream that ends before it is complete gives an error, not a
  // short result.
  if (auto got = co_await base::read_exact(stream, message); !got)
    co_return std::unexpected(SocksError::io_error(std::move(got.error())));
  co_return std::expected<void, SocksError>{};
}

// Sends the request and reads the whole reply before judging REP.
asio::awaitable<std::expected<Address, SocksError>> exchange_request(base::ByteStream& stream,
                                                                     base::ByteSpan message) {
  if (auto sent = co_await send(stream, message); !sent) co_return std::unexpected(sent.error());
  std::array<std::uint8_t, 3> reply{};  // VER REP RSV; RSV is not looked at
  const base::MutableByteSpan reply_bytes(reply);
  if (auto got = co_await receive(stream, reply_bytes); !got)
    co_return std::unexpected(got.error());
  // The version is checked before the address is read, so an answer in another protocol is not
  // parsed as one.
  if (reply[0] != kVersion)
    co_return std::unexpected(SocksError::unsupported_socks_version(reply[0]));
  // The address has a variable length and must be consumed in full, or its remaining bytes would
  // later be taken for tunnelled data.
  auto bound = co_await read_address_from_stream(stream);
  if (!bound) co_return std::unexpected(SocksError::io_error(std::move(bound.error())));
  // Any value but 0 is a refusal, and it is reported once the address has been read.
  if (reply[1] != 0x00)
    co_return std::unexpected(SocksError::reply(Socks5Reply::from_byte(reply[1])));
  co_return std::move(*bound);
}

}  // namespace

asio::awaitable<std::expected<Address, SocksError>> socks5_handshake(
    base::ByteStream& stream, Command command, const Address& target,
    const std::optional<config::Socks5AuthSpec>& auth) {
  // The messages stay in this coroutine's frame, so the spans taken from them below remain valid
  // across the awaits.
  auto messages = build_messages(command, target, auth);
  if (!messages) co_return std::unexpected(std::move(messages.error()));

  // Exactly one method is offered, and the server must choose it: there is
  // no falling back from a password to none or the other way round.
  const std::uint8_t method = auth ? kMethodPassword : kMethodNone;
  // Spans are named before they are awaited with: no converted temporaries
  // inside a co_await expression (g++ 12).
  const std::array<std::uint8_t, 3> greeting{kVersion, 0x01, method};
  const base::ByteSpan greeting_bytes(greeting);
  if (auto sent = co_await send(stream, greeting_bytes); !sent)
    co_return std::unexpected(sent.error());
  std::array<std::uint8_t, 2> selection{};
  const base::MutableByteSpan selection_bytes(selection);
  if (auto got = co_await receive(stream, selection_bytes); !got)
    co_return std::unexpected(got.error());
  if (selection[0] != kVersion)
    co_return std::unexpected(SocksError::unsupported_socks_version(selection[0]));
  // This also catches the answer FF, with which a server says that it accepts none of the offered
  // methods.
  if (selection[1] != method)
    co_return std::unexpected(SocksError::no_acceptable_auth_method(selection[1]));

  // The login has to be finished before the request goes out, since the server expects it directly
  // after choosing the password method.
  if (messages->auth) {
    const base::ByteSpan auth_bytes(*messages->auth);
    if (auto sent = co_await send(stream, auth_bytes); !sent)
      co_return std::unexpected(sent.error());
    std::array<std::uint8_t, 2> status{};
    const base::MutableByteSpan status_bytes(status);
    if (auto got = co_await receive(stream, status_bytes); !got)
      co_return std::unexpected(got.error());
    // The login exchange has a version number of its own, 1, not the 5 used in the other replies.
    if (status[0] != kAuthVersion)
      co_return std::unexpected(SocksError::unsupported_passwd_auth_version(status[0]));
    // Zero is the one status that means success; any other value is passed on in the error.
    if (status[1] != 0x00) co_return std::unexpected(SocksError::passwd_auth_failed(status[1]));
  }

  const base::ByteSpan request_bytes(messages->request);
  co_return co_await exchange_request(stream, request_bytes);
}

asio::awaitable<std::expected<void, SocksError>> socks5_client_connect(
    base::ByteStream& stream, const Address& target,
    const std::optional<config::Socks5AuthSpec>& auth) {
  // The bound address is read and dropped; for a plain connect the caller learns just whether the
  // tunnel is open.
  auto bound = co_await socks5_handshake(stream, Command::Connect, target, auth);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  co_return std::expected<void, SocksError>{};
}

asio::awaitable<base::IoResult<Address>> socks5_handshake_within(
    base::Clock& clock, base::Clock::duration limit, base::ByteStream& stream, Command command,
    const Address& target, const std::optional<config::Socks5AuthSpec>& auth) {
  // The handshake holds references to the stream, target and credentials, so they must outlive
  // this call's await.
  auto handshake = socks5_handshake(stream, command, target, auth);
  auto finished = co_await base::with_timeout(clock, limit, std::move(handshake));
  if (!finished)
    co_return std::unexpected(
        base::IoError::custom(base::IoKind::TimedOut, std::string(kHandshakeTimeoutText)));
  // The outer result tells whether the time limit was kept, the inner one how the handshake went.
  // Here the inner error becomes an IoError, so callers handle both failures alike.
  if (!*finished) co_return std::unexpected(finished->error().to_io_error());
  co_return std::move(**finished);
}

}  // namespace tarnix::core::socks5
