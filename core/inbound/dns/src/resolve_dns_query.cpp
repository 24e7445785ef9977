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

asio::awaitable<std::expected<AddressLookup, DnsError>> lookup(const Question& question,
                                                               const DnsServerContext& context) {
  const std::string name = question.name.text();
  co_return co_await context.direct_resolver->lookup_ip(name);
}

asio::awaitable<Answer> fake_dns_answer(const Message& request, const Question& question,
                                        const DnsServerContext& context) {
  // Only an A question gets an address; the pool is not touched for others.
  if (question.type != core::dns::kTypeA)
    co_return fake_answer(request, question, boost::asio::ip::address_v4());
  auto address = co_await context.app->dns->fake_dns->fake_ip_for_domain(question_domain(question));
  if (!address || !address->is_v4()) co_return std::unexpected("fake dns do alloc ip failed");
  co_return fake_answer(request, question, address->to_v4());
}

asio::awaitable<Answer> direct_dns_answer(const Message& request, const Question& question,
                                          const DnsServerContext& context) {
  auto found = co_await lookup(question, context);
  if (!found) co_return answer_lookup_failure(request, question, found.error());
  co_return direct_answer(request, question, found->records);
}

asio::awaitable<Answer> proxy_dns_answer(const Message& request, const DnsServerContext& context) {
  auto response = co_await dns_upstream_exchange(context, request);
  if (!response) co_return std::unexpected(failure_text(response.error()));
  co_return std::move(*response);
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

asio::awaitable<Answer> address_check(const Message& request, const Question& question,
                                      const DnsServerContext& context) {
  auto found = co_await lookup(question, context);
  if (!found) co_return answer_lookup_failure(request, question, found.error());
  for (const auto& address : found->addresses()) {
    // A Proxy verdict decides nothing: a later address may still be Direct.
    switch (address_verdict(*context.app->rules, address).value_or(RulePolicy::Proxy)) {
      case RulePolicy::Direct:
        co_return direct_answer(request, question, found->records);
      case RulePolicy::Reject:
        co_return reject_dns_answer(request);
      case RulePolicy::Proxy:
        break;
    }
  }
  co_return co_await fake_dns_answer(request, question, context);
}

// The same answers as above, when they need no wait; nothing otherwise.

std::optional<Answer> fake_dns_answer_now(const Message& request, const Question& question,
                                          const DnsServerContext& context) {
  if (question.type != core::dns::kTypeA)
    return fake_answer(request, question, boost::asio::ip::address_v4());
  auto address = context.app->dns->fake_dns->fake_ip_for_domain_now(question_domain(question));
  if (!address || !address->is_v4()) return std::unexpected("fake dns do alloc ip failed");
  return fake_answer(request, question, address->to_v4());
}

std::optional<std::expected<AddressLookup, DnsError>> lookup_now(const Question& question,
                                                                 const DnsServerContext& context) {
  const std::string name = question.name.text();
  return context.direct_resolver->cached_lookup_ip(name);
}

std::optional<Answer> direct_dns_answer_now(const Message& request, const Question& question,
                                            const DnsServerContext& context) {
  auto found = lookup_now(question, context);
  if (!found) return std::nullopt;
  if (!*found) return answer_lookup_failure(request, question, found->error());
  return direct_answer(request, question, (*found)->records);
}

std::optional<Answer> address_check_now(const Message& request, const Question& question,
                                        const DnsServerContext& context) {
  auto found = lookup_now(question, context);
  if (!found) return std::nullopt;
  if (!*found) return answer_lookup_failure(request, question, found->error());
  for (const auto& address : (*found)->addresses()) {
    switch (address_verdict(*context.app->rules, address).value_or(RulePolicy::Proxy)) {
      case RulePolicy::Direct:
        return direct_answer(request, question, (*found)->records);
      case RulePolicy::Reject:
        return reject_dns_answer(request);
      case RulePolicy::Proxy:
        break;
    }
  }
  return fake_dns_answer_now(request, question, context);
}

}  // namespace

std::optional<Answer> resolve_dns_query_now(const Message& request,
                                            const DnsServerContext& context) {
  if (!is_plain_query(request)) return reject_dns_answer(request);
  const auto first = request.first_question();
  if (!first) return std::unexpected("local dns,request msg not contain query");
  const Question& question = *first;

  std::optional<RulePolicy> rule;
  if (context.strategy == DnsStrategy::Auto || context.strategy == DnsStrategy::ChinaDns)
    rule = acl::match_domain_rules(*context.app->rules, question_domain(question));

  switch (context.strategy) {
    case DnsStrategy::FakeDns:
      return fake_dns_answer_now(request, question, context);
    case DnsStrategy::Direct:
      return direct_dns_answer_now(request, question, context);
    case DnsStrategy::Proxy:
      return std::nullopt;
    case DnsStrategy::Auto:
      if (rule == RulePolicy::Proxy) return std::nullopt;
      if (rule == RulePolicy::Reject) return reject_dns_answer(request);
      return direct_dns_answer_now(request, question, context);
    case DnsStrategy::ChinaDns:
      if (rule == RulePolicy::Proxy) return fake_dns_answer_now(request, question, context);
      if (rule == RulePolicy::Direct) return direct_dns_answer_now(request, question, context);
      if (rule == RulePolicy::Reject) return reject_dns_answer(request);
      return address_check_now(request, question, context);
  }
  return std::unexpected("local dns config ,not support strategy");
}

asio::awaitable<Answer> resolve_dns_query(const Message& request, const DnsServerContext& context) {
  if (!is_plain_query(request)) co_return reject_dns_answer(request);
  const auto first = request.first_question();
  if (!first) co_return std::unexpected("local dns,request msg not contain query");
  const Question& question = *first;

  std::optional<RulePolicy> rule;
  if (context.strategy == DnsStrategy::Auto || context.strategy == DnsStrategy::ChinaDns)
    rule = acl::match_domain_rules(*context.app->rules, question_domain(question));

  switch (context.strategy) {
    case DnsStrategy::FakeDns:
      co_return co_await fake_dns_answer(request, question, context);
    case DnsStrategy::Direct:
      co_return co_await direct_dns_answer(request, question, context);
    case DnsStrategy::Proxy:
      co_return co_await proxy_dns_answer(request, context);
    case DnsStrategy::Auto:
      if (rule == RulePolicy::Proxy) co_return co_await proxy_dns_answer(request, context);
      if (rule == RulePolicy::Reject) co_return reject_dns_answer(request);
      co_return co_await direct_dns_answer(request, question, context);
    case DnsStrategy::ChinaDns:
      if (rule == RulePolicy::Proxy) co_return co_await fake_dns_answer(request, question, context);
      if (rule == RulePolicy::Direct)
        co_return co_await direct_dns_answer(request, question, context);
      if (rule == RulePolicy::Reject) co_return reject_dns_answer(request);
      co_return co_await address_check(request, question, context);
  }
  co_return std::unexpected("local dns config ,not support strategy");
}

}  // namespace tarnix::core::inbound::dns
