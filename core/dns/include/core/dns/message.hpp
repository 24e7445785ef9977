// DNS messages (RFC 1035) read and written with libldns's codec: names,
// questions, resource records and whole messages as owned values. Only what
// the resolver and the local DNS server use is exposed; every decoding or
// encoding failure is a value with ldns's own description.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

// ldns's own types, kept out of the callers' translation units.
struct ldns_struct_rdf;
struct ldns_struct_rr;
struct ldns_struct_pkt;

namespace tarnix::core::dns {

// Record types and classes by number, as on the wire.
inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCname = 5;
inline constexpr std::uint16_t kTypeSoa = 6;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kClassIn = 1;

// Header OPCODE and RCODE values.
inline constexpr std::uint8_t kOpcodeQuery = 0;
inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeFormErr = 1;
inline constexpr std::uint8_t kRcodeServFail = 2;
inline constexpr std::uint8_t kRcodeNxDomain = 3;
inline constexpr std::uint8_t kRcodeNotImp = 4;
inline constexpr std::uint8_t kRcodeRefused = 5;

// The name of a type ("A", "AAAA", "TYPE65280") and of an RCODE ("NOERROR",
// "SERVFAIL", "RCODE11").
std::string type_name(std::uint16_t type);
std::string rcode_name(std::uint8_t rcode);

namespace detail {
struct RdfFree {
  void operator()(ldns_struct_rdf* rdf) const;
};
struct RrFree {
  void operator()(ldns_struct_rr* rr) const;
};
struct PktFree {
  void operator()(ldns_struct_pkt* pkt) const;
};
}  // namespace detail

// A domain name. Its letters keep the case they came with; comparison
// ignores ASCII case, as DNS does.
class DnsName {
 public:
  // From presentation form ("www.example.com", with or without the final
  // "."; "\" escapes as in zone files). Names are always taken as absolute.
  static std::expected<DnsName, std::string> from_text(std::string_view text);

  DnsName(const DnsName& other);
  DnsName& operator=(const DnsName& other);
  DnsName(DnsName&&) noexcept = default;
  DnsName& operator=(DnsName&&) noexcept = default;

  // Presentation form, always ending with ".".
  std::string text() const;
  // text() in ASCII lower case: the same for every spelling of the name.
  std::string key() const;

  friend bool operator==(const DnsName& a, const DnsName& b);

  // Takes ownership of a dname rdf.
  explicit DnsName(ldns_struct_rdf* rdf) : rdf_(rdf) {}
  const ldns_struct_rdf* native() const { return rdf_.get(); }

 private:
  std::unique_ptr<ldns_struct_rdf, detail::RdfFree> rdf_;
};

struct Question {
  DnsName name;
  std::uint16_t type = kTypeA;
  std::uint16_t klass = kClassIn;

  // "www.example.com. IN AAAA": the query as error texts show it.
  std::string describe() const;

  friend bool operator==(const Question&, const Question&) = default;
};

// One resource record of an answer, authority or additional section.
class Record {
 public:
  // An A record (IPv4 address) or AAAA record (IPv6 address) of class IN.
  static Record address(const DnsName& owner, std::uint32_t ttl,
                        const boost::asio::ip::address& ip);

  // A record from a zone-file line ("www.test. 60 IN CNAME host.test."),
  // names taken as absolute.
  static std::expected<Record, std::string> from_text(std::string_view line);

  Record(const Record& other);
  Record& operator=(const Record& other);
  Record(Record&&) noexcept = default;
  Record& operator=(Record&&) noexcept = default;

  DnsName owner() const;
  std::uint16_t type() const;
  std::uint16_t klass() const;
  std::uint32_t ttl() const;
  // The address of an A or AAAA record; nothing for other types.
  std::optional<boost::asio::ip::address> ip() const;
  // The name a CNAME record points to; nothing for other types.
  std::optional<DnsName> cname_target() const;
  // The record as a zone-file line, for tests and diagnostics.
  std::string text() const;

  // Takes ownership of an rr.
  explicit Record(ldns_struct_rr* rr) : rr_(rr) {}
  const ldns_struct_rr* native() const { return rr_.get(); }

 private:
  friend class Message;
  std::unique_ptr<ldns_struct_rr, detail::RrFree> rr_;
};

// A whole message. A new message has ID 0, OPCODE QUERY, every flag clear,
// RCODE NOERROR and empty sections; EDNS is only ever added to queries.
class Message {
 public:
  Message();
  Message(const Message& other);
  Message& operator=(const Message& other);
  Message(Message&&) noexcept = default;
  Message& operator=(Message&&) noexcept = default;

  // A message from the wire. An EDNS OPT record is taken out of the
  // additional section (ldns keeps it apart).
  static std::expected<Message, std::string> decode(base::ByteSpan wire);
  std::expected<base::Bytes, std::string> encode() const;

  // A query for `question` with a random ID and RD set; with an EDNS0 OPT
  // record offering `udp_payload` bytes when that is not 0.
  static Message query(const Question& question, std::uint16_t udp_payload);
  // The start of a response to `request`: its ID and OPCODE, QR set, every
  // other flag clear, NOERROR, empty sections, no EDNS.
  static Message response_to(const Message& request);

  std::uint16_t id() const;
  void set_id(std::uint16_t id);
  std::uint8_t opcode() const;
  void set_opcode(std::uint8_t opcode);
  std::uint8_t rcode() const;
  void set_rcode(std::uint8_t rcode);
  bool qr() const;
  void set_qr(bool on);
  bool aa() const;
  void set_aa(bool on);
  bool tc() const;
  void set_tc(bool on);
  bool rd() const;
  void set_rd(bool on);
  bool ra() const;
  void set_ra(bool on);
  bool ad() const;
  void set_ad(bool on);
  bool cd() const;
  void set_cd(bool on);

  std::size_t question_count() const;
  std::optional<Question> first_question() const;
  void add_question(const Question& question);

  std::vector<Record> answers() const;
  void add_answer(const Record& record);
  // The same, taking the record over instead of copying it.
  void add_answer(Record&& record);

  // How long a negative answer may be remembered (RFC 2308): the lower of
  // the TTL and the MINIMUM field of the first SOA record in the authority
  // section; nothing without one.
  std::optional<std::uint32_t> negative_ttl() const;

  // Takes ownership of a packet.
  explicit Message(ldns_struct_pkt* pkt) : pkt_(pkt) {}
  const ldns_struct_pkt* native() const { return pkt_.get(); }

 private:
  std::unique_ptr<ldns_struct_pkt, detail::PktFree> pkt_;
};

// A random 16-bit query ID from the system's random source.
std::uint16_t random_query_id();

}  // namespace tarnix::core::dns
