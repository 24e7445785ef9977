/*
 * Wraps the start of a connection in an HTTP upgrade exchange, without doing any input or output
 * itself. The writer builds one request holding the first payload, and its owner loops over
 * unsent() and sent() until the request is through. The response side collects bytes through
 * room() and received() until the blank line, then hands out what followed the header with take().
 * After that both sides are done and data passes without framing.
 */
#include "core/outbound/obfs/obfs_http.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "crypto/base64.hpp"

namespace tarnix::core {
namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";
// Room for the key line, the Content-Length line and the blank line.
constexpr std::size_t kTailReserve = 120;

}  // namespace

ObfsHttpRequest::ObfsHttpRequest(std::string_view host, std::string_view url,
                                 std::uint32_t ua_minor, std::uint32_t ua_patch) {
  prefix_.reserve(256);
  prefix_ += "GET ";
  prefix_ += url;
  prefix_ += " HTTP/1.1\r\nHost: ";
  prefix_ += host;
  prefix_ += "\r\nUser-Agent: curl/7.";
  prefix_ += fmt::format("{}.{}", ua_minor, ua_patch);
  prefix_ += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-Websocket-Key: ";
}

// The payload follows the blank line as the body, so five bytes of it give Content-Length: 5.
base::Bytes ObfsHttpRequest::build(const ObfsHttpKey& key, base::ByteSpan payload) const {
  base::ByteWriter out;
  out.reserve(prefix_.size() + kTailReserve + payload.size());
  out.text(prefix_);
  out.text(obfs_http_key_text(key));
  out.text("\r\nContent-Length: ");
  out.text(fmt::format("{}", payload.size()));
  out.text(kBlankLine);
  out.bytes(payload);
  return out.take();
}

std::string obfs_http_key_text(const ObfsHttpKey& key) {
  // The URL-safe alphabet differs from the standard one in two symbols only.
  std::string text = crypto::base64_encode(key);
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

// A call while a request is under way changes nothing, so a half-sent request is not replaced.
void ObfsHttpWriter::start(const ObfsHttpKey& key, base::ByteSpan payload) {
  if (!pending()) return;
  buffer_ = request_.build(key, payload);
  position_ = 0;
  payload_length_ = payload.size();
}

base::ByteSpan ObfsHttpWriter::unsent() const {
  if (!buffer_) return {};
  return base::ByteSpan(*buffer_).subspan(position_);
}

// Returns the payload size once the whole request is out, since the caller counts its own data and
// not the header. With 200 bytes of request around a 50-byte payload, sent(120) returns nothing
// and sent(80) returns 50.
std::optional<std::size_t> ObfsHttpWriter::sent(std::size_t n) {
  if (!buffer_) return std::nullopt;
  position_ += std::min(n, buffer_->size() - position_);
  if (position_ < buffer_->size()) return std::nullopt;
  buffer_.reset();
  through_ = true;
  return payload_length_;
}

base::IoResult<base::MutableByteSpan> ObfsHttpResponse::room() {
  if (filled_ >= kCapacity) return std::unexpected(obfs_response_too_large());
  return base::MutableByteSpan(buffer_).subspan(filled_);
}

base::IoResult<void> ObfsHttpResponse::received(std::size_t n) {
  // A read of zero bytes means the stream ended before the header did.
  if (n == 0) return std::unexpected(obfs_response_too_short());
  filled_ += n;
  if (filled_ < kBlankLine.size()) return {};
  // The whole buffer is searched each time: the blank line may straddle reads.
  const auto text = base::as_text(base::ByteSpan(buffer_).first(filled_));
  const auto found = text.find(kBlankLine);
  if (found == std::string_view::npos) return {};
  // With a header of 100 bytes and 130 received, the position becomes 100 and 30 bytes are left
  // for take().
  position_ = found + kBlankLine.size();
  if (position_ < filled_) {
    state_ = State::Leftover;
  } else {
    release();
  }
  return {};
}

// May be called repeatedly with small buffers; the last leftover byte triggers the release.
std::size_t ObfsHttpResponse::take(base::MutableByteSpan out) {
  const std::size_t n = std::min(out.size(), filled_ - position_);
  std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(position_), n, out.begin());
  position_ += n;
  if (position_ == filled_) release();
  return n;
}

void ObfsHttpResponse::release() {
  state_ = State::ReadThrough;
  // Swapping with an empty buffer frees the memory, which clear() need not do.
  base::Bytes().swap(buffer_);
  filled_ = 0;
  position_ = 0;
}

base::IoError obfs_response_too_large() {
  return base::IoError::other("obfs response too large");
}
base::IoError obfs_response_too_short() {
  return base::IoError::other("obfs response too short");
}

}  // namespace tarnix::core
