/*
 * Describes outgoing plaintext without copying it and builds the final record bytes.
 * PlaintextChunks is either a single span or a window over several slices, and slicing it just
 * narrows the view, so the caller's buffers must outlive it. RecordPayloadBuffer is where the
 * bytes get copied, behind space reserved for the record header. encode_sealed_record fills in
 * that header and hands over the same buffer.
 */
#include "tls/record/outbound.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "tls/fault.hpp"

namespace tarnix::tls {
namespace {

// A window outside the bytes would copy fewer bytes than size() promises.
void check_window(std::size_t start, std::size_t end, std::size_t total) {
  if (start <= end && end <= total) return;
  internal_fault(fmt::format("plaintext window [{}, {}) outside {} bytes", start, end, total));
}

std::size_t total_len(std::span<const ByteSpan> slices) {
  std::size_t n = 0;
  for (auto s : slices)
    n += s.size();
  return n;
}

}  // namespace

PlaintextChunks::PlaintextChunks(std::span<const ByteSpan> slices, std::size_t start,
                                 std::size_t end)
    : form_(Window{slices, start, end}) {
  check_window(start, end, total_len(slices));
}

std::size_t PlaintextChunks::size() const {
  if (auto* single = std::get_if<ByteSpan>(&form_)) return single->size();
  const auto& w = std::get<Window>(form_);
  return w.end - w.start;
}

PlaintextChunks PlaintextChunks::slice(std::size_t from, std::size_t to) const {
  check_window(from, to, size());
  if (auto* single = std::get_if<ByteSpan>(&form_))
    return PlaintextChunks(single->subspan(from, to - from));
  const auto& w = std::get<Window>(form_);
  // from and to count from the window's own start: slice(1, 3) of the window [2, 5) is [3, 5).
  return PlaintextChunks(w.slices, w.start + from, w.start + to);
}

void PlaintextChunks::append_to(Bytes& out) const {
  if (auto* single = std::get_if<ByteSpan>(&form_)) {
    out.insert(out.end(), single->begin(), single->end());
    return;
  }
  const auto& w = std::get<Window>(form_);
  // offset: where the current slice starts in the concatenation.
  std::size_t offset = 0;
  for (auto s : w.slices) {
    if (offset >= w.end) break;
    // Clamping limits the window to the current slice. For slices of 3 and 4 bytes and the window
    // [2, 5), the first gives its bytes [2, 3) and the second [0, 2). Slices wholly before the
    // window clamp to an empty range.
    const std::size_t from = std::clamp(w.start, offset, offset + s.size()) - offset;
    const std::size_t to = std::clamp(w.end, offset, offset + s.size()) - offset;
    out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(from),
               s.begin() + static_cast<std::ptrdiff_t>(to));
    offset += s.size();
  }
}

Bytes PlaintextChunks::to_vec() const {
  Bytes out;
  out.reserve(size());
  append_to(out);
  return out;
}

RecordPayloadBuffer::RecordPayloadBuffer(std::size_t n) {
  // Reserving header and payload together lets n bytes be appended without reallocating.
  bytes_.reserve(kHeaderLen + n);
  bytes_.resize(kHeaderLen, 0);
}

RecordPayloadBuffer RecordPayloadBuffer::copy_of(const PlaintextChunks& plaintext) {
  RecordPayloadBuffer buffer(plaintext.size());
  buffer.append(plaintext);
  return buffer;
}

Bytes encode_sealed_record(SealedRecord record) {
  Bytes out = std::move(record.payload.bytes_);
  const auto version = to_code(record.version);
  // The header bytes are part of the buffer but not of the length. The field has two bytes, high
  // byte first, so 300 is written as 01 2C and the payload must stay below 65536.
  const auto length = out.size() - RecordPayloadBuffer::kHeaderLen;
  out[0] = to_code(record.type);
  out[1] = static_cast<std::uint8_t>(version >> 8);
  out[2] = static_cast<std::uint8_t>(version);
  out[3] = static_cast<std::uint8_t>(length >> 8);
  out[4] = static_cast<std::uint8_t>(length);
  return out;
}

}  // namespace tarnix::tls
