#include "core/inbound/dns/resolve_dns_query.hpp"

#include <optional>

#include "core/acl/matchers.hpp"
#include "core/inbound/dns/dns_answers.hpp"
#include "core/inbound/dns/dns_upstream_exchange.hpp"

namespace tarnix::core::inbound::dns {

namespace asio = boost::asio;
using acl::RulePolicy;
using core::dns::AddressLookup;
using core::dns::DnsError;
using core::dns::DnsErrorKind;
using core::dns::Message;
using core::dns::Question;
using Answer = std::expected<Message, std::string>;

namespace {

bool is_plain_query(const Message& request) {
  return request.rd() && request.opcode() == core::dns::kOpcodeQuery && !request.qr() &&
         request.question_count() > 0;
}

std::string failure_text(const DnsError& error) {
  if (core::dns::is_protocol_error(error.kind)) return "proto error: " + error.text;
  return error.text;
}

// The answer a failed lookup still gives: NXDOMAIN for a name that does not
// exist, an empty answer for one without address records; none otherwise.
Answer answer_lookup_failure(const Message& request, const Question& question,
                             const DnsError& error) {
  switch (error.kind) {
    case DnsErrorKind::NoSuchName:
      return no_such_name_answer(request, question);
    case DnsErrorKind::NoRecordsFound:
      return direct_answer(request, question, {});
    default:
      return std::unexpected(failure_text(error));
  }
}

using Lookup = std::expected<AddressLookup, DnsError>;

// Where a plain query goes, by strategy and domain rule.
enum class Route { Reject, Fake, Direct, Proxy, AddressCheck };

Route route_of(const Question& question, const DnsServerContext& context) {
  std::optional<RulePolicy> rule;
  if (context.strategy == DnsStrategy::Auto || context.strategy == DnsStrategy::ChinaDns)
    rule = acl::match_domain_rules(*context.app->rules, question_domain(question));
  switch (context.strategy) {
    case DnsStrategy::FakeDns:
      return Route::Fake;
    case DnsStrategy::Direct:
      return Route::Direct;
    case DnsStrategy::Proxy:
      return Route::Proxy;
    case DnsStrategy::Auto:
      if (rule == RulePolicy::Proxy) return Route::Proxy;
      if (rule == RulePolicy::Reject) return Route::Reject;
      return Route::Direct;
    case DnsStrategy::ChinaDns:
      if (rule == RulePolicy::Proxy) return Route::Fake;
      if (rule == RulePolicy::Direct) return Route::Direct;
      if (rule == RulePolicy::Reject) return Route::Reject;
      return Route::AddressCheck;
  }
  return Route::Reject;
}

// The fake-IP state never waits, so the fake answer is built at once.
Answer fake_dns_answer(const Message& request, const Question& question,
                       const DnsServerContext& context) {
  // Only an A question gets an address; the pool is not touched for others.
  if (question.type != core::dns::kTypeA)
    return fake_answer(request, question, boost::asio::ip::address_v4());
  auto address = context.app->dns->fake_dns->fake_ip_for_domain(question_domain(question));
  if (!address || !address->is_v4()) return std::unexpected("fake dns do alloc ip failed");
  return fake_answer(request, question, address->to_v4());
}

// What an address says by the rules: its IP-CIDR rule, else Direct when the
// GeoIP database places it in China.
std::optional<RulePolicy> address_verdict(const acl::AclRules& rules,
                                          const boost::asio::ip::address& address) {
  if (auto policy = acl::match_ip_cidr(rules.cidr_v4_rules, rules.cidr_v6_rules, address))
    return policy;
  if (rules.geoip && acl::is_cn_ip(rules, address)) return RulePolicy::Direct;
  return std::nullopt;
}

// The direct answer of a lookup's result, or, for the address check, the
// verdict of its addresses: the first Direct or Reject decides (a Proxy
// verdict decides nothing), else the fake answer.
Answer answer_of_lookup(const Message& request, const Question& question, const Lookup& found,
                        Route route, const DnsServerContext& context) {
  if (!found) return answer_lookup_failure(request, question, found.error());
  if (route == Route::AddressCheck) {
    for (const auto& address : found->addresses()) {
      switch (address_verdict(*context.app->rules, address).value_or(RulePolicy::Proxy)) {
        case RulePolicy::Direct:
          return direct_answer(request, question, found->records);
        case RulePolicy::Reject:
          return reject_dns_answer(request);
        case RulePolicy::Proxy:
          break;
      }
    }
    return fake_dns_answer(request, question, context);
  }
  return direct_answer(request, question, found->records);
}

}  // namespace

std::optional<Answer> resolve_dns_query_now(const Message& request,
                                            const DnsServerContext& context) {
  if (!is_plain_query(request)) return reject_dns_answer(request);
  const auto first = request.first_question();
  if (!first) return std::unexpected("local dns,request msg not contain query");
  const Question& question = *first;
  const Route route = route_of(question, context);
  switch (route) {
    case Route::Reject:
      return reject_dns_answer(request);
    case Route::Fake:
      return fake_dns_answer(request, question, context);
    case Route::Proxy:
      return std::nullopt;
    case Route::Direct:
    case Route::AddressCheck:
      break;
  }
  // Answered from the resolver's cache, or not now.
  auto found = context.direct_resolver->cached_lookup_ip(question.name.text());
  if (!found) return std::nullopt;
  return answer_of_lookup(request, question, *found, route, context);
}

asio::awaitable<Answer> resolve_dns_query(const Message& request, const DnsServerContext& context) {
  if (auto now = resolve_dns_query_now(request, context)) co_return std::move(*now);
  // What is left waits: a lookup the cache cannot answer, or the upstream
  // asked through the proxy.
  const Question question = *request.first_question();
  const Route route = route_of(question, context);
  if (route == Route::Proxy) {
    auto response = co_await dns_upstream_exchange(context, request);
    if (!response) co_return std::unexpected(failure_text(response.error()));
    co_return std::move(*response);
  }
  const std::string name = question.name.text();
  const Lookup found = co_await context.direct_resolver->lookup_ip(name);
  co_return answer_of_lookup(request, question, found, route, context);
}

}  // namespace tarnix::core::inbound::dns
