// ShadowTLS records: every byte after the cover handshake travels in records
// that carry the header of TLS application data (type 23, version 03 03,
// u16 length) but whose payload is ours, authenticated with running
// HMAC-SHA1 tags (tag_state.hpp) in place of the TLS session's encryption.
//
//   client to server, version 3   [tag from client_mac][data, up to 65531]
//   server to client, version 3   [tag from server_mac][data]; while the
//                                 cover handshake may still be running, also
//                                 records tagged from handshake_mac (skipped)
//   client to server, version 2   first record [8-byte prefix][data, up to
//                                 65527], later ones [data, up to 65535]
//   server to client, version 2   data, or records of the cover TLS session
//
// RecordReader cuts records out of what the relay delivers; its buffers never
// grow past one header and one body of the length the header gives, which the
// u16 field bounds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"
#include "core/outbound/shadowtls/tag_state.hpp"

namespace tarnix::core::shadowtls {

inline constexpr std::size_t kHeaderLen = 5;
inline constexpr std::uint8_t kHandshakeType = 22;
inline constexpr std::uint8_t kApplicationDataType = 23;
inline constexpr std::size_t kMaxPayload = 0xFFFF;
inline constexpr std::size_t kV2PrefixLen = 8;
inline constexpr std::size_t kV3MaxData = kMaxPayload - kTagLen;            // 65531
inline constexpr std::size_t kV2FirstMaxData = kMaxPayload - kV2PrefixLen;  // 65527
inline constexpr std::size_t kV2MaxData = kMaxPayload;

struct RecordHeader {
  std::uint8_t type = 0;
  std::array<std::uint8_t, 2> version{};
  std::uint16_t length = 0;

  static RecordHeader parse(base::ByteSpan five);
  std::array<std::uint8_t, kHeaderLen> encode() const;
  bool tls12_version() const { return version[0] == 3 && version[1] == 3; }
};

// One record at a time: first the 5 header bytes, then the body the header
// announces. Reads go into space() and are counted with commit().
class RecordReader {
 public:
  // Where the next read should land: the missing part of the header or of
  // the body. Empty only once the record is complete.
  base::MutableByteSpan space();
  void commit(std::size_t n);
  // Nothing of the current record has arrived yet.
  bool at_boundary() const { return !header_done_ && filled_ == 0; }
  bool complete() const { return header_done_ && filled_ == body_.size(); }
  const RecordHeader& header() const { return header_; }
  RecordHeader& header() { return header_; }
  base::Bytes& body() { return body_; }
  // Drops the current record; the next bytes are a header.
  void next();

 private:
  std::array<std::uint8_t, kHeaderLen> head_{};
  RecordHeader header_;
  bool header_done_ = false;
  std::size_t filled_ = 0;  // of the header, then of the body
  base::Bytes body_;
};

// The tag check of a record whose payload starts with a 4-byte tag: no match
// (and nothing fed) for version bytes other than 03 03 or a payload shorter
// than the tag. Otherwise feeds the data after the tag, compares the tag and,
// when `feed_tag`, feeds the tag bytes as well.
bool verify_v3_record(TagState& mac, const RecordHeader& header, base::ByteSpan payload,
                      bool feed_tag);

// What the server's tags say about one of its records.
enum class V3Verdict : std::uint8_t {
  Skip,    // not application data, or a record of the cover handshake
  Data,    // payload after the 4-byte tag is the server's data
  Forged,  // "appdata verify failed"
};

// The tag states a version 3 reader checks the server's records with.
struct V3ReadTags {
  TagState handshake_mac;
  TagState server_mac;
  // Records of the cover handshake may still arrive; cleared by the first
  // application-data record that is not one.
  bool cover_records = true;
};

V3Verdict judge_v3_record(V3ReadTags& tags, const RecordHeader& header, base::ByteSpan payload);

// Appends one client record of `data` (at most kV3MaxData bytes), its tag
// taken from client_mac, which then has fed the data and the tag.
void append_v3_record(TagState& client_mac, base::ByteSpan data, base::Bytes& out);
// Appends one client record: `prefix` (empty, or the 8 prefix bytes of the
// first record), then `data`; together at most kMaxPayload bytes.
void append_v2_record(base::ByteSpan prefix, base::ByteSpan data, base::Bytes& out);

}  // namespace tarnix::core::shadowtls
