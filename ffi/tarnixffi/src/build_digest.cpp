/*
 * Asks dladdr which file on disk holds this code and hashes that file in 64 KiB reads, so its size
 * does not affect memory use. Both steps report failure as an empty optional and print nothing.
 */
#include "build_digest.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

namespace tarnix::ffi {
namespace {

// An address inside this library for dladdr to place.
void anchor() {}

// Closes the descriptor on each return path of the hashing; a failed open leaves -1 here, which is
// skipped.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<std::filesystem::path> own_library_file() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&anchor), &info) == 0 || info.dli_fname == nullptr ||
      *info.dli_fname == '\0')
    return std::nullopt;
  return std::filesystem::path(info.dli_fname);
}

std::optional<std::string> file_sha256_hex(const std::filesystem::path& file) {
  FdCloser in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::array<unsigned char, 64 * 1024> buf{};
  for (;;) {
    const ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      // A signal can interrupt the read before it delivers data; nothing was hashed yet, so
      // reading again loses nothing.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1)
      return std::nullopt;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: the byte 0xA7 becomes "a7", and the 32 digest bytes become 64 characters.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace tarnix::ffi
