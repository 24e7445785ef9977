#include "core/dns/message.hpp"

#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <boost/asio/ip/address.hpp>
#include <set>

#include "test_support/hex.hpp"

namespace tarnix::core::dns {
namespace {

namespace ip = boost::asio::ip;
using test::hex;
using test::to_hex;
using namespace std::string_view_literals;

DnsName name(std::string_view text) {
  return *DnsName::from_text(text);
}

// A response as the local DNS server builds one: header copied and set by
// hand, the request's question, one answer record, and no EDNS although the
// request had it.
TEST(Message, ResponseToARequestEncodesTheHeaderAndSections) {
  Message request = Message::query(Question{name("Example.test"), kTypeAaaa}, 1232);
  request.set_id(0x1234);
  request.set_cd(true);
  auto decoded = Message::decode(*request.encode());
  ASSERT_TRUE(decoded.has_value()) << decoded.error();

  Message response = Message::response_to(*decoded);
  response.set_rd(true);
  response.set_ra(true);
  response.set_cd(decoded->cd());
  response.add_question(*decoded->first_question());
  response.add_answer(
      Record::address(decoded->first_question()->name, 20, ip::make_address("198.18.0.1")));
  auto wire = response.encode();
  ASSERT_TRUE(wire.has_value()) << wire.error();
  EXPECT_EQ(to_hex(*wire),
            to_hex(hex("1234 8190 0001 0001 0000 0000"              // QR RD, RA CD, counts
                       "07 4578616d706c65 04 74657374 00"           // Example.test.
                       "001c 0001"                                  // AAAA IN
                       "c00c 0001 0001 00000014 0004 c6120001")));  // A 198.18.0.1, TTL 20
}

TEST(Message, QueryAsksOneQuestionWithRdAndEdns) {
  const Question question{name("svc.test."), kTypeA};
  std::set<std::uint16_t> ids;
  for (int i = 0; i < 8; ++i)
    ids.insert(Message::query(question, 1232).id());
  EXPECT_GT(ids.size(), 1u);  // 8 equal random IDs: one chance in 2^112

  Message query = Message::query(question, 1232);
  query.set_id(0xabcd);
  EXPECT_EQ(to_hex(*query.encode()),
            to_hex(hex("abcd 0100 0001 0000 0000 0001"
                       "03 737663 04 74657374 00 0001 0001"
                       "00 0029 04d0 00000000 0000")));  // OPT: 1232 bytes, version 0, no flags
  Message plain = Message::query(question, 0);
  EXPECT_EQ(plain.encode()->size(), 12u + 14u);
}

TEST(Message, DecodeReadsHeaderQuestionAndRecords) {
  // id 7, QR AA RD RA, NXDOMAIN-free NOERROR; A and AAAA answers for x.test.
  const auto wire =
      hex("0007 8580 0001 0002 0000 0000"
          "01 78 04 74657374 00 0001 0001"
          "c00c 0001 0001 0000003c 0004 0a000001"
          "c00c 001c 0001 0000001e 0010 20010db8000000000000000000000001");
  auto message = Message::decode(wire);
  ASSERT_TRUE(message.has_value()) << message.error();
  EXPECT_EQ(message->id(), 7);
  EXPECT_TRUE(message->qr() && message->aa() && message->rd() && message->ra());
  EXPECT_FALSE(message->tc() || message->ad() || message->cd());
  EXPECT_EQ(message->rcode(), kRcodeNoError);
  EXPECT_EQ(message->first_question()->describe(), "x.test. IN A");
  const auto answers = message->answers();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].ip(), ip::make_address("10.0.0.1"));
  EXPECT_EQ(answers[0].ttl(), 60u);
  EXPECT_EQ(answers[1].ip(), ip::make_address("2001:db8::1"));
  EXPECT_EQ(answers[1].owner(), name("X.TEST"));
}

TEST(Message, CnameRecordTellsItsTarget) {
  // id 9, a CNAME from www.x.test to x.test (compressed), then x.test's A.
  const auto wire =
      hex("0009 8180 0001 0002 0000 0000"
          "03 777777 01 78 04 74657374 00 0001 0001"
          "c00c 0005 0001 0000003c 0002 c010"
          "c010 0001 0001 0000003c 0004 0a000001");
  auto message = Message::decode(wire);
  ASSERT_TRUE(message.has_value()) << message.error();
  const auto answers = message->answers();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].type(), kTypeCname);
  EXPECT_EQ(answers[0].cname_target(), name("x.test"));
  EXPECT_FALSE(answers[0].ip());
  EXPECT_FALSE(answers[1].cname_target());
}

TEST(Record, FromZoneFileLine) {
  auto cname = Record::from_text("www.x.test 300 IN CNAME x.test.");
  ASSERT_TRUE(cname.has_value()) << cname.error();
  EXPECT_EQ(cname->text(), "www.x.test.\t300\tIN\tCNAME\tx.test.");
  EXPECT_EQ(cname->cname_target(), name("x.test"));
  auto a = Record::from_text("x.test. 60 IN A 10.0.0.1");
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->ip(), ip::make_address("10.0.0.1"));
  EXPECT_FALSE(Record::from_text("x.test. 60 IN A not-an-address").has_value());
  EXPECT_FALSE(Record::from_text("x.test. 60 IN A 10.0.0.1\0"sv).has_value());
}

TEST(Message, MalformedWireIsAnError) {
  for (const char* wire : {"", "0007 8580 0001", "0007 8580 0001 0000 0000 0000 05 7878"}) {
    SCOPED_TRACE(wire);
    auto message = Message::decode(hex(wire));
    ASSERT_FALSE(message.has_value());
    EXPECT_FALSE(message.error().empty());
  }
}

// The negative TTL is the lower of the SOA's TTL and its MINIMUM field.
TEST(Message, NegativeTtlComesFromTheAuthoritySoa) {
  for (const auto& [soa, expected] :
       {std::pair{"test. 300 IN SOA ns.test. admin.test. 1 2 3 4 30", 30u},
        std::pair{"test. 20 IN SOA ns.test. admin.test. 1 2 3 4 900", 20u}}) {
    SCOPED_TRACE(soa);
    ldns_pkt* pkt = ldns_pkt_new();
    ldns_rr* rr = nullptr;
    ASSERT_EQ(ldns_rr_new_frm_str(&rr, soa, 0, nullptr, nullptr), LDNS_STATUS_OK);
    ldns_pkt_push_rr(pkt, LDNS_SECTION_AUTHORITY, rr);
    EXPECT_EQ(Message(pkt).negative_ttl(), expected);
  }
  EXPECT_EQ(Message().negative_ttl(), std::nullopt);
}

TEST(DnsName, ComparesWithoutCaseAndKeepsItsSpelling) {
  EXPECT_EQ(name("WWW.Example.test"), name("www.example.test."));
  EXPECT_EQ(name("WWW.Example.test").text(), "WWW.Example.test.");
  EXPECT_EQ(name("WWW.Example.test").key(), "www.example.test.");
  const std::string long_label = std::string(64, 'a') + ".test";
  for (std::string_view bad : {""sv, "a..b"sv, "a\0b"sv, std::string_view(long_label)}) {
    SCOPED_TRACE(to_hex(base::as_bytes(bad)));
    EXPECT_FALSE(DnsName::from_text(bad).has_value());
  }
}

// The presentation form as zone files write it: bytes outside '!'..'~' as
// \DDD, the bytes with a meaning there after a backslash, the rest as they are.
TEST(DnsName, TextEscapesAsZoneFilesDo) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {".", "."},
      {"\\065b", "Ab."},
      {"a\\.b.test", "a\\.b.test."},
      {"\\(x\\)\\;y\\\\", "\\(x\\)\\;y\\\\."},
      {"sp\\032ace\\009", "sp\\032ace\\009."},
      {"\\000\\127\\128\\255", "\\000\\127\\128\\255."},
      {"\\!\\~\"$@", "!~\"$@."},
  };
  for (auto [text, shown] : cases) {
    SCOPED_TRACE(text);
    auto parsed = DnsName::from_text(text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->text(), shown);
    // The text reads back as the same name.
    EXPECT_EQ(DnsName::from_text(parsed->text()), parsed);
  }
}

}  // namespace
}  // namespace tarnix::core::dns
