/*
 * Wraps ldns names, records and packets in C++ value types that own their ldns object and copy it
 * by deep clone. Wire bytes become a Message through decode, and encode turns a Message back into
 * bytes. Questions and records read out of a Message are clones, so they stay valid after it is
 * gone. Input that ldns refuses comes back as an error text, while failed allocations that pass
 * through checked end the process.
 */
#include "core/dns/message.hpp"

#include <fmt/format.h>
#include <ldns/ldns.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/debug_text.hpp"

namespace tarnix::core::dns {

namespace ip = boost::asio::ip;

namespace {

// ldns hands out texts and wire buffers allocated with malloc.
struct MallocFree {
  void operator()(void* p) const { std::free(p); }
};
using MallocText = std::unique_ptr<char, MallocFree>;

// Takes ownership of the text and frees it after copying; a null pointer gives an empty string.
std::string take_text(char* text) {
  MallocText owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

// The presentation form of a wire-format name, written as ldns writes it
// (without its formatted-output path, which costs more than the lookup the
// text is for): bytes outside '!'..'~' as \DDD, the five bytes that mean
// something in a zone file after a backslash, a '.' after each label, "."
// alone for the root. Nothing when the data is not a whole name.
std::optional<std::string> name_text(const ldns_rdf* rdf) {
  if (ldns_rdf_get_type(rdf) != LDNS_RDF_TYPE_DNAME) return std::nullopt;
  const std::uint8_t* data = ldns_rdf_data(rdf);
  const std::size_t size = ldns_rdf_size(rdf);
  // The root is a single zero octet. The loop below would turn it into an empty string, so it is
  // answered here.
  if (size == 1 && data[0] == 0) return std::string(".");
  std::string out;
  // Without escapes the text is one character shorter than the wire form: 7 "example" 0 is nine
  // octets and "example." eight characters. The spare room covers a few escapes, and the string
  // grows beyond that.
  out.reserve(size + 8);
  std::size_t at = 0;
  while (at < size && data[at] != 0) {
    const std::size_t length = data[at];
    // A compression pointer or a label running past the end: ldns's own
    // writer decides what such data shows as.
    if (length > 63 || at + 1 + length >= size) return std::nullopt;
    for (std::size_t i = at + 1; i <= at + length; ++i) {
      const auto c = static_cast<char>(data[i]);
      if (data[i] < '!' || data[i] > '~') {
        out.push_back('\\');
        // Always three digits, so a digit that follows in the label is not taken for part of the
        // escape: octet 7 becomes \007 and octet 200 becomes \200.
        out.push_back(static_cast<char>('0' + data[i] / 100));
        out.push_back(static_cast<char>('0' + data[i] / 10 % 10));
        out.push_back(static_cast<char>('0' + data[i] % 10));
      } else {
        // A dot inside a label must not read as a label boundary: the single label "a.b" comes out
        // as "a\.b.".
        if (c == '.' || c == ';' || c == '(' || c == ')' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
    }
    out.push_back('.');
    at += 1 + length;
  }
  // The closing zero must be the last octet. Octets after it, or data of size zero, mean this is
  // not exactly one name.
  if (at + 1 != size) return std::nullopt;
  return out;
}

// Builds a record for the question section. The name is cloned, so the question keeps its own, and
// the caller owns the returned record.
ldns_rr* question_rr(const Question& question) {
  ldns_rr* rr = ldns_rr_new();
  ldns_rr_set_owner(rr, ldns_rdf_clone(question.name.native()));
  ldns_rr_set_type(rr, static_cast<ldns_rr_type>(question.type));
  ldns_rr_set_class(rr, static_cast<ldns_rr_class>(question.klass));
  // A question has no TTL or data, and ldns needs the mark to treat the record that way.
  ldns_rr_set_question(rr, true);
  return rr;
}

// ldns allocates and only fails when memory runs out; the process cannot go
// on then, as with any other allocation.
template <class T>
T* checked(T* allocated) {
  if (allocated == nullptr) std::abort();
  return allocated;
}

}  // namespace

// ldns writes a type it has no name for as TYPE and the number.
std::string type_name(std::uint16_t type) {
  return take_text(ldns_rr_type2str(static_cast<ldns_rr_type>(type)));
}

// The code is the index into the table, so the order of the names matters: 3 gives "NXDOMAIN". The
// table ends at 10, and 11 gives "RCODE11".
std::string rcode_name(std::uint8_t rcode) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "NOERROR",  "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED",
      "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE"};
  if (rcode < kNames.size()) return std::string(kNames[rcode]);
  return fmt::format("RCODE{}", rcode);
}

namespace detail {
// The deep form frees the data along with the structure; ldns_rdf_free would leave the data
// allocated.
void RdfFree::operator()(ldns_rdf* rdf) const {
  ldns_rdf_deep_free(rdf);
}
// Frees the owner name and the data fields too, so nothing may still point into the record.
void RrFree::operator()(ldns_rr* rr) const {
  ldns_rr_free(rr);
}
void PktFree::operator()(ldns_pkt* pkt) const {
  ldns_pkt_free(pkt);
}
}  // namespace detail

// --- DnsName

std::expected<DnsName, std::string> DnsName::from_text(std::string_view text) {
  // ldns reads a NUL-terminated text; an embedded NUL would cut it short.
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected("invalid domain name " + base::debug_quote(text));
  // A string_view need not end in a NUL, which ldns relies on, hence the copy.
  const std::string owned(text);
  ldns_rdf* rdf = ldns_dname_new_frm_str(owned.c_str());
  if (rdf == nullptr) return std::unexpected("invalid domain name " + base::debug_quote(text));
  return DnsName(rdf);
}

DnsName::DnsName(const DnsName& other) : rdf_(checked(ldns_rdf_clone(other.rdf_.get()))) {}

DnsName& DnsName::operator=(const DnsName& other) {
  // The clone is made before reset frees the old name. The self check only spares a needless
  // clone.
  if (this != &other) rdf_.reset(checked(ldns_rdf_clone(other.rdf_.get())));
  return *this;
}

// The fast writer handles whole, uncompressed names; whatever it declines goes to ldns's own,
// slower writer.
std::string DnsName::text() const {
  if (auto text = name_text(rdf_.get())) return std::move(*text);
  return take_text(ldns_rdf2str(rdf_.get()));
}

std::string DnsName::key() const {
  std::string out = text();
  std::ranges::transform(out, out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

// ldns compares names without regard to ASCII case.
bool operator==(const DnsName& a, const DnsName& b) {
  return ldns_dname_compare(a.rdf_.get(), b.rdf_.get()) == 0;
}

std::string Question::describe() const {
  return fmt::format("{} {} {}", name.text(),
                     take_text(ldns_rr_class2str(static_cast<ldns_rr_class>(klass))),
                     type_name(type));
}

// --- Record

Record Record::address(const DnsName& owner, std::uint32_t ttl, const ip::address& address) {
  // The record takes over whatever is set or pushed into it, so it is given a clone of the owner
  // and a fresh copy of the address bytes.
  ldns_rr* rr = checked(ldns_rr_new());
  ldns_rr_set_owner(rr, checked(ldns_rdf_clone(owner.native())));
  ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr, ttl);
  if (address.is_v4()) {
    // to_bytes gives network order, which is the order of A data on the wire; the IPv6 branch
    // relies on the same.
    const auto bytes = address.to_v4().to_bytes();
    ldns_rr_set_type(rr, LDNS_RR_TYPE_A);
    ldns_rr_push_rdf(rr,
                     checked(ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, bytes.size(), bytes.data())));
  } else {
    const auto bytes = address.to_v6().to_bytes();
    ldns_rr_set_type(rr, LDNS_RR_TYPE_AAAA);
    ldns_rr_push_rdf(
        rr, checked(ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, bytes.size(), bytes.data())));
  }
  return Record(rr);
}

std::expected<Record, std::string> Record::from_text(std::string_view line) {
  if (line.find('\0') != std::string_view::npos)
    return std::unexpected("invalid record " + base::debug_quote(line));
  const std::string owned(line);
  ldns_rr* rr = nullptr;
  // The root as origin: relative names become absolute, as in from_text.
  std::unique_ptr<ldns_rdf, detail::RdfFree> origin(checked(ldns_dname_new_frm_str(".")));
  const ldns_status status = ldns_rr_new_frm_str(&rr, owned.c_str(), 0, origin.get(), nullptr);
  if (status != LDNS_STATUS_OK) {
    // A failed parse normally leaves rr null, which ldns_rr_free accepts.
    ldns_rr_free(rr);
    return std::unexpected(std::string(ldns_get_errorstr_by_id(status)));
  }
  return Record(rr);
}

Record::Record(const Record& other) : rr_(checked(ldns_rr_clone(other.rr_.get()))) {}

Record& Record::operator=(const Record& other) {
  // As with DnsName, the clone exists before the old record is freed.
  if (this != &other) rr_.reset(checked(ldns_rr_clone(other.rr_.get())));
  return *this;
}

// Returns a clone, so the name may outlive the record.
DnsName Record::owner() const {
  return DnsName(checked(ldns_rdf_clone(ldns_rr_owner(rr_.get()))));
}
std::uint16_t Record::type() const {
  return static_cast<std::uint16_t>(ldns_rr_get_type(rr_.get()));
}
std::uint16_t Record::klass() const {
  return static_cast<std::uint16_t>(ldns_rr_get_class(rr_.get()));
}
std::uint32_t Record::ttl() const {
  return ldns_rr_ttl(rr_.get());
}

// Gives an address only when the type, the single data field and its size all agree: A with 4
// bytes or AAAA with 16. Other records, including ones with no data, give nothing.
std::optional<ip::address> Record::ip() const {
  const ldns_rdf* rdata = ldns_rr_rd_count(rr_.get()) == 1 ? ldns_rr_rdf(rr_.get(), 0) : nullptr;
  if (rdata == nullptr) return std::nullopt;
  const auto* data = ldns_rdf_data(rdata);
  if (type() == kTypeA && ldns_rdf_size(rdata) == 4) {
    ip::address_v4::bytes_type bytes;
    // The size check above makes this copy stay inside the data.
    std::copy_n(data, bytes.size(), bytes.begin());
    return ip::address_v4(bytes);
  }
  if (type() == kTypeAaaa && ldns_rdf_size(rdata) == 16) {
    ip::address_v6::bytes_type bytes;
    std::copy_n(data, bytes.size(), bytes.begin());
    return ip::address_v6(bytes);
  }
  return std::nullopt;
}

// The target is cloned, so it does not depend on the record. A CNAME without exactly one name as
// its data gives nothing.
std::optional<DnsName> Record::cname_target() const {
  if (type() != kTypeCname || ldns_rr_rd_count(rr_.get()) != 1) return std::nullopt;
  const ldns_rdf* target = ldns_rr_rdf(rr_.get(), 0);
  if (ldns_rdf_get_type(target) != LDNS_RDF_TYPE_DNAME) return std::nullopt;
  return DnsName(checked(ldns_rdf_clone(target)));
}

// ldns ends the line with a newline, which is stripped so the text can be put inside other
// messages.
std::string Record::text() const {
  std::string line = take_text(ldns_rr2str(rr_.get()));
  while (!line.empty() && line.back() == '\n')
    line.pop_back();
  return line;
}

// --- Message

Message::Message() : pkt_(checked(ldns_pkt_new())) {}

Message::Message(const Message& other) : pkt_(checked(ldns_pkt_clone(other.pkt_.get()))) {}

Message& Message::operator=(const Message& other) {
  if (this != &other) pkt_.reset(checked(ldns_pkt_clone(other.pkt_.get())));
  return *this;
}

// On success the new Message owns the packet; on failure the packet is freed here and ldns's error
// text returned. ldns_pkt_free accepts the null that a failed parse may leave.
std::expected<Message, std::string> Message::decode(base::ByteSpan wire) {
  ldns_pkt* pkt = nullptr;
  const ldns_status status = ldns_wire2pkt(&pkt, wire.data(), wire.size());
  if (status != LDNS_STATUS_OK) {
    ldns_pkt_free(pkt);
    return std::unexpected(std::string(ldns_get_errorstr_by_id(status)));
  }
  return Message(pkt);
}

std::expected<base::Bytes, std::string> Message::encode() const {
  // One growing buffer per thread: a fresh one for every message (a packet's
  // largest size each time) costs more than the encoding itself.
  struct BufferFree {
    void operator()(ldns_buffer* buffer) const { ldns_buffer_free(buffer); }
  };
  constexpr std::size_t kKeptCapacity = 4096;
  thread_local std::unique_ptr<ldns_buffer, BufferFree> buffer;
  // Runs on a thread's first encode and again after the buffer was dropped below.
  if (!buffer) buffer.reset(checked(ldns_buffer_new(kKeptCapacity)));
  // Moves the write position back to the start but does not reset an error status in the buffer.
  // That is why a buffer that failed is dropped below instead of being used again.
  ldns_buffer_clear(buffer.get());
  const ldns_status status = ldns_pkt2buffer_wire(buffer.get(), pkt_.get());
  std::expected<base::Bytes, std::string> out;
  if (status != LDNS_STATUS_OK) {
    out = std::unexpected(std::string(ldns_get_errorstr_by_id(status)));
  } else if (!ldns_buffer_status_ok(buffer.get())) {
    // The buffer records errors of its own, such as failed growth, so a good return status is not
    // enough.
    out = std::unexpected(std::string(ldns_get_errorstr_by_id(ldns_buffer_status(buffer.get()))));
  } else {
    const std::uint8_t* wire = ldns_buffer_begin(buffer.get());
    // The position marks the end of what was written. The bytes are copied out, so the result
    // survives both the next encode and the reset below.
    out = base::Bytes(wire, wire + ldns_buffer_position(buffer.get()));
  }
  // A rare large message does not leave its memory held by the thread.
  if (status != LDNS_STATUS_OK || !ldns_buffer_status_ok(buffer.get()) ||
      ldns_buffer_capacity(buffer.get()) > kKeptCapacity)
    buffer.reset();
  return out;
}

// Makes a recursive query with a fresh random ID. A udp_payload of 0 leaves the EDNS size unset,
// so ldns adds no OPT record for it; any other value is announced as the largest UDP answer
// accepted.
Message Message::query(const Question& question, std::uint16_t udp_payload) {
  Message out;
  out.set_id(random_query_id());
  out.set_rd(true);
  out.add_question(question);
  if (udp_payload != 0) ldns_pkt_set_edns_udp_size(out.pkt_.get(), udp_payload);
  return out;
}

// Copies only the ID and the opcode and marks the message as a response. The question is not
// carried over; a caller that wants it there adds it.
Message Message::response_to(const Message& request) {
  Message out;
  out.set_id(request.id());
  out.set_opcode(request.opcode());
  out.set_qr(true);
  return out;
}

std::uint16_t Message::id() const {
  return ldns_pkt_id(pkt_.get());
}
void Message::set_id(std::uint16_t id) {
  ldns_pkt_set_id(pkt_.get(), id);
}
std::uint8_t Message::opcode() const {
  return ldns_pkt_get_opcode(pkt_.get());
}
void Message::set_opcode(std::uint8_t opcode) {
  // The header has four bits for the opcode, so higher bits are cut: 0x12 is stored as 2.
  ldns_pkt_set_opcode(pkt_.get(), static_cast<ldns_pkt_opcode>(opcode & 0x0f));
}
std::uint8_t Message::rcode() const {
  return ldns_pkt_get_rcode(pkt_.get());
}
void Message::set_rcode(std::uint8_t rcode) {
  // Only the four header bits are set; 0x13 is stored as 3.
  ldns_pkt_set_rcode(pkt_.get(), rcode & 0x0f);
}
bool Message::qr() const {
  return ldns_pkt_qr(pkt_.get());
}
void Message::set_qr(bool on) {
  ldns_pkt_set_qr(pkt_.get(), on);
}
bool Message::aa() const {
  return ldns_pkt_aa(pkt_.get());
}
void Message::set_aa(bool on) {
  ldns_pkt_set_aa(pkt_.get(), on);
}
bool Message::tc() const {
  return ldns_pkt_tc(pkt_.get());
}
void Message::set_tc(bool on) {
  ldns_pkt_set_tc(pkt_.get(), on);
}
bool Message::rd() const {
  return ldns_pkt_rd(pkt_.get());
}
void Message::set_rd(bool on) {
  ldns_pkt_set_rd(pkt_.get(), on);
}
bool Message::ra() const {
  return ldns_pkt_ra(pkt_.get());
}
void Message::set_ra(bool on) {
  ldns_pkt_set_ra(pkt_.get(), on);
}
bool Message::ad() const {
  return ldns_pkt_ad(pkt_.get());
}
void Message::set_ad(bool on) {
  ldns_pkt_set_ad(pkt_.get(), on);
}
bool Message::cd() const {
  return ldns_pkt_cd(pkt_.get());
}
void Message::set_cd(bool on) {
  ldns_pkt_set_cd(pkt_.get(), on);
}

std::size_t Message::question_count() const {
  const ldns_rr_list* list = ldns_pkt_question(pkt_.get());
  return list == nullptr ? 0 : ldns_rr_list_rr_count(list);
}

// Later questions are ignored. The count is checked first because ldns may have no list at all, or
// an empty one.
std::optional<Question> Message::first_question() const {
  if (question_count() == 0) return std::nullopt;
  const ldns_rr* rr = ldns_rr_list_rr(ldns_pkt_question(pkt_.get()), 0);
  return Question{DnsName(checked(ldns_rdf_clone(ldns_rr_owner(rr)))),
                  static_cast<std::uint16_t>(ldns_rr_get_type(rr)),
                  static_cast<std::uint16_t>(ldns_rr_get_class(rr))};
}

void Message::add_question(const Question& question) {
  // The packet takes ownership of the new record.
  ldns_pkt_push_rr(pkt_.get(), LDNS_SECTION_QUESTION, question_rr(question));
}

// Records come in packet order, each a clone, so changing or dropping them does not touch the
// message.
std::vector<Record> Message::answers() const {
  std::vector<Record> out;
  const ldns_rr_list* list = ldns_pkt_answer(pkt_.get());
  const std::size_t count = list == nullptr ? 0 : ldns_rr_list_rr_count(list);
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    out.emplace_back(checked(ldns_rr_clone(ldns_rr_list_rr(list, i))));
  return out;
}

// The packet needs a record of its own, so the caller's is cloned and stays usable.
void Message::add_answer(const Record& record) {
  ldns_pkt_push_rr(pkt_.get(), LDNS_SECTION_ANSWER, checked(ldns_rr_clone(record.native())));
}

// Hands the record over without a clone. The Record is left holding null and may afterwards only
// be destroyed or assigned to.
void Message::add_answer(Record&& record) {
  ldns_pkt_push_rr(pkt_.get(), LDNS_SECTION_ANSWER, record.rr_.release());
}

// How long a negative answer may be cached, taken from the first well-formed SOA in the authority
// section. Without one the result is empty, which is not the same as a TTL of 0.
std::optional<std::uint32_t> Message::negative_ttl() const {
  const ldns_rr_list* list = ldns_pkt_authority(pkt_.get());
  const std::size_t count = list == nullptr ? 0 : ldns_rr_list_rr_count(list);
  for (std::size_t i = 0; i < count; ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(list, i);
    // MINIMUM is the seventh field of SOA data.
    if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_SOA || ldns_rr_rd_count(rr) != 7) continue;
    const ldns_rdf* minimum = ldns_rr_rdf(rr, 6);
    // The conversion below reads four bytes, so other sizes are passed over.
    if (ldns_rdf_size(minimum) != 4) continue;
    // The smaller value counts: a record TTL of 3600 with a MINIMUM of 300 gives 300.
    return std::min(ldns_rr_ttl(rr), ldns_rdf2native_int32(minimum));
  }
  return std::nullopt;
}

std::uint16_t random_query_id() {
  std::uint16_t id = 0;
  // Two bytes never come back short from getrandom; only a signal before the
  // pool is ready interrupts it.
  while (::getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
    // Any other error would leave the ID predictable at 0, so the process stops.
    if (errno != EINTR) std::abort();
  }
  return id;
}

}  // namespace tarnix::core::dns
