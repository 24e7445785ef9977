// Where a new TCP connection or UDP association goes: through the active
// outbound, straight out of the physical interface, or nowhere.
//
// The white list answers Direct at once. Otherwise the rules answer (cached
// per target, 32 entries): IP-CIDR for IP targets, then DOMAIN,
// DOMAIN-SUFFIX, DOMAIN-KEYWORD for names, then the GeoIP country and ASN
// rules. The proxy mode, read once per decision after the rules, then decides:
//
//   mode   unmatched target                         a rule result R
//   0      Proxy                                    Proxy unless R is Reject
//   1      Proxy                                    R
//   2, 4   Direct                                   R
//   3      a name: Direct when every address of     R
//          the bare resolver is in China by GeoIP,
//          else Proxy; an IP target: Proxy
//   5+     as mode 1
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/acl/acl_rules.hpp"
#include "core/app/app_context.hpp"
#include "core/common/address.hpp"

namespace tarnix::core::app {

// Never fails: a failed mode-3 lookup gives Proxy.
boost::asio::awaitable<acl::RulePolicy> route_decision(const AppContext& context,
                                                       const Address& target);

}  // namespace tarnix::core::app
