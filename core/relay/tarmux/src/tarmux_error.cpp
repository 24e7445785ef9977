/*
 * Maps each TarmuxError to a short name and a readable text through one table indexed by the
 * numeric value of the error, and builds an IoError from the pair.
 */
#include "core/relay/tarmux/tarmux_error.hpp"

#include <fmt/format.h>

#include <iterator>
#include <string>

namespace tarnix::core::tarmux {
namespace {

struct ErrorText {
  std::string_view name;
  std::string_view text;
};

// In value order.
constexpr ErrorText kTexts[] = {
    {"InvalidVersion", "Received a frame with an invalid version"},
    {"InvalidMsgType", "Received a frame with an invalid message type"},
    {"SessionShutdown", "Session shutdown"},
    {"StreamsExhausted", "No more stream ids to issue"},
    {"DuplicateStream", "Duplicate stream is opened inbound"},
    {"RecvWindowExceeded", "Received window was exceeded"},
    {"Timeout", "Reach an IO deadline"},
    {"StreamClosed", "Using a closed stream"},
    {"UnexpectedFlag", "Get an unexpected flag"},
    {"RemoteGoAway", "Go away message from the other side"},
    {"ConnectionReset", "Stream is reset"},
    {"ConnectionWriteTimeout", "Timeout on write to the underlying stream connection"},
    {"KeepAliveTimeout", "Keepalive timeout"},
    {"SubStreamRemoteClosing", "Remote sub stream is closed"},
    {"WouldBlock", "Sub stream send channel full"},
};
// Fails the build when the number of rows and the enum drift apart, provided WouldBlock stays the
// last value. It does not notice two rows in the wrong order.
static_assert(std::size(kTexts) == static_cast<std::size_t>(TarmuxError::WouldBlock) + 1);

// The index is not checked at run time, so the argument has to be one of the declared enum values.
const ErrorText& entry(TarmuxError error) {
  return kTexts[static_cast<std::size_t>(error)];
}

}  // namespace

std::string_view tarmux_error_name(TarmuxError error) {
  return entry(error).name;
}
std::string_view tarmux_error_text(TarmuxError error) {
  return entry(error).text;
}

// The strings are copied out of the table, with the text passed before the name.
base::IoError tarmux_error_to_io(TarmuxError error) {
  return base::IoError::boxed(base::IoKind::Other, std::string(entry(error).text),
                              std::string(entry(error).name));
}

}  // namespace tarnix::core::tarmux
