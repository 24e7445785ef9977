/*
 * Carries application data over the relay in TLS-looking records once the handshake is done. On
 * the read side read_record collects a whole record, take_record decides whether it holds data or
 * belongs to the cover session, and read_some hands the data out in pieces. On the write side one
 * record is sealed at a time and kept until the relay has taken all of it. A version 2 stream
 * starts with a cover session and a one-time prefix, a version 3 stream with its HMACs; which of
 * these are set steers both paths.
 */
#include "core/outbound/shadowtls/shadowtls_stream.hpp"

#include <algorithm>
#include <cstring>

namespace tarnix::core::shadowtls {

namespace asio = boost::asio;

base::IoError unexpected_eof() {
  return base::IoError::custom(base::IoKind::UnexpectedEof, "unexpected eof");
}

ShadowTlsStream::ShadowTlsStream(std::unique_ptr<base::ByteStream> relay)
    : relay_(std::move(relay)) {}

ShadowTlsStream ShadowTlsStream::v2(std::unique_ptr<base::ByteStream> relay,
                                    std::unique_ptr<tls::TlsClientStream> session, Prefix prefix) {
  ShadowTlsStream stream(std::move(relay));
  stream.session_ = std::move(session);
  stream.first_prefix_ = prefix;
  return stream;
}

ShadowTlsStream ShadowTlsStream::v3(std::unique_ptr<base::ByteStream> relay, TagState handshake_mac,
                                    TagState client_mac, TagState server_mac) {
  ShadowTlsStream stream(std::move(relay));
  // The last value starts the stream in the phase where cover records are still expected;
  // judge_v3_record clears it at the first record that is not one.
  stream.v3_read_.emplace(V3ReadTags{std::move(handshake_mac), std::move(server_mac), true});
  stream.client_mac_.emplace(std::move(client_mac));
  return stream;
}

asio::awaitable<base::IoResult<bool>> ShadowTlsStream::read_record() {
  while (!reader_.complete()) {
    // Taken before the read: an end of stream between two records is a normal end, one inside a
    // record is an error. Partial progress stays in reader_, so a later call continues the same
    // record.
    const bool boundary = reader_.at_boundary();
    auto got = co_await relay_->read_some(reader_.space());
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == 0) {
      if (boundary) co_return false;
      co_return std::unexpected(unexpected_eof());
    }
    reader_.commit(*got);
  }
  co_return true;
}

bool ShadowTlsStream::session_consumes(base::ByteSpan record) {
  auto& core = session_->connection().core();
  core.input().append(record);
  // A record the cover session cannot process is taken as the first data record. Dropping the
  // session here makes take_record treat it and everything after it as data.
  if (!core.process_records()) {
    session_.reset();
    return false;
  }
  // Whatever plaintext the cover session yields is never read; dropping it
  // keeps its buffer from reaching the limit at which it would refuse
  // records (which would then vanish unseen).
  std::array<std::uint8_t, 4096> scratch{};
  while (core.read_plaintext(scratch) != 0) {
  }
  return true;
}

asio::awaitable<base::IoResult<std::size_t>> ShadowTlsStream::read_some(base::MutableByteSpan buf) {
  const auto forged = [] {
    return base::IoError::custom(base::IoKind::InvalidData, "appdata verify failed");
  };
  for (;;) {
    // Once a record is found forged, this and every later read fails, so nothing that follows it
    // is handed out.
    if (forged_) co_return std::unexpected(forged());
    if (!data_ready_) {
      auto whole = co_await read_record();
      if (!whole) co_return std::unexpected(std::move(whole.error()));
      if (!*whole) co_return std::size_t{0};
      if (!take_record()) {
        if (!forged_) reader_.next();
        continue;
      }
    }
    const base::Bytes& body = reader_.body();
    // The record stays in reader_ until it is used up. With 96 bytes of data and a 64-byte buffer,
    // the first call returns 64 and the second the remaining 32.
    const std::size_t n = std::min(buf.size(), body.size() - data_at_);
    // An empty record has no storage to copy from.
    if (n != 0) std::memcpy(buf.data(), body.data() + data_at_, n);
    data_at_ += n;
    if (data_at_ == body.size()) {
      data_ready_ = false;
      reader_.next();
    }
    // A record without data gives nothing to hand out: it is no end of the
    // stream, so reading goes on with the next one.
    if (n != 0 || buf.empty()) co_return n;
  }
}

bool ShadowTlsStream::take_record() {
  const RecordHeader& header = reader_.header();
  const base::Bytes& body = reader_.body();
  if (v3_read_) {
    switch (judge_v3_record(*v3_read_, header, body)) {
      case V3Verdict::Skip:
        return false;
      case V3Verdict::Forged:
        forged_ = true;
        return false;
      case V3Verdict::Data:
        // The tag still sits at the front of the body, so the data begins behind it. The body is
        // at least kTagLen long here, because shorter ones are not judged as data.
        data_at_ = kTagLen;
        data_ready_ = true;
        return true;
    }
  }
  if (session_) {
    // The TLS session parses complete records, so the header that reader_ took off is put back in
    // front of the body.
    base::Bytes record;
    record.reserve(kHeaderLen + body.size());
    const auto head = header.encode();
    record.insert(record.end(), head.begin(), head.end());
    record.insert(record.end(), body.begin(), body.end());
    if (session_consumes(record)) return false;
  }
  data_at_ = 0;
  data_ready_ = true;
  return true;
}

asio::awaitable<base::IoResult<void>> ShadowTlsStream::wait_readable() {
  if (data_ready_) co_return base::IoResult<void>{};
  co_return co_await relay_->wait_readable();
}

asio::awaitable<base::IoResult<std::size_t>> ShadowTlsStream::write_some(base::ByteSpan data) {
  // A non-empty buffer is a record that an earlier call sealed but did not finish sending. It has
  // already moved the HMAC or used up the prefix, so it is finished rather than rebuilt. The data
  // argument is not looked at in that case, so a caller that retries must pass the same bytes
  // again.
  if (write_buf_.empty()) {
    if (data.empty()) co_return std::size_t{0};
    if (client_mac_) {
      write_count_ = std::min(data.size(), kV3MaxData);
      append_v3_record(*client_mac_, data.first(write_count_), write_buf_);
    } else {
      const base::ByteSpan prefix =
          first_prefix_ ? base::ByteSpan(*first_prefix_) : base::ByteSpan();
      // The first record shares its payload with the prefix and therefore has its own data limit;
      // append_v2_record aborts when both together exceed kMaxPayload.
      write_count_ = std::min(data.size(), first_prefix_ ? kV2FirstMaxData : kV2MaxData);
      append_v2_record(prefix, data.first(write_count_), write_buf_);
      first_prefix_.reset();
    }
    write_pos_ = 0;
  }
  while (write_pos_ < write_buf_.size()) {
    auto wrote = co_await relay_->write_some(base::ByteSpan(write_buf_).subspan(write_pos_));
    if (!wrote) co_return std::unexpected(std::move(wrote.error()));
    if (*wrote == 0)
      co_return std::unexpected(
          base::IoError::custom(base::IoKind::WriteZero, "failed to write whole data"));
    write_pos_ += *wrote;
  }
  // An empty buffer is the sign that the next call may seal a new record. The count returned is
  // the data taken, without header, tag or prefix.
  write_buf_.clear();
  co_return write_count_;
}

asio::awaitable<base::IoResult<void>> ShadowTlsStream::flush() {
  co_return co_await relay_->flush();
}

asio::awaitable<base::IoResult<void>> ShadowTlsStream::shutdown() {
  co_return co_await relay_->shutdown();
}

base::IoResult<asio::ip::tcp::endpoint> ShadowTlsStream::local_address() const {
  return relay_->local_address();
}

}  // namespace tarnix::core::shadowtls
