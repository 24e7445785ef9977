#include "crypto/pem.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <new>

#include "crypto/error_scope.hpp"

namespace tarnix::crypto {
namespace {

// PEM_FLAG_SECURE: the line buffers and the results come from the secure heap
// (or are cleared on release when it is not set up), since a block may be a
// private key.
struct PemParts {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ~PemParts() {
    OPENSSL_secure_free(name);
    OPENSSL_secure_free(header);
    OPENSSL_secure_clear_free(data, static_cast<std::size_t>(len));
  }
};

std::string reason_text(unsigned long code) {
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  return fmt::format("error:{:08X}", code);
}

}  // namespace

PemReader::PemReader(std::string_view text) : bio_(nullptr) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return;  // next() reports it
  bio_ = BIO_new_mem_buf(text.empty() ? "" : text.data(), static_cast<int>(text.size()));
  if (bio_ == nullptr) throw std::bad_alloc();
}

PemReader::~PemReader() {
  BIO_free(bio_);
}

std::expected<std::optional<PemBlock>, std::string> PemReader::next() {
  if (bio_ == nullptr) return std::unexpected(std::string("input too large"));
  ErrorScope errors;
  PemParts parts;
  if (PEM_read_bio_ex(bio_, &parts.name, &parts.header, &parts.data, &parts.len, PEM_FLAG_SECURE) !=
      1) {
    const unsigned long code = ERR_peek_last_error();
    // No further "-----BEGIN" line: the input has ended normally.
    if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE)
      return std::optional<PemBlock>{};
    return std::unexpected(reason_text(code));
  }
  PemBlock block;
  block.label = parts.name;
  block.der.assign(parts.data, parts.data + parts.len);
  return block;
}

std::expected<std::vector<PemBlock>, std::string> read_pem_blocks(std::string_view text) {
  PemReader reader(text);
  std::vector<PemBlock> blocks;
  for (;;) {
    auto block = reader.next();
    if (!block) return std::unexpected(std::move(block.error()));
    if (!*block) return blocks;
    blocks.push_back(std::move(**block));
  }
}

}  // namespace tarnix::crypto
