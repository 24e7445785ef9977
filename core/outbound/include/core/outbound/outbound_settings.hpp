// The outbound settings parser: the settings text of an outbound record,
// decrypted, becomes a ResolvedOutbound, or the first refusal as an
// OutboundError. Pure: no I/O, no state.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/error/outbound_error.hpp"
#include "core/outbound/resolved_outbound.hpp"

namespace tarnix::core {

std::expected<ResolvedOutbound, OutboundError> parse_outbound_settings(std::string_view text);

// Deep copies. Every value is copied except what is shared by design (the
// Shadowsocks identity keys, the rate limiter), which gets another reference.
config::RelayConfig clone_relay_config(const config::RelayConfig& relay);
OwnedRelayLeaf clone_relay_leaf(config::RelayLeaf leaf);
config::XhttpInner clone_xhttp_inner(const config::XhttpInner& inner);
config::DatagramLayer clone_nested_config(const config::DatagramLayer& layer);
ResolvedOutbound clone_resolved_outbound(const ResolvedOutbound& outbound);

}  // namespace tarnix::core
