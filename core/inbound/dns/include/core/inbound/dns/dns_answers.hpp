// The responses the local DNS server builds itself, from a decoded request
// and what was found for it. No I/O: the resolver gathers the facts and these
// functions turn them into messages.
//
// Header bits of every response built here: ID and OPCODE copied from the
// request, QR 1, AA TC AD 0, no authority or additional records, no EDNS.
//
//              RD   RA   CD        RCODE      answer section
//   fake       1    1    copied    NOERROR    one A record, TTL 20, for an A
//                                             question; nothing for others
//   direct     1    1    0         NOERROR    the records of the asked type
//                                             and the CNAMEs leading to them
//   no name    1    1    0         NXDOMAIN   none
//   reject     0    1    0         NOTIMP     none
//   (a request without a question is rejected with RD 1 and NOERROR)
//
// Each carries the request's first question only.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "core/dns/message.hpp"

namespace tarnix::core::inbound::dns {

// How long clients may keep a fake address.
inline constexpr std::uint32_t kFakeAnswerTtl = 20;

// The name of a question as the rules and the fake-IP maps see it: its
// presentation form without trailing dots, letters as the client sent them.
std::string question_domain(const core::dns::Question& question);

// From the records of an address lookup, those that answer `question`: the
// CNAME chain that starts at its name, then the records of its type owned by
// a name of that chain, in lookup order. A CNAME question gets the CNAME of
// its name only; any type other than A, AAAA and CNAME gets nothing.
std::vector<core::dns::Record> records_answering(const core::dns::Question& question,
                                                 const std::vector<core::dns::Record>& records);

core::dns::Message reject_dns_answer(const core::dns::Message& request);

// `address` is used for an A question only.
core::dns::Message fake_answer(const core::dns::Message& request,
                               const core::dns::Question& question,
                               const boost::asio::ip::address_v4& address);

// The lookup's records that answer `question` (records_answering).
core::dns::Message direct_answer(const core::dns::Message& request,
                                 const core::dns::Question& question,
                                 const std::vector<core::dns::Record>& lookup_records);

core::dns::Message no_such_name_answer(const core::dns::Message& request,
                                       const core::dns::Question& question);

}  // namespace tarnix::core::inbound::dns
