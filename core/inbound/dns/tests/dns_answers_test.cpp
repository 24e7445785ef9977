/*
 * Checks the DNS answers built for local clients and the form they take on the wire. Small helpers
 * make names, records and requests from text, and records are compared as text too, so that a
 * mismatch prints readably. The tests go from picking a lookup's records for a question, through
 * the header and sections of each kind of answer, to an answer that outgrows its size limit. No
 * socket is opened: messages only pass through encode and decode in memory.
 */
#include "core/inbound/dns/dns_answers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

#include "core/inbound/dns/dns_wire.hpp"

namespace tarnix::core::inbound::dns {
namespace {

namespace ip = boost::asio::ip;
using core::dns::DnsName;
using core::dns::Message;
using core::dns::Question;
using core::dns::Record;

// The text must be a valid name, since the result is dereferenced unchecked.
DnsName name(std::string_view text) {
  return *DnsName::from_text(text);
}

Record rr(std::string_view owner, std::string_view address) {
  return Record::address(name(owner), 60, ip::make_address(std::string(address)));
}

Record cname(std::string_view owner, std::string_view target) {
  return *Record::from_text(fmt::format("{} 60 IN CNAME {}", owner, target));
}

// Keeps the records' order, so comparing the result checks order as well as content.
std::vector<std::string> texts(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const Record& record : records)
    out.push_back(record.text());
  return out;
}

Message request_for(std::string_view qname, std::uint16_t type) {
  Message request = Message::query(Question{name(qname), type}, 0);
  // A fixed ID with two nonzero bytes, which the tests look for again in the decoded answers.
  request.set_id(0x4242);
  return request;
}

// The root name is nothing but its dot, so it becomes an empty string.
TEST(QuestionDomain, DropsTrailingDotsAndKeepsCase) {
  EXPECT_EQ(question_domain(Question{name("Www.Example.TEST.")}), "Www.Example.TEST");
  EXPECT_EQ(question_domain(Question{name("a.test")}), "a.test");
  EXPECT_EQ(question_domain(Question{name(".")}), "");
}

// What a lookup's records answer, by question type: the A query's records
// and the AAAA query's each bring the same CNAME chain.
TEST(RecordsAnswering, TypeAndCnameChain) {
  // The chain stands here twice, yet each expected answer holds a link at most once. The record of
  // other.test is on no chain and must never show up.
  const std::vector<Record> lookup = {
      cname("www.a.test.", "edge.a.test."), cname("edge.a.test.", "host.b.test."),
      rr("host.b.test.", "10.0.0.1"),       rr("host.b.test.", "10.0.0.2"),
      cname("www.a.test.", "edge.a.test."), cname("edge.a.test.", "host.b.test."),
      rr("host.b.test.", "2001:db8::1"),    rr("other.test.", "10.9.9.9"),
  };
  const std::string c1 = "www.a.test.\t60\tIN\tCNAME\tedge.a.test.";
  const std::string c2 = "edge.a.test.\t60\tIN\tCNAME\thost.b.test.";
  const struct {
    const char* qname;
    std::uint16_t type;
    std::vector<std::string> expected;
  } cases[] = {
      {"WWW.a.test",
       core::dns::kTypeA,
       {c1, c2, "host.b.test.\t60\tIN\tA\t10.0.0.1", "host.b.test.\t60\tIN\tA\t10.0.0.2"}},
      {"www.a.test", core::dns::kTypeAaaa, {c1, c2, "host.b.test.\t60\tIN\tAAAA\t2001:db8::1"}},
      {"www.a.test", core::dns::kTypeCname, {c1}},
      {"host.b.test",
       core::dns::kTypeA,
       {"host.b.test.\t60\tIN\tA\t10.0.0.1", "host.b.test.\t60\tIN\tA\t10.0.0.2"}},
      {"www.a.test", 15, {}},  // MX: the lookup knows nothing of it
      {"www.a.test", 16, {}},  // TXT
      {"nothing.test", core::dns::kTypeA, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.qname) + " " + core::dns::type_name(c.type));
    EXPECT_EQ(texts(records_answering(Question{name(c.qname), c.type}, lookup)), c.expected);
  }

  // A chain that loops ends before it would repeat a name.
  const std::vector<Record> loop = {cname("x.test.", "y.test."), cname("y.test.", "x.test.")};
  // From x.test the first link leads to y.test; the link of y.test would lead back to x.test, so
  // it is left out.
  EXPECT_EQ(texts(records_answering(Question{name("x.test"), core::dns::kTypeA}, loop)),
            std::vector<std::string>{"x.test.\t60\tIN\tCNAME\ty.test."});
}

// The header of every answer built here, from a request with CD set.
TEST(Answers, HeaderBitsAndSections) {
  Message request = request_for("Svc.test", core::dns::kTypeA);
  request.set_cd(true);
  // A second question, to show that answers carry only the first: the count checked below is 1.
  request.add_question(Question{name("second.test"), core::dns::kTypeA});
  const Question question = *request.first_question();
  const auto v4 = ip::make_address_v4("198.18.0.7");
  // The AAAA record must be missing from the direct answer, because the question asks for type A.
  const std::vector<Record> lookup = {rr("svc.test.", "10.0.0.1"), rr("svc.test.", "::1")};

  // The request has CD set, but only the fake answer hands it back. The reject answer also differs
  // in RD, which it clears, and in its code, NotImp.
  const struct {
    const char* name;
    Message answer;
    bool rd, cd;
    std::uint8_t rcode;
    std::vector<std::string> answers;
  } cases[] = {
      {"fake",
       fake_answer(request, question, v4),
       true,
       true,
       core::dns::kRcodeNoError,
       {"Svc.test.\t20\tIN\tA\t198.18.0.7"}},
      // The owner comes back in the question's spelling: the encoder points
      // it at the question's name, which DNS compares without case.
      {"direct",
       direct_answer(request, question, lookup),
       true,
       false,
       core::dns::kRcodeNoError,
       {"Svc.test.\t60\tIN\tA\t10.0.0.1"}},
      {"no such name",
       no_such_name_answer(request, question),
       true,
       false,
       core::dns::kRcodeNxDomain,
       {}},
      {"reject", reject_dns_answer(request), false, false, core::dns::kRcodeNotImp, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Through the wire and back, as a client sees it.
    auto decoded = Message::decode(*c.answer.encode());
    // Stops this test before a failed decode is dereferenced.
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->id(), 0x4242);
    EXPECT_EQ(decoded->opcode(), core::dns::kOpcodeQuery);
    EXPECT_TRUE(decoded->qr());
    EXPECT_TRUE(decoded->ra());
    EXPECT_FALSE(decoded->aa() || decoded->tc() || decoded->ad());
    EXPECT_EQ(decoded->rd(), c.rd);
    EXPECT_EQ(decoded->cd(), c.cd);
    EXPECT_EQ(decoded->rcode(), c.rcode);
    EXPECT_EQ(decoded->question_count(), 1u);
    EXPECT_EQ(decoded->first_question()->name.text(), "Svc.test.");
    EXPECT_EQ(texts(decoded->answers()), c.answers);
  }
}

// Other types get NoError with no records, not NXDOMAIN, which would deny the name itself and so
// its A record too. Type 255 (ANY) counts as another type here.
TEST(Answers, FakeAnswerGivesAnAddressToAQuestionOnly) {
  const auto v4 = ip::make_address_v4("198.18.0.1");
  for (std::uint16_t type : {core::dns::kTypeAaaa, std::uint16_t{15}, std::uint16_t{255}}) {
    SCOPED_TRACE(type);
    const Message request = request_for("a.test", type);
    const Message answer = fake_answer(request, *request.first_question(), v4);
    EXPECT_EQ(answer.rcode(), core::dns::kRcodeNoError);
    EXPECT_EQ(answer.first_question()->type, type);
    EXPECT_TRUE(answer.answers().empty());
  }
}

// With no question the reject answer is the reverse of the one above: NoError instead of NotImp,
// and RD set instead of clear. The ID and opcode are still echoed.
TEST(Answers, RejectWithoutQuestionIsNoErrorWithRd) {
  Message request;
  request.set_id(7);
  request.set_opcode(4);  // NOTIFY
  const Message answer = reject_dns_answer(request);
  EXPECT_EQ(answer.id(), 7);
  EXPECT_EQ(answer.opcode(), 4);
  EXPECT_TRUE(answer.qr() && answer.rd() && answer.ra());
  EXPECT_EQ(answer.rcode(), core::dns::kRcodeNoError);
  EXPECT_EQ(answer.question_count(), 0u);
}

// An answer too long for the 2-byte length is sent truncated, never with a
// length that wrapped around; one that fits goes as it is.
TEST(AnswerWire, OversizeAnswerIsTruncatedNotCut) {
  const Message request = request_for("big.test", core::dns::kTypeA);
  Message big = direct_answer(request, *request.first_question(), {});
  // Owners that share no suffix, so that nothing is compressed: ~75 bytes a
  // record.
  for (int i = 0; i < 1200; ++i) {
    // The four-digit padding keeps every first label at 49 characters, under the DNS limit of 63,
    // and makes each owner unique.
    const std::string owner = fmt::format("host-{:04}-a-rather-long-label-to-fill-the-message.", i);
    big.add_answer(rr(owner, "10.0.0.1"));
  }
  // Without this the test could pass on a message that never needed truncating.
  ASSERT_GT(big.encode()->size(), kMaxTcpMessage);

  auto frame = tcp_answer_frame(big);
  ASSERT_TRUE(frame) << frame.error();
  // The prefix is read high byte first and counts the message without its own two bytes, hence the
  // 2 added in the next check.
  const std::size_t length = std::size_t{(*frame)[0]} << 8 | (*frame)[1];
  ASSERT_EQ(length + 2, frame->size());
  auto decoded = Message::decode(base::ByteSpan(*frame).subspan(2));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_TRUE(decoded->tc());
  EXPECT_TRUE(decoded->qr() && decoded->rd() && decoded->ra());
  // The ID and question survive truncation, so a client can still match the answer to its request.
  EXPECT_EQ(decoded->id(), 0x4242);
  EXPECT_EQ(decoded->first_question()->name.text(), "big.test.");
  EXPECT_TRUE(decoded->answers().empty());

  // Over UDP the datagram limit applies the same way.
  auto datagram = encode_answer(big, kMaxUdpMessage);
  ASSERT_TRUE(datagram);
  EXPECT_TRUE(Message::decode(*datagram)->tc());

  const Message small =
      direct_answer(request, *request.first_question(), {rr("big.test.", "10.0.0.1")});
  auto small_frame = tcp_answer_frame(small);
  ASSERT_TRUE(small_frame);
  // Past the prefix, an answer that fits must equal its plain encoding byte for byte.
  EXPECT_EQ(base::Bytes(small_frame->begin() + 2, small_frame->end()), *small.encode());
  EXPECT_FALSE(Message::decode(base::ByteSpan(*small_frame).subspan(2))->tc());
}

}  // namespace
}  // namespace tarnix::core::inbound::dns
