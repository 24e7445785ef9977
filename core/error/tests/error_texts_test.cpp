// The Display text and Debug form of every variant of every error enumeration,
// one table each. Rows beyond one per variant pin the edges: trailing and
// doubled blanks, empty texts, bytes at both ends of the hex and decimal forms.

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error/address_error.hpp"
#include "core/error/config_error.hpp"
#include "core/error/core_error.hpp"
#include "core/error/inbound_error.hpp"
#include "core/error/outbound_error.hpp"
#include "core/error/socks4_error.hpp"
#include "core/error/socks_error.hpp"
#include "core/error/udp_packet_error.hpp"

namespace tarnix::core {
namespace {

using base::JoinError;
using base::JsonError;

// One table row: an error and the two texts it has to render to. As an aggregate it lets a row
// start with any value that converts implicitly to E, so a row such as {kRefused, ...} checks that
// conversion along with the texts.
template <class E>
struct Case {
  E error;
  // Views onto the string literals in the rows, which live for the whole program.
  std::string_view display;
  std::string_view debug;
};

// Compares both forms of each row exactly, blanks included. E can't be deduced from a braced list,
// so callers have to name it. EXPECT_EQ carries on after a mismatch, so one run reports all the
// rows that differ.
template <class E>
void expect_texts(const std::vector<Case<E>>& cases) {
  for (const auto& c : cases) {
    // The rows share the two checks below, so a failure needs the expected Debug form to tell
    // which row it came from. The trace ends with the iteration.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// A system error code, as a failed connect gives. The InboundError table expects number 111 and
// the system's message for it, so that row holds for Linux.
const base::IoError kRefused{std::error_code(ECONNREFUSED, std::system_category())};
// Asio's codes as sockets and Beast report them.
const boost::system::error_code kAsioEof = boost::asio::error::eof;
// The same failure as kRefused, but as a Boost code: the reply test uses both to show that either
// is recognised as a refused connection.
const boost::system::error_code kAsioRefused = boost::asio::error::connection_refused;

// Our own errors boxed into an I/O error keep their text and Debug form.
TEST(ErrorTexts, BoxedIntoIoError) {
  // The boxed Debug form stands after "error:" without quotes, as in SpecParseError("bad json"),
  // whereas a plain message there is quoted, as in "early eof". The second row shows the command
  // byte as 0x2 in Display and 2 in Debug.
  expect_texts<base::IoError>({
      {OutboundError::spec_parse_error("bad json").to_io_error(),
       "parse outbound setting err:bad json",
       R"(Custom { kind: Other, error: SpecParseError("bad json") })"},
      {SocksError::unsupported_command(2).to_io_error(), "unsupported command 0x2",
       "Custom { kind: Other, error: UnsupportedCommand(2) }"},
  });
}

TEST(ErrorTexts, AddressError) {
  // The type byte is decimal in both forms. 255 is there because a byte treated as signed or as a
  // character would show at that end and not at 5. The io row adds no words of its own in Display
  // but wraps the inner Debug form in Io(...).
  expect_texts<AddressError>({
      {AddressError::domain_invalid_encoding(), "address domain name must be UTF-8 encoding",
       "AddressDomainInvalidEncoding"},
      {AddressError::type_not_supported(5), "address type not support ,type:5",
       "AddressTypeNotSupported(5)"},
      {AddressError::type_not_supported(255), "address type not support ,type:255",
       "AddressTypeNotSupported(255)"},
      {AddressError::parse_err(":99999"), "address parse from :99999",
       R"(AddressParseErr(":99999"))"},
      {AddressError::read_from_buf(), "address parse from buffer occur error",
       "AddressReadFromBuf"},
      {AddressError::look_up(), "address domain lookup failed", "LookUp"},
      {AddressError::io(base::IoError::other("early eof")), "early eof",
       R"(Io(Custom { kind: Other, error: "early eof" }))"},
  });
}

TEST(ErrorTexts, Socks5Reply) {
  using R = Socks5Reply::Kind;
  // Named replies are given as a Kind, the others through from_byte, since the byte is part of
  // what they show. 9 is the first code past the named 0 to 8, and 255 the last a byte can hold.
  expect_texts<Socks5Reply>({
      {R::Succeeded, "Succeeded", "Succeeded"},
      {R::GeneralFailure, "General failure", "GeneralFailure"},
      {R::ConnectionNotAllowed, "Connection not allowed", "ConnectionNotAllowed"},
      {R::NetworkUnreachable, "Network unreachable", "NetworkUnreachable"},
      {R::HostUnreachable, "Host unreachable", "HostUnreachable"},
      {R::ConnectionRefused, "Connection refused", "ConnectionRefused"},
      {R::TtlExpired, "TTL expired", "TtlExpired"},
      {R::CommandNotSupported, "Command not supported", "CommandNotSupported"},
      {R::AddressTypeNotSupported, "Address type not supported", "AddressTypeNotSupported"},
      {Socks5Reply::from_byte(9), "Other reply (9)", "OtherReply(9)"},
      {Socks5Reply::from_byte(255), "Other reply (255)", "OtherReply(255)"},
  });
}

// Sends all 256 codes through from_byte and back through to_byte for both protocols. A code
// without a name has to come back unchanged as well, so the reply must keep the byte: 200 becomes
// OtherReply in SOCKS5 and Other in SOCKS4 and is still 200 afterwards.
TEST(ErrorTexts, SocksReplyCodesSurviveTheWire) {
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
  // end.
  for (int b = 0; b <= 255; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    const Socks5Reply five = Socks5Reply::from_byte(byte);
    EXPECT_EQ(five.to_byte(), byte);
    // Codes 0 to 8 are the named ones. The int is streamed, not the byte, which would print as a
    // character.
    EXPECT_EQ(five.kind() == Socks5Reply::Kind::OtherReply, b > 8) << b;
    const Socks4Reply four = Socks4Reply::from_byte(byte);
    EXPECT_EQ(four.to_byte(), byte);
    // Only 0x5a to 0x5d have names in SOCKS4, so 0x59 and 0x5e both have to land in Other.
    EXPECT_EQ(four.kind() == Socks4Reply::Kind::Other, b < 0x5a || b > 0x5d) << b;
  }
  // The round trip would also pass with two names exchanged. These checks tie one name in each
  // protocol to its code.
  EXPECT_EQ(Socks5Reply(Socks5Reply::Kind::ConnectionRefused).to_byte(), 0x05);
  EXPECT_EQ(Socks4Reply(Socks4Reply::Kind::RequestRejectedOrFailed).to_byte(), 0x5b);
}

TEST(ErrorTexts, SocksError) {
  // Bytes show as unpadded hex in Display and as decimal in Debug: 255 gives 0xff and 255, and 0
  // gives 0x0 and 0. The two reply rows cover a named and an unnamed code: 0x2a reads "Other reply
  // (42)" and nests as Reply(OtherReply(42)).
  expect_texts<SocksError>({
      {SocksError::io_error(base::IoError::custom(base::IoKind::UnexpectedEof, "early eof")),
       "early eof", R"(IoError(Custom { kind: UnexpectedEof, error: "early eof" }))"},
      {SocksError::address_err(AddressError::type_not_supported(7)),
       "address type not support ,type:7", "AddressErr(AddressTypeNotSupported(7))"},
      {SocksError::unsupported_socks_version(4), "unsupported socks version 0x4",
       "UnsupportedSocksVersion(4)"},
      {SocksError::unsupported_command(255), "unsupported command 0xff", "UnsupportedCommand(255)"},
      {SocksError::unsupported_passwd_auth_version(0),
       "unsupported username/password authentication version 0x0",
       "UnsupportedPasswdAuthVersion(0)"},
      {SocksError::passwd_auth_invalid_request(),
       "username/password authentication invalid request", "PasswdAuthInvalidRequest"},
      {SocksError::no_acceptable_auth_method(0xff),
       "socks5 server did not accept any offered auth method (chose 0xff)",
       "NoAcceptableAuthMethod(255)"},
      {SocksError::passwd_auth_failed(1),
       "socks5 username/password authentication rejected (status 0x1)", "PasswdAuthFailed(1)"},
      {SocksError::reply(Socks5Reply::from_byte(4)), "Host unreachable", "Reply(HostUnreachable)"},
      {SocksError::reply(Socks5Reply::from_byte(0x2a)), "Other reply (42)",
       "Reply(OtherReply(42))"},
  });
}

// Checks which reply a client would be given for an error. Three rows reach ConnectionRefused by
// different ways: a system code, an Asio code and a custom error of that kind. The row whose
// message merely says "connection refused" has kind Other and has to give GeneralFailure, so the
// wording must not count.
TEST(ErrorTexts, Socks5ErrorReply) {
  using R = Socks5Reply::Kind;
  // Case doesn't fit here, as the result is a reply and not a pair of texts.
  const struct {
    SocksError error;
    // A bare Kind converts to a reply; the unnamed 0x99 is built from its byte.
    Socks5Reply reply;
  } cases[] = {
      {SocksError::io_error(kRefused), R::ConnectionRefused},
      {SocksError::io_error(kAsioRefused), R::ConnectionRefused},
      {SocksError::io_error(base::IoError::custom(base::IoKind::ConnectionRefused, "refused")),
       R::ConnectionRefused},
      {SocksError::io_error(base::IoKind::TimedOut), R::GeneralFailure},
      {SocksError::io_error(base::IoError::other("connection refused")), R::GeneralFailure},
      {SocksError::unsupported_command(2), R::CommandNotSupported},
      {SocksError::reply(R::HostUnreachable), R::HostUnreachable},
      {SocksError::reply(Socks5Reply::from_byte(0x99)), Socks5Reply::from_byte(0x99)},
      {SocksError::address_err(AddressError::read_from_buf()), R::GeneralFailure},
      {SocksError::unsupported_socks_version(4), R::GeneralFailure},
      {SocksError::passwd_auth_invalid_request(), R::GeneralFailure},
  };
  for (const auto& c : cases) {
    // These rows hold no expected text to name them by, so the error's own Debug form does it.
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(socks5_error_reply(c.error), c.reply);
  }
}

TEST(ErrorTexts, Socks4Reply) {
  using R = Socks4Reply::Kind;
  // 0 and 0x5e lie outside the named codes on either side. Other shows them in decimal, 0x5e as
  // 94, unlike the version and command bytes of Socks4Error, which Display shows in hex.
  expect_texts<Socks4Reply>({
      {R::RequestGranted, "request granted", "RequestGranted"},
      {R::RequestRejectedOrFailed, "request rejected or failed", "RequestRejectedOrFailed"},
      {R::RequestRejectedCannotConnect,
       "request rejected because SOCKS server cannot connect to identd on the client",
       "RequestRejectedCannotConnect"},
      {R::RequestRejectedDifferentUserId,
       "request rejected because the client program and identd report different user-ids",
       "RequestRejectedDifferentUserId"},
      {Socks4Reply::from_byte(0), "other result code 0", "Other(0)"},
      {Socks4Reply::from_byte(0x5e), "other result code 94", "Other(94)"},
  });
}

TEST(ErrorTexts, Socks4Error) {
  // Versions 6 and 255 cover one and two hex digits. The last row goes through two tables: byte
  // 0x5b picks a reply, whose text passes the plain {} of Result unchanged, while Debug puts the
  // reply's name inside Result(...).
  expect_texts<Socks4Error>({
      {Socks4Error::io_error(base::IoError::other("address read error")), "address read error",
       R"(IoError(Custom { kind: Other, error: "address read error" }))"},
      {Socks4Error::address_host_invalid_encoding(), "host must be UTF-8 encoding",
       "AddressHostInvalidEncoding"},
      {Socks4Error::unsupported_socks_version(6), "unsupported socks version 0x6",
       "UnsupportedSocksVersion(6)"},
      {Socks4Error::unsupported_socks_version(255), "unsupported socks version 0xff",
       "UnsupportedSocksVersion(255)"},
      {Socks4Error::unsupported_command(3), "unsupported command 0x3", "UnsupportedCommand(3)"},
      {Socks4Error::result(Socks4Reply::from_byte(0x5b)), "request rejected or failed",
       "Result(RequestRejectedOrFailed)"},
  });
}

TEST(ErrorTexts, UdpPacketError) {
  // Each pair holds two different numbers, so exchanged counts would show: 32 needed and 7
  // present, 16 needed and 0 present. The zero also covers a packet with nothing left for the tag.
  // bad_address puts its prefix before the inner text, where many wrapping kinds of the other
  // enumerations add nothing.
  expect_texts<UdpPacketError>({
      {UdpPacketError::short_for_salt(32, 7),
       "packet too short for salt, at least 32 bytes, but only 7 bytes", "ShortForSalt(32, 7)"},
      {UdpPacketError::short_for_tag(16, 0),
       "packet too short for tag, at least 16 bytes, but only 0 bytes", "ShortForTag(16, 0)"},
      {UdpPacketError::bad_address(AddressError::read_from_buf()),
       "invalid address in packet, address parse from buffer occur error",
       "BadAddress(AddressReadFromBuf)"},
      {UdpPacketError::decrypt_failed(), "decrypt payload failed", "DecryptFailed"},
  });
}

TEST(ErrorTexts, ConfigError) {
  expect_texts<ConfigError>({
      {ConfigError::join_err(JoinError::cancelled()), "task was cancelled", "JoinErr(Cancelled)"},
      {ConfigError::json_format(JsonError{"expected value", 3, 7}),
       "expected value at line 3 column 7",
       R"(ConfigJsonFormat(Error("expected value", line: 3, column: 7)))"},
      // Without a known line the message stands alone.
      {JsonError{"EOF while parsing a value", 0, 0}, "EOF while parsing a value",
       R"(ConfigJsonFormat(Error("EOF while parsing a value", line: 0, column: 0)))"},
      {ConfigError::no_config_file("/etc/tarnix/config.json"),
       "not found config file for `/etc/tarnix/config.json`",
       R"(NoConfigFile("/etc/tarnix/config.json"))"},
      {ConfigError::param_error("port"), "json param error:`port`", R"(ParamError("port"))"},
      {ConfigError::not_support("redir"), "`redir`", R"(NotSupport("redir"))"},
      {ConfigError::not_support(""), "``", R"(NotSupport(""))"},
      {ConfigError::todo("ipv6"), "`ipv6`", R"(Todo("ipv6"))"},
      {ConfigError::todo(""), "``", R"(Todo(""))"},
  });
}

TEST(ErrorTexts, OutboundError) {
  // One row for each of the eleven kinds. NoFocus alone has no payload: its Display text ends in a
  // blank with nothing after it, and its Debug form has no brackets. The long xmux message is
  // split into adjacent literals, which the compiler joins, so the blanks at the joins count.
  expect_texts<OutboundError>({
      {OutboundError::spec_parse_error("x"), "parse outbound setting err:x",
       R"(SpecParseError("x"))"},
      {OutboundError::parse_method_err("rc4"), "parse cipher kind err:rc4",
       R"(ParseMethodErr("rc4"))"},
      {OutboundError::trans_config("xmux: max_concurrency and max_connections are mutually "
                                   "exclusive"),
       "parse config from outbound config err:xmux: max_concurrency and max_connections are "
       "mutually exclusive",
       R"(TransConfig("xmux: max_concurrency and max_connections are mutually exclusive"))"},
      {OutboundError::found_focus_by_tag("s_3"), "can't found focus outbound by tag:s_3",
       R"(FoundFocusByTag("s_3"))"},
      {OutboundError::no_focus(), "can't found focus outbound ", "NoFocus"},
      {OutboundError::set_outbound_list("empty"), "set out bound list:empty",
       R"(SetOutboundList("empty"))"},
      {OutboundError::not_support_protocal("wireguard"), "not support protocal:wireguard",
       R"(NotSupportProtocal("wireguard"))"},
      {OutboundError::shadow_tls_err("bad hmac"), "shadow tls  protocal innner err:bad hmac",
       R"(ShadowTlsErr("bad hmac"))"},
      {OutboundError::any_tls_err("padding"), "anytls  protocal innner err:padding",
       R"(AnyTlsErr("padding"))"},
      {OutboundError::vless_err("uuid"), "vless protocol inner err:uuid", R"(VlessErr("uuid"))"},
      {OutboundError::tls_err("alert"), "tls inner err:alert", R"(TlsErr("alert"))"},
  });
}

TEST(ErrorTexts, InboundError) {
  // SocksError, Socks4Error, IoError and JoinError are passed as they are, so their rows also pin
  // which kind each type converts to. The HTTP row needs its factory. End of file belongs to
  // Asio's own category, not the system's, so its Debug form gives category and value instead of
  // an Os code.
  expect_texts<InboundError>({
      {InboundError::tun_err("open"), "tun inbound err:open", R"(TunErr("open"))"},
      {InboundError::trans_config("port"), "parse config from inboundbound config err:port",
       R"(TransConfig("port"))"},
      {InboundError::not_support_protocol("redir"), "not support inboundbound protocol :redir",
       R"(NotSupportProtocol("redir"))"},
      {InboundError::no_focus_out_bound(), "no focus outbound", "NoFocusOutBound"},
      {InboundError::auth_deny("bob"), "inbound auth check failed :bob", R"(AuthDeny("bob"))"},
      {SocksError::unsupported_socks_version(6), "unsupported socks version 0x6",
       "SocksErr(UnsupportedSocksVersion(6))"},
      {Socks4Error::address_host_invalid_encoding(), "host must be UTF-8 encoding",
       "Socks4Err(AddressHostInvalidEncoding)"},
      {kRefused, "Connection refused",
       R"(Io(Os { code: 111, kind: ConnectionRefused, message: "Connection refused" }))"},
      {JoinError::panicked("boom"), "task panicked: boom", R"(JoinErr(Panic("boom")))"},
      {InboundError::http_err(kAsioEof), "End of file",
       R"(HttpErr(Code { category: "asio.misc", value: 2, kind: Uncategorized, message: "End of file" }))"},
      {InboundError::local_dns_err("local dns config ,not support strategy"),
       "local dns err:local dns config ,not support strategy",
       R"(LocalDnsErr("local dns config ,not support strategy"))"},
  });
}

// Covers nesting as well as the plain kinds. In the TTL row a reply sits in a SocksError, that in
// an InboundError and that in a CoreError: Display is still the bare "TTL expired", while Debug
// gains one pair of brackets for each layer. An IoError converts to BuildRuntime here, though
// InboundError makes it Io.
TEST(ErrorTexts, CoreError) {
  using K = CoreErrorKind;
  // with_text and bare abort on a kind that isn't theirs, so a row using the wrong one would end
  // the test program instead of failing one check. The ApiError row holds a quote, a backslash and
  // a newline: Display passes them through raw, Debug escapes them.
  expect_texts<CoreError>({
      {JoinError::cancelled(), "task was cancelled", "JoinErr(Cancelled)"},
      // A wrapping variant adds nothing to the inner text.
      {ConfigError::no_config_file("x"), "not found config file for `x`",
       R"(Config(NoConfigFile("x")))"},
      {CoreError::with_text(K::LoadAclRule, "load main rule failed!"),
       "load acl rule file failed:load main rule failed!",
       R"(LoadAclRule("load main rule failed!"))"},
      {CoreError::with_text(K::LogSetUp, "busy"), "log setup failed:busy", R"(LogSetUp("busy"))"},
      {CoreError::with_text(K::DnsResolve, "example.com"), "dns resolve domian example.com failed",
       R"(DnsResolve("example.com"))"},
      {OutboundError::no_focus(), "can't found focus outbound ", "OutBoundError(NoFocus)"},
      {InboundError(SocksError::reply(Socks5Reply::Kind::TtlExpired)), "TTL expired",
       "InboundError(SocksErr(Reply(TtlExpired)))"},
      {CoreError::bare(K::PingError), "ping relay not found tag ", "PingError"},
      {CoreError::with_text(K::ApiError, "a\"b\\c\n"), "api server error:a\"b\\c\n",
       R"(ApiError("a\"b\\c\n"))"},
      {CoreError::setup("runtime lock err"), "setup env failed:runtime lock err",
       R"(SetUpErr("runtime lock err"))"},
      {base::IoError::other("no threads"), "no threads",
       R"(BuildRuntime(Custom { kind: Other, error: "no threads" }))"},
      {CoreError::with_text(K::NoSupport, "setup"), "not support feature for setup",
       R"(NoSupport("setup"))"},
      {CoreError::with_text(K::Todo, "ipv6"), "TODO  for ipv6", R"(Todo("ipv6"))"},
      // The query's text shows in the Debug form only.
      {CoreError::with_text(K::DnsQuery, "timeout"), "dns query failed", R"(DnsQuery("timeout"))"},
      {CoreError::bare(K::Ignore), "ignore", "Ignore"},
      {CoreError::bare(K::Unknow), "unknow", "Unknow"},
  });
}

}  // namespace
}  // namespace tarnix::core
