// Starting a client connection: the common state's settings, the session to
// resume, the session id, random and extension-order seed of the hello, the
// first key share, and the first ClientHello.
#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "tls/client/connection.hpp"
#include "tls/fault.hpp"
#include "tls/handshake/ech.hpp"
#include "tls/provider/secure_random.hpp"

namespace tarnix::tls {
namespace {

// A session is reused only under the very same verifier and resolver objects it was made with;
// equal settings in another object do not count. If the original object is gone, lock() gives
// null, which does not match a configuration that has one.
template <class Session>
bool made_under(const Session& session, const TlsClientConfig& config) {
  return session.server_cert_verifier.lock() == config.server_cert_verifier &&
         session.client_cert_resolver.lock() == config.client_cert_resolver;
}

// A lifetime of 0 never expires.
bool expired(std::uint64_t issued_at, std::uint32_t lifetime, std::uint64_t now) {
  if (lifetime == 0) return false;
  // The sum is capped at the largest value, as a wrapped one would look long past. The end itself
  // still counts as valid: issued at 1000 with a lifetime of 300, a session is good at 1300 and
  // expired at 1301.
  const std::uint64_t end = issued_at > UINT64_MAX - lifetime ? UINT64_MAX : issued_at + lifetime;
  return end < now;
}

// The newest TLS 1.3 ticket (taken: it is offered once), else a copy of the
// TLS 1.2 session. A found ticket that is dropped does not lead to the TLS
// 1.2 session, and is not put back.
std::optional<ResumptionCandidate> find_resumption_candidate(const TlsClientConfig& config,
                                                             const ServerName& server_name,
                                                             TlsCommonState& common,
                                                             ClientConnectionData& data) {
  auto& store = *config.session_store;
  std::optional<ResumptionCandidate> found;
  // Taking removes the ticket from the store, so each later return of nullopt gives it up for
  // good. The TLS 1.2 session is asked for only when there was no ticket.
  if (auto ticket = store.take_tls13_ticket(server_name))
    found = ResumptionCandidate{std::move(*ticket), 0};
  else if (auto session = store.tls12_session_for(server_name))
    found = ResumptionCandidate{std::move(*session), 0};
  if (!found) return std::nullopt;

  const bool matches =
      std::visit([&](const auto& s) { return made_under(s, config); }, found->session);
  if (!matches) return std::nullopt;
  const auto now = config.time_provider->current_time();
  // Without a clock neither the age nor the expiry can be worked out, so the connection goes on
  // with a full handshake instead of failing.
  if (!now) return std::nullopt;
  found->taken_at = *now;
  if (const auto* t = found->tls13()) {
    if (expired(t->received_at, t->lifetime, *now)) return std::nullopt;
    // Copied only after the expiry check, so the parameters of a ticket that is dropped do not
    // reach the connection data.
    if (common.is_quic()) data.resumed_quic_transport_parameters = t->quic_params;
  } else if (const auto* s = found->tls12()) {
    if (expired(s->made_at, s->lifetime, *now)) return std::nullopt;
  }
  return found;
}

std::expected<SessionId, TlsError> random_session_id(const SecureRandom& random) {
  std::array<std::uint8_t, 32> id{};
  if (auto filled = fill_random(random, id); !filled) return std::unexpected(filled.error());
  return SessionId::from(id);
}

// RFC 5077 section 3.4: a TLS 1.2 ticket is offered with a fresh session id;
// a TLS 1.3 hello over TCP carries 32 random bytes for middlebox
// compatibility (RFC 8446 appendix D.4).
std::expected<SessionId, TlsError> choose_session_id(const TlsClientConfig& config,
                                                     std::optional<ResumptionCandidate>& candidate,
                                                     const TlsCommonState& common) {
  const auto& random = *config.crypto_provider->secure_random;
  if (candidate) {
    // Only a TLS 1.2 candidate decides the id here; a TLS 1.3 ticket falls through to the rules
    // for a new connection. A session without a ticket keeps its stored id, since that id is what
    // the server finds it by.
    if (auto* session = std::get_if<Tls12SessionValue>(&candidate->session)) {
      if (session->ticket && !session->ticket->empty()) {
        auto fresh = random_session_id(random);
        if (!fresh) return fresh;
        // The new id is written into the candidate too, so the session being resumed and the hello
        // carry the same one. A server that accepts the ticket echoes this id, which is how the
        // client can tell.
        session->session_id = *fresh;
      }
      return session->session_id;
    }
  }
  // QUIC does not use the middlebox compatibility mode, so the id stays empty.
  if (common.is_quic()) return SessionId{};
  if (supports_version(config, ProtocolVersion::TLSv1_3)) return random_session_id(random);
  return SessionId{};
}

// The group the server chose last time when the provider can offer it for
// TLS 1.3, else the provider's first group.
std::expected<std::unique_ptr<ActiveKeyExchange>, TlsError> choose_initial_key_share(
    const TlsClientConfig& config, const ServerName& server_name, ClientConnectionData& data) {
  const auto& groups = config.crypto_provider->kx_groups;
  const KeyExchangeGroup* chosen = nullptr;
  // A good hint saves a round trip: a server that does not accept the group of the first share has
  // to ask for another with a HelloRetryRequest. A hint the provider no longer offers is ignored.
  if (auto hint = config.session_store->kx_hint_for(server_name)) {
    auto it = std::ranges::find_if(groups, [&](const KeyExchangeGroup* group) {
      return group->usable_for_version(ProtocolVersion::TLSv1_3) && group->name() == *hint;
    });
    if (it != groups.end()) chosen = *it;
  }
  if (!chosen) {
    if (groups.empty()) internal_fault("No kx groups configured");
    chosen = groups.front();
  }
  // Records which group the share belongs to before the key exchange is started.
  data.kx_group_started = chosen->name();
  return chosen->start();
}

}  // namespace

// Collects everything the first ClientHello needs and hands it to emit_client_hello, whose result
// is the connection's first handshake state. Any failure before that returns early with no hello
// built. A ticket taken from the session store by then is not returned to it.
std::expected<HandshakeState::Box, TlsError> start_client_handshake(ClientStartInput input,
                                                                    HandshakeContext& cx) {
  auto& common = cx.common;
  auto& data = *cx.data;
  const auto& config = *input.config;
  const auto& provider = *config.crypto_provider;

  if (auto sized = common.set_max_fragment_size(config.max_fragment_size); !sized)
    return std::unexpected(sized.error());
  data.secret_extraction_allowed = config.allow_secret_extraction;
  // No ECH setting of this client reports FIPS, so any setting rules it out.
  data.fips = crypto_provider_fips(provider) && config.require_extended_master_secret &&
              std::holds_alternative<std::monostate>(config.ech_setting);
  TranscriptBuffer transcript;
  transcript.client_auth = config.client_cert_resolver->has_certs();

  HelloSetup setup{.config = input.config, .server_name = input.server_name};
  // Must come before the session id is chosen, because that choice depends on the candidate and
  // may rewrite the id inside it.
  setup.resuming = find_resumption_candidate(config, input.server_name, common, data);
  auto session_id = choose_session_id(config, setup.resuming, common);
  if (!session_id) return std::unexpected(session_id.error());
  setup.session_id = *session_id;
  if (input.extension_input.alpn) setup.offered.alpn_offered = *input.extension_input.alpn;

  const auto& random = *provider.secure_random;
  std::array<std::uint8_t, 2> seed{};
  if (auto filled = fill_random(random, seed); !filled) return std::unexpected(filled.error());
  // Two random bytes form one 16-bit seed, high byte first: 0x12 and 0x34 give 0x1234.
  setup.offered.shuffle_seed = static_cast<std::uint16_t>(seed[0] << 8 | seed[1]);
  if (auto filled = fill_random(random, setup.random); !filled)
    return std::unexpected(filled.error());

  std::unique_ptr<ActiveKeyExchange> key_share;
  // With TLS 1.3 disabled no key exchange is started and the share stays null.
  if (supports_version(config, ProtocolVersion::TLSv1_3)) {
    auto started = choose_initial_key_share(config, input.server_name, data);
    if (!started) return std::unexpected(started.error());
    key_share = std::move(*started);
  }

  // ECH is set up only if the setting holds an offer and its pointer is not null. In the other
  // cases setup.ech keeps its default.
  if (const auto* offer = std::get_if<std::shared_ptr<const EchOfferConfig>>(&config.ech_setting);
      offer && *offer) {
    auto ech =
        ech_state_new(**offer, input.server_name, transcript.client_auth, random, config.send_sni);
    if (!ech) return std::unexpected(std::move(ech.error()));
    setup.ech = std::move(*ech);
  }

  return emit_client_hello(
      ClientHelloInput{
          .transcript = std::move(transcript),
          .retry = nullptr,
          .key_share = std::move(key_share),
          .extension_input = std::move(input.extension_input),
          .retry_suite = std::nullopt,
          .setup = std::move(setup),
          .hook = std::move(input.hook),
      },
      cx);
}

// The connection data lives on the heap because the core keeps a raw pointer to it. Moving the
// connection moves the owning pointer but not the data, so the core's pointer stays valid.
TlsClientConnection::TlsClientConnection(std::shared_ptr<const TlsClientConfig> config,
                                         TransportProtocol protocol)
    : config_(std::move(config)), data_(std::make_unique<ClientConnectionData>()), core_(protocol) {
  core_.set_connection_data(data_.get());
}

std::expected<TlsClientConnection, TlsError> tls_client_connection_start(
    std::shared_ptr<const TlsClientConfig> config, ServerName server_name,
    ClientExtensionInput extension_input, TransportProtocol protocol,
    std::unique_ptr<SessionIdHook> hook) {
  // The configuration is copied here, as the same pointer is moved into the start input below.
  TlsClientConnection connection(config, protocol);
  // The context points into this local connection, so it is used only for the start and must not
  // be kept once the connection has been returned.
  HandshakeContext cx{connection.core().common(), &connection.data()};
  auto first = start_client_handshake(ClientStartInput{std::move(config), std::move(server_name),
                                                       std::move(extension_input), std::move(hook)},
                                      cx);
  if (!first) return std::unexpected(first.error());
  // The state is installed only after a successful start, so a caller never receives a connection
  // without one.
  connection.core().install_state(std::move(*first));
  return connection;
}

}  // namespace tarnix::tls
