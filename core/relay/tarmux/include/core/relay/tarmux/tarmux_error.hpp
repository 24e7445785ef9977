// The session's and the streams' own failures. They reach callers as I/O
// errors of kind Other whose text is the value's text (tarmux_error_to_io).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/io_error.hpp"

namespace tarnix::core::tarmux {

// The values are fixed; several are never raised by this client and are kept
// so that every code has its text.
enum class TarmuxError : std::uint8_t {
  InvalidVersion = 0,
  InvalidMsgType = 1,
  SessionShutdown = 2,
  StreamsExhausted = 3,
  DuplicateStream = 4,
  RecvWindowExceeded = 5,
  Timeout = 6,
  StreamClosed = 7,
  UnexpectedFlag = 8,
  RemoteGoAway = 9,
  ConnectionReset = 10,
  ConnectionWriteTimeout = 11,
  KeepAliveTimeout = 12,
  SubStreamRemoteClosing = 13,
  WouldBlock = 14,
};

// The Debug name ("SessionShutdown") and the Display text ("Session shutdown").
std::string_view tarmux_error_name(TarmuxError error);
std::string_view tarmux_error_text(TarmuxError error);

// An I/O error of kind Other that displays the error's text.
base::IoError tarmux_error_to_io(TarmuxError error);

}  // namespace tarnix::core::tarmux
