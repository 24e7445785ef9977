// PEM blocks ("-----BEGIN label-----" ... "-----END label-----") read with
// libcrypto, in the order they appear. Text between blocks is skipped.
#pragma once

#include <openssl/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace tarnix::crypto {

struct PemBlock {
  std::string label;  // "CERTIFICATE", "PRIVATE KEY", ...
  base::Bytes der;    // the decoded body; a key block's body is secret
};

// Reads one block at a time, so a caller can stop at the block it wants and
// never look at what follows.
class PemReader {
 public:
  // The text must outlive the reader.
  explicit PemReader(std::string_view text);
  ~PemReader();
  PemReader(const PemReader&) = delete;
  PemReader& operator=(const PemReader&) = delete;

  // The next block, nothing at the end of the input, or libcrypto's reason
  // for a damaged block (for example "bad base64 decode"). libcrypto's error
  // queue is left as it was before the call.
  std::expected<std::optional<PemBlock>, std::string> next();

 private:
  BIO* bio_;
};

// Every block of the text, or the error of the first damaged one.
std::expected<std::vector<PemBlock>, std::string> read_pem_blocks(std::string_view text);

}  // namespace tarnix::crypto
