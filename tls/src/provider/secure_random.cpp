/*
 * Fills buffers with random bytes from the operating system, trying getrandom first and
 * /dev/urandom when that fails. A request is cut into pieces, and the choice of source is made
 * anew for each one. Both sources are replaceable through the second constructor.
 */
#include "tls/provider/secure_random.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace tarnix::tls {
namespace {

bool from_getrandom(base::MutableByteSpan piece) {
  std::size_t done = 0;
  while (done < piece.size()) {
    // Reads from the urandom pool may come back short when a signal arrives;
    // the rest is asked again.
    ssize_t n = ::getrandom(piece.data() + done, piece.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool from_dev_urandom(base::MutableByteSpan piece) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < piece.size()) {
    ssize_t n = ::read(fd, piece.data() + done, piece.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file; without counting it as failure the loop would never end.
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok;
}

}  // namespace

OsSecureRandom::OsSecureRandom() : OsSecureRandom(from_getrandom, from_dev_urandom) {}

// A max_piece of 0 is raised to 1, since empty pieces would keep fill looping forever.
OsSecureRandom::OsSecureRandom(Source primary, Source fallback, std::size_t max_piece)
    : primary_(std::move(primary)),
      fallback_(std::move(fallback)),
      max_piece_(std::max<std::size_t>(max_piece, 1)) {}

bool OsSecureRandom::fill(base::MutableByteSpan buffer) const {
  while (!buffer.empty()) {
    auto piece = buffer.first(std::min(buffer.size(), max_piece_));
    // The fallback gets the whole piece again, overwriting what the primary may have written. On
    // false, earlier pieces stay filled, so the buffer must not be used.
    if (!primary_(piece) && !fallback_(piece)) return false;
    buffer = buffer.subspan(piece.size());
  }
  return true;
}

const OsSecureRandom& os_secure_random() {
  static const OsSecureRandom instance;
  return instance;
}

std::expected<void, TlsError> fill_random(const SecureRandom& random,
                                          base::MutableByteSpan buffer) {
  if (!random.fill(buffer)) return std::unexpected(TlsError::failed_to_get_random_bytes());
  return {};
}

}  // namespace tarnix::tls
