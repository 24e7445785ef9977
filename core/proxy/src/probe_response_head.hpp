// What the latency probe takes from an HTTP response head: whether the body
// length is known (and how long it is) and whether the server closes the
// connection. Lines are fed as read, line ends included.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"

namespace tarnix::core::proxy {

class ProbeResponseHead {
 public:
  // The status line. Only 204 and 304 say anything (an empty body); a line
  // without a space says nothing, and no status is refused.
  void status_line(base::ByteSpan line);
  // A header line; false when it is the empty line that ends the head.
  bool header_line(base::ByteSpan line);

  // Unset: the length is unknown.
  std::optional<std::uint64_t> body_length() const { return body_length_; }
  bool closing() const { return closing_; }

 private:
  std::optional<std::uint64_t> body_length_;
  bool closing_ = false;
};

}  // namespace tarnix::core::proxy
