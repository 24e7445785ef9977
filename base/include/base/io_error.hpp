// The platform's I/O error as every layer above the sockets passes it around
// (streams, the TLS client, the proxy core): an error code, which says what
// kind of failure it is, and for errors we make ourselves a text of its own
// ("early eof", "address read error").
//
// Display: the own text when there is one, else the code's message.
// Debug:
//   an own text          Custom { kind: UnexpectedEof, error: "early eof" }
//   a boxed own error    Custom { kind: Other, error: SpecParseError("x") }
//   an errno code        Os { code: 111, kind: ConnectionRefused, message: "Connection refused" }
//   a bare IoKind code   Kind(TimedOut)
//   any other category   Code { category: "asio.misc", value: 2, kind: Uncategorized,
//                               message: "End of file" }
#pragma once

#include <boost/system/error_code.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnix::base {

// What went wrong, independent of where the code came from. The values are
// also the codes of io_category(); codes of other categories are classified by
// the errno condition they are equivalent to. 0 is left out: it means success.
enum class IoKind : int {
  NotFound = 1,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
  Uncategorized,
};

// The category of IoKind codes. A kind that has an errno counterpart compares
// equal to it (make_error_code(IoKind::TimedOut) == std::errc::timed_out).
const std::error_category& io_category() noexcept;
std::error_code make_error_code(IoKind kind) noexcept;
std::string_view io_kind_name(IoKind kind);

}  // namespace tarnix::base

template <>
struct std::is_error_code_enum<tarnix::base::IoKind> : std::true_type {};

namespace tarnix::base {

class IoError {
 public:
  // An error as the system or a library reported it.
  IoError(std::error_code code) : code_(code) {}
  IoError(const boost::system::error_code& code) : code_(code) {}
  // A failure of the given kind with no text of its own.
  IoError(IoKind kind) : code_(make_error_code(kind)) {}

  // A failure of the given kind with a text of our own.
  static IoError custom(IoKind kind, std::string text) {
    return IoError(make_error_code(kind), std::move(text), {});
  }
  static IoError other(std::string text) { return custom(IoKind::Other, std::move(text)); }
  // An error value of a layer's own carried as an I/O error: displays as
  // `display`, and its Debug form shows `inner_debug` in place of a quoted text.
  static IoError boxed(IoKind kind, std::string display, std::string inner_debug) {
    return IoError(make_error_code(kind), std::move(display), std::move(inner_debug));
  }

  IoKind kind() const;
  const std::error_code& code() const { return code_; }
  // The own text, or nullptr for an error that shows its code's message.
  const std::string* custom_text() const { return texts_ ? &texts_->text : nullptr; }

  std::string display() const;
  std::string debug() const;

  friend bool operator==(const IoError& a, const IoError& b) {
    if (a.code_ != b.code_) return false;
    if (!a.texts_ || !b.texts_) return a.texts_ == b.texts_;
    return *a.texts_ == *b.texts_;
  }

 private:
  // The texts live in one shared, unchanging block: results carry an
  // IoError everywhere, coroutine frames keep a slot for each one they
  // await for their whole life, and most errors have no text at all.
  struct Texts {
    std::string text;
    std::string inner_debug;  // empty: the Debug form quotes text
    friend bool operator==(const Texts&, const Texts&) = default;
  };

  IoError(std::error_code code, std::string text, std::string inner_debug)
      : code_(code),
        texts_(std::make_shared<const Texts>(Texts{std::move(text), std::move(inner_debug)})) {}

  std::error_code code_;
  std::shared_ptr<const Texts> texts_;
};

}  // namespace tarnix::base
