/*
 * Reads the outbound settings into a stream layer and an optional datagram endpoint. Field tables
 * describe each layer, and variant tables tie a tag such as "socks5" to the table of its layer.
 * Two shapes do not fit this scheme and have codecs of their own: the untagged Shadowsocks
 * transport, which is found by trial, and the endpoint, whose address shares one object with its
 * outermost layer. Both first gather JSON into held values, because the right table is not known
 * until more of the object has been seen.
 */
#include "core/config/outbound_spec.hpp"

namespace tarnix::core::config {

namespace json = base::json;
using json::defaulted;
using json::optional;
using json::required;

namespace {

using Strings = std::vector<std::string>;

// A default has to be a function that makes the member's own type, so the constant view is copied
// into a string here.
std::string default_client_agent() {
  return std::string(kDefaultAnytlsClientAgent);
}

// "inner" is itself a relay configuration, so either transport can sit on any of the relay forms.
constexpr json::Field<ObfsTransport> kObfsFields[] = {
    required<&ObfsTransport::host>("host"),
    required<&ObfsTransport::url>("url"),
    required<&ObfsTransport::inner>("inner"),
};
constexpr json::Field<ShadowTlsTransport> kShadowTlsFields[] = {
    required<&ShadowTlsTransport::password>("password"),
    required<&ShadowTlsTransport::sni>("sni"),
    defaulted<&ShadowTlsTransport::alpn, &json::value_init<Strings>>("alpn"),
    optional<&ShadowTlsTransport::mode>("mode"),
    required<&ShadowTlsTransport::inner>("inner"),
};
constexpr json::Record<ObfsTransport> kObfs{"struct variant ShadowsocksTransport::Obfs",
                                            kObfsFields};
constexpr json::Record<ShadowTlsTransport> kShadowTls{
    "struct variant ShadowsocksTransport::ShadowTls", kShadowTlsFields};

// Tried as a relay configuration, then as each transport (objects only); the
// first that reads wins and the failures of the others are not reported.
struct TransportCodec {
  // The held value is only read, not moved from, so each trial sees the complete entries even
  // after an earlier one has failed.
  static json::Result<ShadowsocksTransport> from_value(const json::Value& v) {
    if (auto relay = json::ValueReader<RelayConfig>::from_value(v))
      return ShadowsocksTransport(std::move(*relay));
    if (v.kind == json::Value::Kind::object) {
      if (auto obfs = json::record_from_entries(v.keys, v.items, kObfs))
        return ShadowsocksTransport(std::move(*obfs));
      if (auto stls = json::record_from_entries(v.keys, v.items, kShadowTls))
        return ShadowsocksTransport(std::move(*stls));
    }
    // With no tag there is no telling which form was meant, so one general error stands for all
    // trials. A misspelt key deep inside a relay therefore shows up only as this message.
    return std::unexpected(json::Reader::unplaced(
        "data did not match any variant of untagged enum ShadowsocksTransport"));
  }
  // A reader moves forward through the text, while the trials need the same input up to three
  // times; the value is therefore read whole first. A syntax error is returned from here, before
  // any trial starts.
  static json::Result<ShadowsocksTransport> read(json::Reader& r) {
    auto v = json::read_value(r);
    if (!v) return std::unexpected(v.error());
    return from_value(*v);
  }
};

// "relay" names TransportCodec explicitly because its type is a plain variant without a tag table.
// The other stream layers hold a RelayConfig, which has one.
constexpr json::Field<ShadowsocksStream> kShadowsocksFields[] = {
    required<&ShadowsocksStream::method>("method"),
    required<&ShadowsocksStream::password>("password"),
    defaulted<&ShadowsocksStream::identity_keys, &json::value_init<Strings>>("identity_keys"),
    required<&ShadowsocksStream::relay, TransportCodec>("relay"),
};
constexpr json::Field<AnytlsStream> kAnytlsFields[] = {
    required<&AnytlsStream::password>("password"),
    defaulted<&AnytlsStream::client_agent, &default_client_agent>("client_agent"),
    required<&AnytlsStream::relay>("relay"),
};
// A missing "auth" gives an empty optional, which means no authentication. Once present, it needs
// both the user name and the password.
constexpr json::Field<Socks5Stream> kSocks5Fields[] = {
    defaulted<&Socks5Stream::auth, &json::value_init<std::optional<Socks5AuthSpec>>>("auth"),
    required<&Socks5Stream::relay>("relay"),
};
constexpr json::Field<VlessStream> kVlessFields[] = {
    required<&VlessStream::uuid>("uuid"),
    required<&VlessStream::relay>("relay"),
};
constexpr json::Field<Socks5AuthSpec> kAuthFields[] = {
    required<&Socks5AuthSpec::user_name>("user_name"),
    required<&Socks5AuthSpec::password>("password"),
};

constexpr json::Record<ShadowsocksStream> kStreamShadowsocks{
    "struct variant StreamLayer::Shadowsocks", kShadowsocksFields};
constexpr json::Record<AnytlsStream> kStreamAnytls{"struct variant StreamLayer::Anytls",
                                                   kAnytlsFields};
constexpr json::Record<Socks5Stream> kStreamSocks5{"struct variant StreamLayer::Socks5",
                                                   kSocks5Fields};
constexpr json::Record<VlessStream> kStreamVless{"struct variant StreamLayer::Vless", kVlessFields};
constexpr json::Record<Socks5AuthSpec> kAuth{"struct Socks5AuthSpec", kAuthFields};

constexpr json::Variant<StreamLayer> kStreamVariants[] = {
    json::variant<StreamLayer, ShadowsocksStream, ShadowsocksStream, kStreamShadowsocks>(
        "shadowsocks"),
    json::variant<StreamLayer, AnytlsStream, AnytlsStream, kStreamAnytls>("anytls"),
    json::variant<StreamLayer, Socks5Stream, Socks5Stream, kStreamSocks5>("socks5"),
    json::variant<StreamLayer, VlessStream, VlessStream, kStreamVless>("vless"),
};

using OptU16 = json::OptionalOf<json::ValueReader<std::uint16_t>>;

// A missing "mtu" stays an empty optional, so it can be told apart from a given 0.
constexpr json::Field<UdpXorAes> kUdpFields[] = {
    defaulted<&UdpXorAes::mtu, &json::value_init<std::optional<std::uint16_t>>, OptU16>("mtu"),
};
// "inner" is again a DatagramLayer, so reading recurses through the same variant table. A udp
// layer has no "inner" and ends the nest: socks5 over shadowsocks over udp takes three levels.
constexpr json::Field<DatagramSocks5> kDgSocks5Fields[] = {
    required<&DatagramSocks5::inner>("inner"),
};
constexpr json::Field<DatagramShadowsocks> kDgShadowsocksFields[] = {
    required<&DatagramShadowsocks::method>("method"),
    required<&DatagramShadowsocks::password>("password"),
    defaulted<&DatagramShadowsocks::identity_keys, &json::value_init<Strings>>("identity_keys"),
    required<&DatagramShadowsocks::inner>("inner"),
};
constexpr json::Record<UdpXorAes> kDgUdp{"struct variant DatagramLayer::UdpXorAes", kUdpFields};
constexpr json::Record<DatagramSocks5> kDgSocks5{"struct variant DatagramLayer::Socks5",
                                                 kDgSocks5Fields};
constexpr json::Record<DatagramShadowsocks> kDgShadowsocks{
    "struct variant DatagramLayer::Shadowsocks", kDgShadowsocksFields};

// The boxed layers name two types: the variant's alternative, which is the Box, and the record
// that the table fills. The Box is needed because these layers contain a DatagramLayer themselves,
// and a type cannot hold itself by value.
constexpr json::Variant<DatagramLayer> kDatagramVariants[] = {
    json::variant<DatagramLayer, UdpXorAes, UdpXorAes, kDgUdp>("udp"),
    json::variant<DatagramLayer, base::Box<DatagramSocks5>, DatagramSocks5, kDgSocks5>("socks5"),
    json::variant<DatagramLayer, base::Box<DatagramShadowsocks>, DatagramShadowsocks,
                  kDgShadowsocks>("shadowsocks"),
};

// "addr" beside the keys of the outermost datagram layer, in one object.
struct EndpointCodec {
  // Splits the object in one pass: "addr" is parsed on the spot, and the other entries are
  // collected for the layer. With the keys "mtu", "addr" and then the tag, rest ends up holding
  // "mtu" and the tag, in that order.
  static json::Result<DatagramEndpoint> read(json::Reader& r) {
    // Looks at the first character before entering the object, so that an empty text and a value
    // of another type get different errors.
    auto c = r.peek_ws();
    if (!c) return std::unexpected(r.error_peek("EOF while parsing a value"));
    if (*c != '{') return std::unexpected(r.invalid_type("struct DatagramEndpoint"));
    std::optional<Address> addr;
    json::Value rest = json::Value::object();
    auto done = r.container([&]() -> json::Result<void> {
      bool first = true;
      for (;;) {
        auto key = r.next_key(first);
        if (!key) return std::unexpected(key.error());
        // An empty key, as opposed to a failed one, marks the end of the object.
        if (!*key) break;
        // Tested before the value is read, so a second "addr" is refused whatever its value is.
        if (**key == "addr" && addr)
          return std::unexpected(json::Reader::unplaced("duplicate field `addr`"));
        if (auto e = r.object_colon(); !e) return e;
        if (**key == "addr") {
          auto a = AddressText::read(r);
          if (!a) return std::unexpected(a.error());
          addr = std::move(*a);
          continue;
        }
        auto item = json::read_value(r);
        if (!item) return std::unexpected(item.error());
        // Keys and items are parallel arrays, where entry i of one belongs to entry i of the
        // other, so both must grow together. Repeated keys other than "addr" are passed on as they
        // are.
        rest.keys.push_back(std::move(**key));
        rest.items.push_back(std::move(*item));
      }
      if (!addr) return std::unexpected(json::Reader::unplaced("missing field `addr`"));
      return {};
    });
    if (!done) return std::unexpected(done.error());
    // The layer is chosen only after the object has ended, because its tag may stand behind the
    // keys it governs. A missing "addr" is thus reported ahead of a bad layer.
    auto layer = json::tagged_from_entries(rest.keys, rest.items,
                                           json_tagged(std::type_identity<DatagramLayer>{}));
    if (!layer) return std::unexpected(layer.error());
    return DatagramEndpoint{std::move(*addr), std::move(*layer)};
  }
  // The same split for a held object, and it has to agree with read on duplicate and missing
  // "addr". The source is const, so the entries are copied rather than moved.
  static json::Result<DatagramEndpoint> from_value(const json::Value& v) {
    if (v.kind != json::Value::Kind::object)
      return std::unexpected(json::invalid_type(v, "struct DatagramEndpoint"));
    std::optional<Address> addr;
    json::Value rest = json::Value::object();
    for (std::size_t i = 0; i < v.keys.size(); ++i) {
      if (v.keys[i] != "addr") {
        rest.keys.push_back(v.keys[i]);
        rest.items.push_back(v.items[i]);
        continue;
      }
      if (addr) return std::unexpected(json::Reader::unplaced("duplicate field `addr`"));
      auto a = AddressText::from_value(v.items[i]);
      if (!a) return std::unexpected(a.error());
      addr = std::move(*a);
    }
    if (!addr) return std::unexpected(json::Reader::unplaced("missing field `addr`"));
    auto layer = json::tagged_from_entries(rest.keys, rest.items,
                                           json_tagged(std::type_identity<DatagramLayer>{}));
    if (!layer) return std::unexpected(layer.error());
    return DatagramEndpoint{std::move(*addr), std::move(*layer)};
  }
};
using OptionalEndpoint = json::OptionalOf<EndpointCodec>;

// The value for a missing "datagram" key: the outbound then has a stream layer only.
std::optional<DatagramEndpoint> no_endpoint() {
  return std::nullopt;
}

constexpr json::Field<OutboundSpec> kSpecFields[] = {
    required<&OutboundSpec::stream>("stream"),
    defaulted<&OutboundSpec::datagram, &no_endpoint, OptionalEndpoint>("datagram"),
};
// OutboundSpec has no json_record overload, so read_outbound_spec passes this table to the reader
// directly.
constexpr json::Record<OutboundSpec> kSpec{"struct OutboundSpec", kSpecFields};

}  // namespace

const json::TaggedEnum<StreamLayer>& json_tagged(std::type_identity<StreamLayer>) {
  static constexpr json::TaggedEnum<StreamLayer> e{"StreamLayer", kStreamVariants};
  return e;
}
const json::TaggedEnum<DatagramLayer>& json_tagged(std::type_identity<DatagramLayer>) {
  static constexpr json::TaggedEnum<DatagramLayer> e{"DatagramLayer", kDatagramVariants};
  return e;
}
const json::Record<Socks5AuthSpec>& json_record(std::type_identity<Socks5AuthSpec>) {
  return kAuth;
}

json::Result<OutboundSpec> read_outbound_spec(std::string_view text) {
  json::Reader r(text);
  auto spec = json::read_record(r, kSpec);
  if (!spec) return spec;
  // Reading the record stops at its closing brace. Without this check, text such as a second
  // object after the first would be accepted unnoticed.
  if (auto e = r.end_document(); !e) return std::unexpected(e.error());
  return spec;
}

// Reads one value and leaves the rest of the text to the caller, so there is no check for the end
// of the document, unlike in read_outbound_spec. The same holds for read_datagram_endpoint.
json::Result<StreamLayer> read_stream_layer(json::Reader& r) {
  return json::ValueReader<StreamLayer>::read(r);
}
json::Result<std::optional<DatagramEndpoint>> read_datagram_endpoint(json::Reader& r) {
  return OptionalEndpoint::read(r);
}
json::Result<ShadowsocksTransport> read_shadowsocks_transport(const json::Value& v) {
  return TransportCodec::from_value(v);
}
json::Result<DatagramLayer> read_datagram_layer(const json::Value& v) {
  return json::ValueReader<DatagramLayer>::from_value(v);
}

}  // namespace tarnix::core::config
