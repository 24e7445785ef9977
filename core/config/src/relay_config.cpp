/*
 * Turns the JSON form of a relay chain into typed values and finds the endpoint that such a chain
 * ends in. Field tables tie JSON keys to struct members, records pair a table with the name used
 * in error texts, and variants tie a tag such as "tls" to a record. The json_tagged and
 * json_record overloads hand these constants to the JSON library, and read_relay_config starts a
 * read from an already parsed value. Once a relay is read, relay_leaf_of follows the nested inner
 * members down to the leaf and leaf_address gives its address. Both return pointers or references
 * into the relay, so it has to outlive what they return.
 */
#include "core/config/relay_config.hpp"

#include "platform/service_settings.hpp"

namespace tarnix::core::config {

namespace json = base::json;
using json::defaulted;
using json::omittable;
using json::required;

// Reads a plain JSON string first and hands its text to parse_address, so a value that is not a
// string fails with the string reader's error and address syntax is judged only after that. The
// parser's error type differs from the JSON one, so only its display text is carried over.
json::Result<Address> AddressText::read(json::Reader& r) {
  auto text = json::ValueReader<std::string>::read(r);
  if (!text) return std::unexpected(text.error());
  auto address = parse_address(*text);
  if (!address) return std::unexpected(json::Reader::unplaced(address.error().display()));
  // *address is an lvalue, so without the move the parsed Address would be copied into the result.
  return std::move(*address);
}

// Takes the same two steps as read for a value that is already in memory. The two must accept the
// same addresses and word their errors alike, so change them together.
json::Result<Address> AddressText::from_value(const json::Value& v) {
  auto text = json::ValueReader<std::string>::from_value(v);
  if (!text) return std::unexpected(text.error());
  auto address = parse_address(*text);
  if (!address) return std::unexpected(json::Reader::unplaced(address.error().display()));
  return std::move(*address);
}

namespace {

// The position in this list is the enum's numeric value: cipher_mode_named casts the index
// straight to TarwanCipherMode, and from_value accepts the same index as a number. Reordering the
// names without the enum would silently select another mode, so new names belong at the matching
// position.
constexpr std::string_view kCipherModes[] = {"none", "xor", "aes"};

// Compares the name exactly, letter case included: "aes" matches at i = 2 and becomes the enum
// value 2, while "AES" runs off the end and gives the unknown-variant error, which is built from
// the same list.
json::Result<TarwanCipherMode> cipher_mode_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kCipherModes); ++i)
    if (kCipherModes[i] == name) return static_cast<TarwanCipherMode>(i);
  return std::unexpected(json::Reader::unplaced(json::detail::unknown_variant(name, kCipherModes)));
}

}  // namespace

// "xor", its position 1, or {"xor": null} / {"xor": {}}.
json::Result<TarwanCipherMode> TarwanCipherModeCodec::from_value(const json::Value& v) {
  if (v.kind == json::Value::Kind::string) return cipher_mode_named(v.string);
  // The bound is checked before the cast, so no number outside the list becomes an enum value: 2
  // passes as "aes", 3 goes on to the error below.
  if (v.kind == json::Value::Kind::unsigned_int && v.unsigned_int < std::size(kCipherModes))
    return static_cast<TarwanCipherMode>(v.unsigned_int);
  // Reached by an unsigned number past the list and by a signed_int of whatever value. With three
  // names the text ends in "0 <= i < 3", and it grows along with the list.
  if (v.kind == json::Value::Kind::unsigned_int || v.kind == json::Value::Kind::signed_int)
    return std::unexpected(
        json::Reader::unplaced(fmt::format("invalid value: {}, expected variant index 0 <= i < {}",
                                           json::describe(v), std::size(kCipherModes))));
  if (v.kind != json::Value::Kind::object)
    return std::unexpected(json::invalid_type(v, "string or map"));
  // Both {} and an object with two keys are refused here. The reads of keys[0] and items[0]
  // further down depend on this check.
  if (v.keys.size() != 1)
    return std::unexpected(
        json::Reader::unplaced("invalid value: map, expected map with a single key"));
  // The name is judged before its payload, so {"foo": 5} is reported as an unknown variant and not
  // as a bad unit.
  auto mode = cipher_mode_named(v.keys[0]);
  if (!mode) return mode;
  const auto& unit = v.items[0];
  // A cipher mode carries no data, so its payload must be null or an object without keys. {"xor":
  // {"a": 1}} and {"xor": []} both fail as not being a unit.
  const bool empty = unit.kind == json::Value::Kind::null ||
                     (unit.kind == json::Value::Kind::object && unit.keys.empty());
  if (!empty) return std::unexpected(json::invalid_type(unit, "unit"));
  return mode;
}

// The value may be a string, a number or an object, so it is read whole into a tree first and
// from_value then picks the form. That keeps the rules for the accepted forms in one place.
json::Result<TarwanCipherMode> TarwanCipherModeCodec::read(json::Reader& r) {
  auto v = json::read_value(r);
  if (!v) return std::unexpected(v.error());
  return from_value(*v);
}

// Serves as the fallback for "psk" in the tarmux and xhttp tables. The tables store the function
// and not its result, so the platform settings are asked when a default is needed, not when the
// constants are built.
std::string default_preshared_key() {
  return platform::service_preshared_key();
}

namespace {

using Strings = std::vector<std::string>;

// Applies when "encrypt" is absent. A relay that wants no cipher therefore has to say "none"
// explicitly.
TarwanCipherMode default_cipher_mode() {
  return TarwanCipherMode::xor_;
}
// Applies when a tarwan record has no "mtu". The udp record names no default for its own mtu, so
// the two keys behave differently when left out.
std::uint16_t default_tarwan_mtu() {
  return 1400;
}
using OptU16 = json::OptionalOf<json::ValueReader<std::uint16_t>>;

// Field tables, shared by the enums that hold the same record; each enum
// names the record its own way in error texts.
constexpr json::Field<TcpRecord> kTcpFields[] = {
    required<&TcpRecord::addr, AddressText>("addr"),
};
// OptU16 wraps a uint16_t reader, so 65535 is the largest mtu that fits.
constexpr json::Field<UdpRecord> kRelayUdpFields[] = {
    required<&UdpRecord::addr, AddressText>("addr"),
    omittable<&UdpRecord::mtu, OptU16>("mtu"),
};
// encrypt names TarwanCipherModeCodec because the enum can be written as a name, an index or a
// single-key object. The defaults are given as function addresses, which lets the whole table stay
// constexpr even though the salt is a std::string.
constexpr json::Field<TarwanLeaf> kTarwanFields[] = {
    required<&TarwanLeaf::addr, AddressText>("addr"),
    required<&TarwanLeaf::server, AddressText>("server"),
    required<&TarwanLeaf::username>("username"),
    required<&TarwanLeaf::password>("password"),
    defaulted<&TarwanLeaf::salt, &json::value_init<std::string>>("salt"),
    defaulted<&TarwanLeaf::encrypt, &default_cipher_mode, TarwanCipherModeCodec>("encrypt"),
    defaulted<&TarwanLeaf::mtu, &default_tarwan_mtu>("mtu"),
};
constexpr json::Field<TlsRecord> kTlsFields[] = {
    required<&TlsRecord::sni>("sni"),
    defaulted<&TlsRecord::alpn, &json::value_init<Strings>>("alpn"),
    defaulted<&TlsRecord::use_client_cert, &json::value_init<bool>>("use_client_cert"),
    required<&TlsRecord::inner>("inner"),
};
// Holds the same four keys as kTlsFields, but a table is bound to the members of one struct and so
// cannot be shared between TlsRecord and XhttpTls. A key meant for both has to be added to both
// tables.
constexpr json::Field<XhttpTls> kXhttpTlsFields[] = {
    required<&XhttpTls::sni>("sni"),
    defaulted<&XhttpTls::alpn, &json::value_init<Strings>>("alpn"),
    defaulted<&XhttpTls::use_client_cert, &json::value_init<bool>>("use_client_cert"),
    required<&XhttpTls::inner>("inner"),
};
// Three records use this table: reality at the top level, inside xhttp and inside tarmux. A change
// here alters what all three accept.
constexpr json::Field<RealityRecord> kRealityFields[] = {
    required<&RealityRecord::sni>("sni"),
    required<&RealityRecord::public_key>("public_key"),
    required<&RealityRecord::short_id>("short_id"),
    omittable<&RealityRecord::client_version>("client_version"),
    defaulted<&RealityRecord::alpn, &json::value_init<Strings>>("alpn"),
    defaulted<&RealityRecord::use_client_cert, &json::value_init<bool>>("use_client_cert"),
    required<&RealityRecord::inner>("inner"),
};
constexpr json::Field<ShadowTlsInner> kRelayShadowTlsFields[] = {
    required<&ShadowTlsInner::password>("password"),
    required<&ShadowTlsInner::sni>("sni"),
    defaulted<&ShadowTlsInner::alpn, &json::value_init<Strings>>("alpn"),
    omittable<&ShadowTlsInner::mode>("mode"),
    required<&ShadowTlsInner::inner>("inner"),
};
// No row is required, so an object that sets just one limit, or none, is not refused for a missing
// field.
constexpr json::Field<XmuxSpec> kXmuxFields[] = {
    omittable<&XmuxSpec::max_concurrency>("max_concurrency"),
    omittable<&XmuxSpec::max_connections>("max_connections"),
    omittable<&XmuxSpec::c_max_reuse_times>("c_max_reuse_times"),
    omittable<&XmuxSpec::h_max_request_times>("h_max_request_times"),
    omittable<&XmuxSpec::h_max_reusable_secs>("h_max_reusable_secs"),
    omittable<&XmuxSpec::h_keep_alive_period>("h_keep_alive_period"),
};
constexpr json::Field<HeaderSpec> kHeaderFields[] = {
    required<&HeaderSpec::name>("name"),
    required<&HeaderSpec::value>("value"),
};
// A download carries an addr and an inner of its own, next to those of the xhttp relay that holds
// it. relay_leaf_of does not look at it, so this address is not the one reported for the relay.
constexpr json::Field<XhttpDownloadSpec> kDownloadFields[] = {
    required<&XhttpDownloadSpec::addr, AddressText>("addr"),
    required<&XhttpDownloadSpec::host>("host"),
    defaulted<&XhttpDownloadSpec::headers, &json::value_init<std::vector<HeaderSpec>>>("headers"),
    omittable<&XhttpDownloadSpec::padding_min>("padding_min"),
    omittable<&XhttpDownloadSpec::padding_max>("padding_max"),
    omittable<&XhttpDownloadSpec::xmux>("xmux"),
    required<&XhttpDownloadSpec::inner>("inner"),
};
// Left out, "route" becomes an empty list and "psk" comes from default_preshared_key, while the
// omittable limits have no fallback value in this table.
constexpr json::Field<TarmuxRelay> kTarmuxFields[] = {
    required<&TarmuxRelay::inner>("inner"),
    defaulted<&TarmuxRelay::psk, &default_preshared_key>("psk"),
    defaulted<&TarmuxRelay::route, &json::value_init<Strings>>("route"),
    omittable<&TarmuxRelay::keepalive_interval_secs>("keepalive_interval_secs"),
    omittable<&TarmuxRelay::connection_write_timeout_secs>("connection_write_timeout_secs"),
    omittable<&TarmuxRelay::max_stream_window_size>("max_stream_window_size"),
    omittable<&TarmuxRelay::padding_min>("padding_min"),
    omittable<&TarmuxRelay::padding_max>("padding_max"),
    omittable<&TarmuxRelay::max_streams_per_connection>("max_streams_per_connection"),
    omittable<&TarmuxRelay::max_connection_age_secs>("max_connection_age_secs"),
};
constexpr json::Field<XhttpRelay> kXhttpFields[] = {
    required<&XhttpRelay::path>("path"),
    required<&XhttpRelay::host>("host"),
    omittable<&XhttpRelay::mode>("mode"),
    defaulted<&XhttpRelay::headers, &json::value_init<std::vector<HeaderSpec>>>("headers"),
    omittable<&XhttpRelay::padding_min>("padding_min"),
    omittable<&XhttpRelay::padding_max>("padding_max"),
    omittable<&XhttpRelay::sc_max_each_post_bytes>("sc_max_each_post_bytes"),
    omittable<&XhttpRelay::sc_min_posts_interval_ms>("sc_min_posts_interval_ms"),
    omittable<&XhttpRelay::no_grpc_header>("no_grpc_header"),
    defaulted<&XhttpRelay::psk, &default_preshared_key>("psk"),
    omittable<&XhttpRelay::xmux>("xmux"),
    omittable<&XhttpRelay::download>("download"),
    required<&XhttpRelay::inner>("inner"),
};

constexpr json::Record<TcpRecord> kRelayTcp{"struct variant RelayConfig::Tcp", kTcpFields};
// One record serves the tarwan tag in all four enums that offer it as well as the json_record
// overload below, so its error text names the struct and not an enum.
constexpr json::Record<TarwanLeaf> kTarwan{"struct TarwanLeaf", kTarwanFields};
constexpr json::Record<TlsRecord> kRelayTls{"struct variant RelayConfig::Tls", kTlsFields};
constexpr json::Record<RealityRecord> kRelayReality{"struct variant RelayConfig::Reality",
                                                    kRealityFields};
constexpr json::Record<TarmuxRelay> kRelayTarmux{"struct variant RelayConfig::Tarmux",
                                                 kTarmuxFields};
constexpr json::Record<XhttpRelay> kRelayXhttp{"struct variant RelayConfig::Xhttp", kXhttpFields};
constexpr json::Record<TcpRecord> kLeafTcp{"struct variant TcpLeaf::Tcp", kTcpFields};
constexpr json::Record<TcpRecord> kXhttpLeafTcp{"struct variant XhttpLeaf::Tcp", kTcpFields};
constexpr json::Record<UdpRecord> kXhttpLeafUdp{"struct variant XhttpLeaf::Udp", kRelayUdpFields};
constexpr json::Record<XhttpTls> kXhttpInnerTls{"struct variant XhttpInner::Tls", kXhttpTlsFields};
constexpr json::Record<RealityRecord> kXhttpInnerReality{"struct variant XhttpInner::Reality",
                                                         kRealityFields};
constexpr json::Record<TcpRecord> kTarmuxTcp{"struct variant TarmuxInner::Tcp", kTcpFields};
constexpr json::Record<TlsRecord> kTarmuxTls{"struct variant TarmuxInner::Tls", kTlsFields};
constexpr json::Record<RealityRecord> kTarmuxReality{"struct variant TarmuxInner::Reality",
                                                     kRealityFields};
constexpr json::Record<ShadowTlsInner> kTarmuxShadowTls{"struct variant TarmuxInner::ShadowTls",
                                                        kRelayShadowTlsFields};
constexpr json::Record<XmuxSpec> kXmux{"struct XmuxSpec", kXmuxFields};
constexpr json::Record<HeaderSpec> kHeader{"struct HeaderSpec", kHeaderFields};
constexpr json::Record<XhttpDownloadSpec> kDownload{"struct XhttpDownloadSpec", kDownloadFields};

// Rec is a reference used as a template argument, so it must name an object with static storage
// duration. The namespace-scope records above qualify; a plain local record would not compile.
template <class E, class R, const json::Record<R>& Rec>
constexpr json::Variant<E> variant(std::string_view tag) {
  return json::variant<E, R, R, Rec>(tag);
}

// These are the tags accepted at the top of a chain. A type added to RelayConfig also needs an
// overload in the Visit struct of relay_leaf_of, or std::visit there stops compiling.
constexpr json::Variant<RelayConfig> kRelayVariants[] = {
    variant<RelayConfig, TcpRecord, kRelayTcp>("tcp"),
    variant<RelayConfig, TarwanLeaf, kTarwan>("tarwan"),
    variant<RelayConfig, TlsRecord, kRelayTls>("tls"),
    variant<RelayConfig, RealityRecord, kRelayReality>("reality"),
    variant<RelayConfig, TarmuxRelay, kRelayTarmux>("tarmux"),
    variant<RelayConfig, XhttpRelay, kRelayXhttp>("xhttp"),
};
constexpr json::Variant<TcpLeaf> kTcpLeafVariants[] = {
    variant<TcpLeaf, TcpRecord, kLeafTcp>("tcp"),
    variant<TcpLeaf, TarwanLeaf, kTarwan>("tarwan"),
};
// This is the one table that offers "udp", so a udp endpoint can be written only beneath an xhttp
// relay's tls or reality layer.
constexpr json::Variant<XhttpLeaf> kXhttpLeafVariants[] = {
    variant<XhttpLeaf, TcpRecord, kXhttpLeafTcp>("tcp"),
    variant<XhttpLeaf, UdpRecord, kXhttpLeafUdp>("udp"),
    variant<XhttpLeaf, TarwanLeaf, kTarwan>("tarwan"),
};
// Neither entry is a leaf, so "tcp" or "tarwan" directly under xhttp is refused: a tls or reality
// layer has to come between.
constexpr json::Variant<XhttpInner> kXhttpInnerVariants[] = {
    variant<XhttpInner, XhttpTls, kXhttpInnerTls>("tls"),
    variant<XhttpInner, RealityRecord, kXhttpInnerReality>("reality"),
};
// "tcp" and "tarwan" end the chain right here, while the other three wrap one more inner level.
// The tarmux branch of relay_leaf_of depends on that split.
constexpr json::Variant<TarmuxInner> kTarmuxInnerVariants[] = {
    variant<TarmuxInner, TcpRecord, kTarmuxTcp>("tcp"),
    variant<TarmuxInner, TarwanLeaf, kTarwan>("tarwan"),
    variant<TarmuxInner, TlsRecord, kTarmuxTls>("tls"),
    variant<TarmuxInner, RealityRecord, kTarmuxReality>("reality"),
    variant<TarmuxInner, ShadowTlsInner, kTarmuxShadowTls>("shadow_tls"),
};

}  // namespace

// The unnamed parameter carries only a type, which lets the overload be chosen without a
// RelayConfig object. The enum description is a static constant, so the returned reference stays
// valid after the call.
const json::TaggedEnum<RelayConfig>& json_tagged(std::type_identity<RelayConfig>) {
  static constexpr json::TaggedEnum<RelayConfig> e{"RelayConfig", kRelayVariants};
  return e;
}
const json::TaggedEnum<TcpLeaf>& json_tagged(std::type_identity<TcpLeaf>) {
  static constexpr json::TaggedEnum<TcpLeaf> e{"TcpLeaf", kTcpLeafVariants};
  return e;
}
const json::TaggedEnum<XhttpLeaf>& json_tagged(std::type_identity<XhttpLeaf>) {
  static constexpr json::TaggedEnum<XhttpLeaf> e{"XhttpLeaf", kXhttpLeafVariants};
  return e;
}
const json::TaggedEnum<XhttpInner>& json_tagged(std::type_identity<XhttpInner>) {
  static constexpr json::TaggedEnum<XhttpInner> e{"XhttpInner", kXhttpInnerVariants};
  return e;
}
const json::TaggedEnum<TarmuxInner>& json_tagged(std::type_identity<TarmuxInner>) {
  static constexpr json::TaggedEnum<TarmuxInner> e{"TarmuxInner", kTarmuxInnerVariants};
  return e;
}
const json::Record<XmuxSpec>& json_record(std::type_identity<XmuxSpec>) {
  return kXmux;
}
const json::Record<HeaderSpec>& json_record(std::type_identity<HeaderSpec>) {
  return kHeader;
}
const json::Record<XhttpDownloadSpec>& json_record(std::type_identity<XhttpDownloadSpec>) {
  return kDownload;
}
// Returns the very record that the tarwan variants use, so a TarwanLeaf read without a tag follows
// the same keys and defaults.
const json::Record<TarwanLeaf>& json_record(std::type_identity<TarwanLeaf>) {
  return kTarwan;
}

json::Result<RelayConfig> read_relay_config(const json::Value& v) {
  return json::ValueReader<RelayConfig>::from_value(v);
}

// The result points into leaf, so passing a temporary would leave it dangling. A tcp leaf is
// reduced to its address, whereas a tarwan leaf is passed on whole because its credentials and
// cipher settings belong with it.
RelayLeaf relay_leaf_of(const TcpLeaf& leaf) {
  if (auto* tcp = std::get_if<TcpRecord>(&leaf)) return &tcp->addr;
  return &std::get<TarwanLeaf>(leaf);
}

// Both tcp and udp come back as a bare address. A caller that needs the transport or the udp mtu
// has to look at the XhttpLeaf itself.
RelayLeaf relay_leaf_of(const XhttpLeaf& leaf) {
  if (auto* tcp = std::get_if<TcpRecord>(&leaf)) return &tcp->addr;
  if (auto* udp = std::get_if<UdpRecord>(&leaf)) return &udp->addr;
  return &std::get<TarwanLeaf>(leaf);
}

// Peels the layers by overload. For xhttp over tls over tcp, the XhttpRelay overload visits its
// XhttpTls, whose inner goes to relay_leaf_of and comes back as the address of the tcp record.
RelayLeaf relay_leaf_of(const RelayConfig& relay) {
  struct Visit {
    RelayLeaf operator()(const TcpRecord& r) const { return &r.addr; }
    RelayLeaf operator()(const TarwanLeaf& r) const { return &r; }
    RelayLeaf operator()(const TlsRecord& r) const { return relay_leaf_of(r.inner); }
    RelayLeaf operator()(const RealityRecord& r) const { return relay_leaf_of(r.inner); }
    RelayLeaf operator()(const TarmuxRelay& r) const {
      // std::visit requires one return type for all alternatives, but the branches yield pointers
      // to different types. The explicit RelayLeaf return type makes them agree.
      return std::visit(
          [](const auto& inner) -> RelayLeaf {
            using T = std::decay_t<decltype(inner)>;
            // The branch has to be chosen at compile time: the last one uses inner.inner, which
            // must not be instantiated for the two records that are leaves themselves.
            if constexpr (std::is_same_v<T, TcpRecord>)
              return &inner.addr;
            else if constexpr (std::is_same_v<T, TarwanLeaf>)
              return &inner;
            else
              return relay_leaf_of(inner.inner);
          },
          r.inner);
    }
    // Both XhttpInner alternatives have an inner, so one generic lambda covers them without a type
    // test.
    RelayLeaf operator()(const XhttpRelay& r) const {
      return std::visit([](const auto& inner) { return relay_leaf_of(inner.inner); }, r.inner);
    }
  };
  return std::visit(Visit{}, relay);
}

// Taking leaf by value does no harm to the returned reference, because it refers to the Address
// the pointer leads to and not to the parameter. For a tarwan leaf the result is addr, not server.
// The pointer inside must not be null.
const Address& leaf_address(RelayLeaf leaf) {
  if (auto* address = std::get_if<const Address*>(&leaf)) return **address;
  return std::get<const TarwanLeaf*>(leaf)->addr;
}

}  // namespace tarnix::core::config
