// The local DNS server's request path: a datagram decoded as the server
// decodes it, answered by resolve_dns_query under the strategy the input
// picks, and encoded for UDP and TCP (and for a small limit, which forces
// the truncated form). The direct resolver has no servers and the proxied
// exchange is not wired up, so nothing leaves the process; the answers built
// from a lookup's records are driven with records taken from the input.
//
// Input: a strategy byte, a u16 length and that many request bytes, then a
// DNS message whose answer records stand for a direct lookup's result.
#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "core/acl/acl_rules.hpp"
#include "core/acl/rule_builder.hpp"
#include "core/app/app_context.hpp"
#include "core/dns/dns_resolver.hpp"
#include "core/inbound/dns/dns_answers.hpp"
#include "core/inbound/dns/dns_wire.hpp"
#include "core/inbound/dns/resolve_dns_query.hpp"
#include "support/memory_stream.hpp"

using namespace tarnix;
using namespace tarnix::core::inbound::dns;
using core::dns::Message;
namespace asio = boost::asio;

namespace {

constexpr std::size_t kSmallLimit = 512;

std::shared_ptr<const core::acl::AclRules> fixed_rules() {
  static const auto rules = [] {
    core::acl::RuleBuilder builder;
    std::istringstream text(
        "[Rule]\nDOMAIN,proxy.test,PROXY\nDOMAIN-SUFFIX,direct.test,DIRECT\n"
        "DOMAIN-KEYWORD,ads,REJECT\nIP-CIDR,10.0.0.0/8,DIRECT\nIP-CIDR,192.0.2.0/24,REJECT\n"
        "IP-CIDR,2001:db8::/32,DIRECT\n");
    core::acl::load_rule_file(builder, text, false);
    return core::acl::build_acl_rules(std::move(builder), std::nullopt, std::nullopt);
  }();
  return rules;
}

void encode_all(const Message& answer) {
  (void)encode_answer(answer, kMaxUdpMessage);
  (void)encode_answer(answer, kSmallLimit);
  (void)tcp_answer_frame(answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::uint8_t strategy = in.u8() % 5;
  const auto request_bytes = in.take(in.u16());
  const auto lookup_bytes = in.rest();

  auto request = Message::decode(request_bytes);
  if (!request) return 0;

  auto clock = std::make_shared<base::ManualClock>();
  auto app = std::make_shared<core::app::AppContext>();
  app->rules = fixed_rules();
  app->dns = std::make_shared<core::app::DnsResolvers>();
  app->dns->fake_dns = std::make_shared<core::app::FakeDns>(clock);
  core::dns::ResolverOptions options;
  options.clock = clock;
  DnsServerContext context;
  context.direct_resolver = core::dns::parse_dns_servers({}, {}, options);
  context.proxy_upstream = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 9);
  context.app = app;
  context.strategy = static_cast<DnsStrategy>(strategy);

  fuzz::run_to_end([&]() -> asio::awaitable<void> {
    auto answer = co_await resolve_dns_query(*request, context);
    if (answer) encode_all(*answer);
  });

  // The answers built from a lookup's records, with records from the input.
  const auto question = request->first_question();
  if (!question) return 0;
  encode_all(no_such_name_answer(*request, *question));
  encode_all(fake_answer(*request, *question, asio::ip::address_v4(0xC6120001)));
  auto lookup = Message::decode(lookup_bytes);
  if (!lookup) return 0;
  const auto records = lookup->answers();
  const auto answering = records_answering(*question, records);
  if (answering.size() > records.size()) std::abort();
  encode_all(direct_answer(*request, *question, records));
  return 0;
}
