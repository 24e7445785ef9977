/*
 * Answers nullopt for every cipher suite code, ignoring its argument.
 */
#include "tls/codec/codes.hpp"

namespace tarnix::tls {

std::optional<std::string_view> code_name(CipherSuite) {
  return std::nullopt;
}

}  // namespace tarnix::tls
