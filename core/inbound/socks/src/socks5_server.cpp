/*
 * Takes a SOCKS5 client through method choice, an optional password exchange and its request, then
 * connects the target, refuses the command or holds the connection for a UDP association. The
 * handshake is one coroutine under one deadline and leaves a request, an error, or an empty value
 * for a client that left during its greeting. The command is carried out after that, outside the
 * deadline. Only a connected target goes on to the relay; the other outcomes are finished here and
 * come back as an empty value or an error.
 */
#include "core/inbound/socks/socks5_server.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "base/utf8.hpp"
#include "core/proxy/auto_proxy.hpp"
#include "core/proxy/relay_bidirectional.hpp"
#include "crypto/secret.hpp"
#include "handshake_deadline.hpp"
#include "relay_connected.hpp"

namespace tarnix::core::inbound::socks {

namespace asio = boost::asio;

namespace {

constexpr std::uint8_t kVersion = 0x05;
// The password exchange has a version number of its own: its messages start with 01, while the
// greeting and the request start with 05.
constexpr std::uint8_t kPasswordVersion = 0x01;
constexpr std::uint8_t kPasswordSuccess = 0x00;
constexpr std::uint8_t kPasswordRejected = 0xff;

// These values are contiguous, and the range check in read_socks5_request depends on that.
constexpr std::uint8_t kConnect = 0x01;
constexpr std::uint8_t kBind = 0x02;
constexpr std::uint8_t kUdpAssociate = 0x03;

// Read into and discarded while an association is held.
constexpr std::size_t kHoldBufferSize = 2048;

struct Request {
  std::uint8_t command = kConnect;
  Address target;
};

// What the handshake leaves: a request to carry out, or the end of the
// dialogue (with success when the client left during its greeting).
using Handshake = std::expected<std::optional<Request>, InboundError>;

Address unspecified_address() {
  return Address::ip(asio::ip::address_v4::any(), 0);
}

Address address_of(const asio::ip::tcp::endpoint& endpoint) {
  return Address::ip(endpoint.address(), endpoint.port());
}

// Success with the unspecified address, for example, gives 05 00 00, then 01 for IPv4 and six zero
// bytes: ten bytes in all.
base::Bytes reply_bytes(Socks5Reply reply, const Address& address) {
  base::Bytes out;
  base::ByteWriter writer(out);
  writer.u8(kVersion);
  writer.u8(reply.to_byte());
  writer.u8(0x00);
  // Only a name longer than the wire allows has no wire form; names here came
  // off the wire, addresses are IP.
  if (!write_address(address, writer)) {
    // Back to VER, REP and RSV, so that nothing a failed write may have left stays in front of the
    // substitute address.
    out.resize(3);
    (void)write_address(unspecified_address(), writer);
  }
  return out;
}

asio::awaitable<base::IoResult<void>> write_reply(base::ByteStream& stream, Socks5Reply reply,
                                                  const Address& address) {
  // The bytes are kept in this frame and the write is awaited here, because the span only refers
  // to them. Returning the inner awaitable without waiting would leave it pointing at freed
  // memory.
  const base::Bytes bytes = reply_bytes(reply, address);
  const base::ByteSpan view(bytes);
  co_return co_await base::write_all(stream, view);
}

asio::awaitable<base::IoResult<void>> write_pair(base::ByteStream& stream, std::uint8_t first,
                                                 std::uint8_t second) {
  const std::array<std::uint8_t, 2> bytes{first, second};
  const base::ByteSpan view(bytes);
  co_return co_await base::write_all(stream, view);
}

// One length-prefixed field of the password request, read into `field` (so
// that a password is never copied); a length of 0 is malformed.
asio::awaitable<std::expected<void, SocksError>> read_auth_field(base::ByteStream& stream,
                                                                 std::string& field) {
  std::array<std::uint8_t, 1> length{};
  const base::MutableByteSpan length_into(length);
  if (auto read = co_await base::read_exact(stream, length_into); !read)
    co_return std::unexpected(SocksError::io_error(std::move(read.error())));
  if (length[0] == 0) co_return std::unexpected(SocksError::passwd_auth_invalid_request());
  // The string gets its full size first, since the read fills existing bytes and does not append.
  // A length byte of 03 makes room for three bytes; one byte can ask for 255 at most.
  field.assign(length[0], '\0');
  const base::MutableByteSpan into(reinterpret_cast<std::uint8_t*>(field.data()), field.size());
  if (auto read = co_await base::read_exact(stream, into); !read)
    co_return std::unexpected(SocksError::io_error(std::move(read.error())));
  co_return std::expected<void, SocksError>{};
}

// Owns the password for the length of the exchange and wipes it on each way out, the early error
// returns included. With copying deleted and no move declared, the object stays where it was made,
// which is why read_credentials fills it through a reference.
struct Credentials {
  Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials() { crypto::wipe(password); }

  std::string user;
  std::string password;
};

asio::awaitable<std::expected<void, SocksError>> read_credentials(base::ByteStream& stream,
                                                                  Credentials& out) {
  std::array<std::uint8_t, 1> version{};
  const base::MutableByteSpan version_into(version);
  if (auto read = co_await base::read_exact(stream, version_into); !read)
    co_return std::unexpected(SocksError::io_error(std::move(read.error())));
  if (version[0] != kPasswordVersion)
    co_return std::unexpected(SocksError::unsupported_passwd_auth_version(version[0]));
  if (auto user = co_await read_auth_field(stream, out.user); !user)
    co_return std::unexpected(std::move(user.error()));
  co_return co_await read_auth_field(stream, out.password);
}

// The username/password exchange; success lets the request follow.
asio::awaitable<std::expected<void, InboundError>> authenticate(base::ByteStream& stream,
                                                                const SocksUserTable& users) {
  Credentials credentials;
  if (auto read = co_await read_credentials(stream, credentials); !read) {
    // The status of a malformed request is best effort: the dialogue ends
    // either way.
    const std::uint8_t status = socks5_error_reply(read.error()).to_byte();
    (void)co_await write_pair(stream, kPasswordVersion, status);
    // The precise cause goes only into the status byte. The caller gets this same denial whether
    // the stream failed, the version was wrong or a length was zero.
    co_return std::unexpected(
        InboundError::auth_deny("socks Authentication Initial request failed"));
  }
  // Tested before the lookup, so the name that the last error of this function puts into its text
  // is known to be valid UTF-8.
  if (!base::is_valid_utf8(credentials.user)) {
    (void)co_await write_pair(stream, kPasswordVersion, kPasswordRejected);
    co_return std::unexpected(InboundError::auth_deny(
        "socks Authentication Initial request uname contains invaid characters"));
  }
  if (!base::is_valid_utf8(credentials.password)) {
    (void)co_await write_pair(stream, kPasswordVersion, kPasswordRejected);
    co_return std::unexpected(InboundError::auth_deny(
        "socks Authentication Initial request passwd contains invaid characters"));
  }
  if (check_socks_user(users, credentials.user, credentials.password)) {
    // The client waits for this status before it sends its request, so it must be out before the
    // handshake reads on.
    if (auto written = co_await write_pair(stream, kPasswordVersion, kPasswordSuccess); !written)
      co_return std::unexpected(InboundError::io(std::move(written.error())));
    co_return std::expected<void, InboundError>{};
  }
  // Unlike the rejections above, a failed write counts here: its I/O error is returned in place of
  // the denial.
  if (auto written = co_await write_pair(stream, kPasswordVersion, kPasswordRejected); !written)
    co_return std::unexpected(InboundError::io(std::move(written.error())));
  // The user name only: a password goes into no error and no log.
  co_return std::unexpected(InboundError::auth_deny(
      "Username/Password Authentication failed, user: " + credentials.user));
}

// VER CMD RSV and the address. The whole request is read before it is
// judged, so that an error reply is not followed by a reset for unread bytes.
asio::awaitable<std::expected<Request, SocksError>> read_socks5_request(base::ByteStream& stream) {
  std::array<std::uint8_t, 3> head{};
  const base::MutableByteSpan head_into(head);
  if (auto read = co_await base::read_exact(stream, head_into); !read)
    co_return std::unexpected(SocksError::io_error(std::move(read.error())));
  auto target = co_await read_address_from_stream(stream);
  if (!target) co_return std::unexpected(SocksError::io_error(std::move(target.error())));
  // Tested only after the address was read, so a broken stream is reported ahead of a wrong
  // version. The head 04 01 00 with a readable address ends as unsupported version 4. The reserved
  // third byte is not examined.
  if (head[0] != kVersion)
    co_return std::unexpected(SocksError::unsupported_socks_version(head[0]));
  if (head[1] < kConnect || head[1] > kUdpAssociate)
    co_return std::unexpected(SocksError::unsupported_command(head[1]));
  co_return Request{head[1], std::move(*target)};
}

asio::awaitable<Handshake> handshake(base::ByteStream& stream,
                                     const asio::ip::tcp::endpoint& client,
                                     const SocksSettings& settings) {
  // NMETHODS is a single byte, so 255 entries are enough for the longest list and taking the first
  // `greeting[1]` of them stays within the array.
  std::array<std::uint8_t, 255> methods_storage{};
  std::array<std::uint8_t, 2> greeting{};
  const base::MutableByteSpan greeting_into(greeting);
  if (auto read = co_await base::read_exact(stream, greeting_into); !read) {
    // The stream ended before both bytes were in, which covers a client that sent nothing as well
    // as one that sent a single byte.
    if (read.error().kind() == base::IoKind::UnexpectedEof) co_return std::nullopt;
    co_return std::unexpected(InboundError(SocksError::io_error(std::move(read.error()))));
  }
  const auto methods = base::MutableByteSpan(methods_storage).first(greeting[1]);
  // A count of 0 skips the read. The empty list then matches no method, and the client is answered
  // with FF.
  if (!methods.empty()) {
    if (auto read = co_await base::read_exact(stream, methods); !read) {
      if (read.error().kind() == base::IoKind::UnexpectedEof) co_return std::nullopt;
      co_return std::unexpected(InboundError(SocksError::io_error(std::move(read.error()))));
    }
  }
  // A wrong version here ends the dialogue with nothing written, whereas a wrong version in the
  // request is answered with an error reply.
  if (greeting[0] != kVersion)
    co_return std::unexpected(InboundError(SocksError::unsupported_socks_version(greeting[0])));

  const base::ByteSpan offered(methods);
  // A null table counts as an empty one. The password method is picked only when this is true,
  // which is what makes dereferencing `settings.users` for authenticate valid.
  const bool has_users = settings.users && !settings.users->empty();
  const std::uint8_t method = choose_socks5_method(offered, has_users);
  // The choice is sent even when it is FF, so the client is told of the refusal before the
  // dialogue ends.
  if (auto written = co_await write_pair(stream, kVersion, method); !written)
    co_return std::unexpected(InboundError::io(std::move(written.error())));
  if (method == kMethodNoneAcceptable)
    co_return std::unexpected(InboundError::auth_deny("no acceptable authentication method"));
  if (method == kMethodPassword) {
    if (auto done = co_await authenticate(stream, *settings.users); !done)
      co_return std::unexpected(std::move(done.error()));
  }

  auto request = co_await read_socks5_request(stream);
  if (!request) {
    // A stream that failed in the middle of the request also gets a reply. If that cannot be
    // written, the write error replaces the request's own error. The reply code is taken before
    // the error is moved.
    const Socks5Reply reply = socks5_error_reply(request.error());
    const Address own = address_of(client);
    if (auto written = co_await write_reply(stream, reply, own); !written)
      co_return std::unexpected(InboundError::io(std::move(written.error())));
    co_return std::unexpected(InboundError(std::move(request.error())));
  }
  co_return std::move(*request);
}

// Connects the target and tells the client how that went.
asio::awaitable<detail::Connected> connect_target(base::ByteStream& stream, const Address& target,
                                                  const SocksSettings& settings) {
  if (settings.mode == InboundMode::UdpOnly) {
    const Socks5Reply refused = Socks5Reply::Kind::CommandNotSupported;
    // The refusal carries the requested target back as its address, as the refusals of BIND and
    // UDP ASSOCIATE do.
    auto written = co_await write_reply(stream, refused, target);
    if (!written) co_return std::unexpected(InboundError::io(std::move(written.error())));
    co_return std::nullopt;
  }
  std::optional<ResolvedOutbound> outbound;
  // The outbound is asked for only now, so a failed handshake or a refused command does not reach
  // this call. An unset function and an empty result end the same way.
  if (settings.context.outbound) outbound = settings.context.outbound();
  if (!outbound) co_return std::unexpected(InboundError::no_focus_out_bound());

  auto app = settings.context.app;
  auto connected = co_await proxy::auto_proxy_connect(std::move(app), *outbound, target);
  if (!connected) {
    const Socks5Reply reply = socks5_connect_failure_reply(connected.error());
    const Address none = unspecified_address();
    if (auto written = co_await write_reply(stream, reply, none); !written)
      co_return std::unexpected(InboundError::io(std::move(written.error())));
    co_return std::unexpected(InboundError::io(std::move(connected.error())));
  }
  const auto local = connected->local_address();
  const Address bound = local ? address_of(*local) : unspecified_address();
  const Socks5Reply succeeded = Socks5Reply::Kind::Succeeded;
  // When the client cannot be told, the target is not handed back and is destroyed with this
  // frame.
  if (auto written = co_await write_reply(stream, succeeded, bound); !written)
    co_return std::unexpected(InboundError::io(std::move(written.error())));
  co_return std::move(*connected);
}

// The association's datagrams go to the UDP relay; this connection only
// marks its lifetime for the client, so what arrives on it is dropped.
asio::awaitable<SocksResult> serve_udp_associate(base::ByteStream& stream, const Address& target,
                                                 const SocksSettings& settings) {
  if (!enables_udp(settings.mode)) {
    const Socks5Reply refused = Socks5Reply::Kind::CommandNotSupported;
    auto written = co_await write_reply(stream, refused, target);
    if (!written) co_return std::unexpected(InboundError::io(std::move(written.error())));
    co_return SocksResult{};
  }
  const Address udp = settings.udp_associate;
  const Socks5Reply succeeded = Socks5Reply::Kind::Succeeded;
  if (auto written = co_await write_reply(stream, succeeded, udp); !written)
    co_return std::unexpected(InboundError::io(std::move(written.error())));
  std::array<std::uint8_t, kHoldBufferSize> discard{};
  for (;;) {
    const base::MutableByteSpan into(discard);
    auto read = co_await stream.read_some(into);
    // A read error counts as a close: in both cases the client is gone and the dialogue ends in
    // success. The wait has no time limit of its own.
    if (!read || *read == 0) co_return SocksResult{};
  }
}

}  // namespace

// The offers 00 and 02 give 02 with users and 00 without. An offer of 00 alone gives FF once there
// are users, so a client cannot avoid the password by leaving 02 out. The order of the list has no
// effect.
std::uint8_t choose_socks5_method(base::ByteSpan offered, bool has_users) {
  const std::uint8_t wanted = has_users ? kMethodPassword : kMethodNoAuth;
  return std::find(offered.begin(), offered.end(), wanted) != offered.end() ? wanted
                                                                            : kMethodNoneAcceptable;
}

Socks5Reply socks5_connect_failure_reply(const base::IoError& error) {
  switch (error.kind()) {
    case base::IoKind::ConnectionRefused:
      return Socks5Reply::Kind::ConnectionRefused;
    case base::IoKind::ConnectionAborted:
      return Socks5Reply::Kind::HostUnreachable;
    default:
      return Socks5Reply::Kind::NetworkUnreachable;
  }
}

asio::awaitable<detail::Connected> detail::socks5_until_connected(
    base::ByteStream& stream, const asio::ip::tcp::endpoint& client, const SocksSettings& settings,
    base::Clock::time_point handshake_deadline) {
  auto op = handshake(stream, client, settings);
  // The limit is one point in time for the greeting, the password exchange and the request
  // together, so a client cannot gain time by finishing one stage. The replies written inside the
  // handshake count against it too.
  auto bounded =
      co_await base::with_deadline(*settings.context.clock, handshake_deadline, std::move(op));
  // From the outside in: the deadline passed, the handshake failed, the client left during its
  // greeting. After a timeout no further reply is sent.
  if (!bounded) co_return std::unexpected(detail::handshake_timed_out());
  if (!*bounded) co_return std::unexpected(std::move(bounded->error()));
  if (!**bounded) co_return std::nullopt;
  const Request request = std::move(***bounded);

  switch (request.command) {
    case kConnect:
      co_return co_await connect_target(stream, request.target, settings);
    case kBind: {
      const Socks5Reply refused = Socks5Reply::Kind::CommandNotSupported;
      auto written = co_await write_reply(stream, refused, request.target);
      if (!written) co_return std::unexpected(InboundError::io(std::move(written.error())));
      co_return std::nullopt;
    }
    // This is UDP ASSOCIATE, since read_socks5_request lets only 01 to 03 through. The call
    // returns once the client has closed or was refused, so the empty value tells the caller that
    // there is nothing to relay.
    default: {
      auto served = co_await serve_udp_associate(stream, request.target, settings);
      if (!served) co_return std::unexpected(std::move(served.error()));
      co_return std::nullopt;
    }
  }
}

asio::awaitable<SocksResult> handle_socks5_connection(base::ByteStream& stream,
                                                      const asio::ip::tcp::endpoint& client,
                                                      const SocksSettings& settings,
                                                      base::Clock::time_point handshake_deadline) {
  auto connected =
      co_await detail::socks5_until_connected(stream, client, settings, handshake_deadline);
  co_return co_await detail::relay_if_connected(stream, std::move(connected), settings);
}

}  // namespace tarnix::core::inbound::socks
