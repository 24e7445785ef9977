/*
 * Splits a byte stream into TLS-style records, judges incoming version 3 records by their running
 * HMACs, and builds outgoing records at the end of a buffer. A reading caller fills space(),
 * reports the count to commit(), and calls next() once the record is used up. The HMACs run on
 * from record to record, so records must be judged and built once each, in stream order.
 */
#include "core/outbound/shadowtls/record_codec.hpp"

#include <algorithm>
#include <cstdlib>

namespace tarnix::core::shadowtls {

RecordHeader RecordHeader::parse(base::ByteSpan five) {
  // The length is big-endian: bytes 17 03 03 01 02 give type 0x17, version {3, 3} and length 258.
  // The span must hold at least five bytes.
  return {.type = five[0],
          .version = {five[1], five[2]},
          .length = static_cast<std::uint16_t>((five[3] << 8) | five[4])};
}

std::array<std::uint8_t, kHeaderLen> RecordHeader::encode() const {
  return {type, version[0], version[1], static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length & 0xFF)};
}

base::MutableByteSpan RecordReader::space() {
  if (!header_done_) return base::MutableByteSpan(head_).subspan(filled_);
  return base::MutableByteSpan(body_).subspan(filled_);
}

void RecordReader::commit(std::size_t n) {
  filled_ += n;
  if (header_done_ || filled_ < kHeaderLen) return;
  // space() ends at the header's last byte until this point, so no body byte can have been read
  // yet and the count restarts at zero for the body.
  header_ = RecordHeader::parse(head_);
  header_done_ = true;
  filled_ = 0;
  // The length field is a u16: a body never exceeds kMaxPayload.
  body_.resize(header_.length);
}

void RecordReader::next() {
  header_done_ = false;
  filled_ = 0;
  body_.clear();
}

bool verify_v3_record(TagState& mac, const RecordHeader& header, base::ByteSpan payload,
                      bool feed_tag) {
  if (!header.tls12_version() || payload.size() < kTagLen) return false;
  const auto given = payload.first(kTagLen);
  // The payload enters the HMAC before the comparison, so a mismatch changes the state too and the
  // same record cannot be checked again with it.
  mac.feed(payload.subspan(kTagLen));
  const Tag computed = mac.tag();
  if (feed_tag) mac.feed(computed);
  return std::equal(computed.begin(), computed.end(), given.begin());
}

V3Verdict judge_v3_record(V3ReadTags& tags, const RecordHeader& header, base::ByteSpan payload) {
  if (header.type != kApplicationDataType) return V3Verdict::Skip;
  // Cover records may still arrive after the handshake. The first record that fails handshake_mac
  // ends that phase for good, and the same record is then judged by server_mac, which has not seen
  // the skipped ones.
  if (tags.cover_records) {
    if (verify_v3_record(tags.handshake_mac, header, payload, false)) return V3Verdict::Skip;
    tags.cover_records = false;
  }
  return verify_v3_record(tags.server_mac, header, payload, true) ? V3Verdict::Data
                                                                  : V3Verdict::Forged;
}

namespace {

void append_header(std::size_t length, base::Bytes& out) {
  const RecordHeader header{.type = kApplicationDataType,
                            .version = {3, 3},
                            .length = static_cast<std::uint16_t>(length)};
  const auto bytes = header.encode();
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

void append_v3_record(TagState& client_mac, base::ByteSpan data, base::Bytes& out) {
  if (data.size() > kV3MaxData) std::abort();
  append_header(data.size() + kTagLen, out);
  client_mac.feed(data);
  const Tag tag = client_mac.tag();
  // The tag is fed back so that the next tag depends on it, the same chaining verify_v3_record
  // does with feed_tag set.
  client_mac.feed(tag);
  out.insert(out.end(), tag.begin(), tag.end());
  out.insert(out.end(), data.begin(), data.end());
}

void append_v2_record(base::ByteSpan prefix, base::ByteSpan data, base::Bytes& out) {
  if (prefix.size() + data.size() > kMaxPayload) std::abort();
  append_header(prefix.size() + data.size(), out);
  out.insert(out.end(), prefix.begin(), prefix.end());
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace tarnix::core::shadowtls
