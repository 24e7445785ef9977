// The I/O error's Display text and Debug form for codes from every source,
// its equality, and the kind it classifies each code as.

#include "base/io_error.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <string_view>
#include <system_error>

namespace tarnix::base {
namespace {

const IoError kRefused{std::error_code(ECONNREFUSED, std::system_category())};
// Asio's codes as sockets and Beast report them.
const boost::system::error_code kAsioEof = boost::asio::error::eof;
const boost::system::error_code kAsioRefused = boost::asio::error::connection_refused;

TEST(IoErrorTexts, DisplayAndDebug) {
  const struct {
    IoError error;
    std::string_view display;
    std::string_view debug;
  } cases[] = {
      {IoError::other("address read error"), "address read error",
       R"(Custom { kind: Other, error: "address read error" })"},
      {IoError::custom(IoKind::UnexpectedEof, "early eof"), "early eof",
       R"(Custom { kind: UnexpectedEof, error: "early eof" })"},
      {kRefused, "Connection refused",
       R"(Os { code: 111, kind: ConnectionRefused, message: "Connection refused" })"},
      {IoKind::TimedOut, "timed out", "Kind(TimedOut)"},
      {kAsioEof, "End of file",
       R"(Code { category: "asio.misc", value: 2, kind: Uncategorized, message: "End of file" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Errors compare by code and texts, wherever their texts are kept.
TEST(IoErrorTexts, Equality) {
  const IoError early = IoError::custom(IoKind::UnexpectedEof, "early eof");
  const IoError copy = early;
  EXPECT_EQ(copy, early);
  EXPECT_EQ(IoError::custom(IoKind::UnexpectedEof, "early eof"), early);
  EXPECT_NE(IoError::custom(IoKind::UnexpectedEof, "late eof"), early);
  EXPECT_NE(IoError::custom(IoKind::Other, "early eof"), early);
  EXPECT_NE(IoError(IoKind::UnexpectedEof), early);
  EXPECT_EQ(IoError(IoKind::UnexpectedEof), IoError(IoKind::UnexpectedEof));
  EXPECT_NE(IoError::boxed(IoKind::Other, "x", "A"), IoError::boxed(IoKind::Other, "x", "B"));
  EXPECT_NE(IoError::boxed(IoKind::Other, "x", "A"), IoError::other("x"));
}

TEST(IoErrorTexts, KindOfCodesFromEverySource) {
  const struct {
    IoError error;
    IoKind kind;
  } cases[] = {
      {kRefused, IoKind::ConnectionRefused},
      {kAsioRefused, IoKind::ConnectionRefused},
      {std::make_error_code(std::errc::timed_out), IoKind::TimedOut},
      {std::error_code(EAGAIN, std::system_category()), IoKind::WouldBlock},
      {std::error_code(ETXTBSY, std::system_category()), IoKind::Uncategorized},
      {kAsioEof, IoKind::Uncategorized},
      {IoError::other("x"), IoKind::Other},
      {IoKind::WriteZero, IoKind::WriteZero},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(c.error.kind(), c.kind);
  }
  // A kind of our own compares equal to the errno condition it stands for.
  EXPECT_EQ(make_error_code(IoKind::TimedOut), std::errc::timed_out);
  EXPECT_NE(make_error_code(IoKind::UnexpectedEof), std::errc::timed_out);
}

}  // namespace
}  // namespace tarnix::base
