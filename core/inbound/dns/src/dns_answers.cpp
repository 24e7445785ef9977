/*
 * Turns a request and the facts found for it into response messages. Each builder starts from
 * Message::response_to; all but the rejection go through answer_header for the flags and the
 * question, then add records or an RCODE. direct_answer first has records_answering pick the
 * matching records out of the lookup's flat list. The functions share no state: they read their
 * arguments and return new values.
 */
#include "core/inbound/dns/dns_answers.hpp"

#include <algorithm>

namespace tarnix::core::inbound::dns {

using core::dns::DnsName;
using core::dns::Message;
using core::dns::Question;
using core::dns::Record;

namespace {

// A CNAME chain longer than this is a loop, or near enough to one.
constexpr int kMaxChain = 16;

Message answer_header(const Message& request, const Question& question) {
  Message response = Message::response_to(request);
  response.set_rd(true);
  response.set_ra(true);
  response.add_question(question);
  return response;
}

}  // namespace

std::string question_domain(const Question& question) {
  std::string domain = question.name.text();
  // Strips every trailing dot, so "example.com." gives "example.com" and a lone "." gives an empty
  // string.
  while (!domain.empty() && domain.back() == '.')
    domain.pop_back();
  return domain;
}

std::vector<Record> records_answering(const Question& question,
                                      const std::vector<Record>& records) {
  std::vector<Record> out;
  // The first CNAME with this owner wins. The pointer refers into `records`, so it stays valid
  // while `names` and `out` grow.
  auto cname_of = [&](const DnsName& owner) -> const Record* {
    auto it = std::ranges::find_if(records, [&](const Record& r) {
      return r.type() == core::dns::kTypeCname && r.owner() == owner;
    });
    return it == records.end() ? nullptr : &*it;
  };
  // An address lookup knows nothing of other types, not even whether the
  // end of a chain has records of them.
  if (question.type != core::dns::kTypeA && question.type != core::dns::kTypeAaaa &&
      question.type != core::dns::kTypeCname)
    return out;
  if (question.type == core::dns::kTypeCname) {
    if (const Record* cname = cname_of(question.name)) out.push_back(*cname);
    return out;
  }
  // The A and the AAAA query both bring the chain; it is taken once, by
  // following it from the question's name.
  std::vector<DnsName> names{question.name};
  for (int i = 0; i < kMaxChain; ++i) {
    const Record* cname = cname_of(names.back());
    if (cname == nullptr) break;
    auto target = cname->cname_target();
    // Stops a loop before its closing record: with a → b and b → a, the first step adds a's CNAME
    // and the second finds a already in `names`, so b's CNAME is left out.
    if (!target || std::ranges::find(names, *target) != names.end()) break;
    out.push_back(*cname);
    names.push_back(std::move(*target));
  }
  // Addresses follow the whole chain whatever their place in the lookup; one owned by a name
  // outside the chain is skipped.
  for (const Record& record : records) {
    if (record.type() == question.type && std::ranges::find(names, record.owner()) != names.end())
      out.push_back(record);
  }
  return out;
}

Message reject_dns_answer(const Message& request) {
  Message response = Message::response_to(request);
  response.set_ra(true);
  // RCODE is set only when there is a question to refuse; without one it stays as response_to made
  // it.
  if (auto question = request.first_question()) {
    response.add_question(*question);
    response.set_rcode(core::dns::kRcodeNotImp);
  } else {
    response.set_rd(true);
  }
  return response;
}

Message fake_answer(const Message& request, const Question& question,
                    const boost::asio::ip::address_v4& address) {
  Message response = answer_header(request, question);
  response.set_cd(request.cd());
  if (question.type == core::dns::kTypeA)
    response.add_answer(Record::address(question.name, kFakeAnswerTtl, address));
  return response;
}

Message direct_answer(const Message& request, const Question& question,
                      const std::vector<Record>& lookup_records) {
  Message response = answer_header(request, question);
  // The loop runs over a fresh vector of copies, so moving records out leaves `lookup_records`
  // untouched. If none match, the response simply has no answers.
  for (Record& record : records_answering(question, lookup_records))
    response.add_answer(std::move(record));
  return response;
}

Message no_such_name_answer(const Message& request, const Question& question) {
  Message response = answer_header(request, question);
  response.set_rcode(core::dns::kRcodeNxDomain);
  return response;
}

}  // namespace tarnix::core::inbound::dns
