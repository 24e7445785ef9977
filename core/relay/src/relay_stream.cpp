/*
 * Lets callers use a relay connection as one byte stream, whichever kind of layer it ends in.
 * Reads, waits, writes, flushes and shutdowns go through inner(), which visits the held variant
 * and picks a stream_of overload. The local address takes a second set of overloads, because one
 * kind has none to give.
 */
#include "core/relay/relay_stream.hpp"

namespace tarnix::core::relay {

namespace asio = boost::asio;

namespace {

base::ByteStream& stream_of(LeafStream& leaf) {
  return leaf;
}
base::ByteStream& stream_of(RelayStream::Tls& tls) {
  return *tls;
}
// The stream is a member of the variant's value here, whereas the TLS and XHTTP kinds are reached
// through a pointer.
base::ByteStream& stream_of(RelayStream::Tarmux& tarmux) {
  return tarmux.stream;
}
base::ByteStream& stream_of(RelayStream::Xhttp& xhttp) {
  return *xhttp;
}

base::IoResult<asio::ip::tcp::endpoint> local_address_of(const LeafStream& leaf) {
  return leaf.local_address();
}
base::IoResult<asio::ip::tcp::endpoint> local_address_of(const RelayStream::Tls& tls) {
  return tls->local_address();
}
// This kind answers with an Unsupported error, so callers must be ready for a working stream
// without an address.
base::IoResult<asio::ip::tcp::endpoint> local_address_of(const RelayStream::Tarmux&) {
  return std::unexpected(base::IoError::custom(base::IoKind::Unsupported,
                                               "no local_addr for a pooled tarmux session"));
}
base::IoResult<asio::ip::tcp::endpoint> local_address_of(const RelayStream::Xhttp& xhttp) {
  return xhttp->local_address();
}

}  // namespace

base::ByteStream& RelayStream::inner() {
  // The explicit return type keeps this a reference. A plain lambda would return by value and try
  // to copy the abstract stream.
  return std::visit([](auto& stream) -> base::ByteStream& { return stream_of(stream); }, value_);
}

// Hands back the inner stream's awaitable without a coroutine of its own. A leaf lives inside
// value_, so this object must not be moved or destroyed while an operation is pending.
asio::awaitable<base::IoResult<std::size_t>> RelayStream::read_some(base::MutableByteSpan buf) {
  return inner().read_some(buf);
}
asio::awaitable<base::IoResult<void>> RelayStream::wait_readable() {
  return inner().wait_readable();
}
asio::awaitable<base::IoResult<std::size_t>> RelayStream::write_some(base::ByteSpan data) {
  return inner().write_some(data);
}
asio::awaitable<base::IoResult<void>> RelayStream::flush() {
  return inner().flush();
}
asio::awaitable<base::IoResult<void>> RelayStream::shutdown() {
  return inner().shutdown();
}
base::IoResult<asio::ip::tcp::endpoint> RelayStream::local_address() const {
  // Visits the variant directly and not through inner(), which is not const and yields only the
  // ByteStream base.
  return std::visit([](const auto& stream) { return local_address_of(stream); }, value_);
}

base::IoResult<asio::ip::tcp::endpoint> relay_stream_local_addr(const RelayStream& stream) {
  return stream.local_address();
}

}  // namespace tarnix::core::relay
