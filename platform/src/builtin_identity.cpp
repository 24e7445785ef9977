/*
 * Reads the client certificate chain, the client key and the DNS certificates from settings files
 * and keeps each result until the process ends. On its first call each of the three accessors runs
 * load_item, which reads the file, trims its text and passes it with the scramble byte to the
 * matching crypto loader. Failures are kept just like values, so a corrected file takes effect
 * after a restart. builtin_client_cert joins the kept chain and key into one identity.
 */
#include "platform/builtin_identity.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "platform/service_log.hpp"
#include "platform/service_settings.hpp"
#include "tarnix/build_settings.hpp"

namespace tarnix::platform {
namespace {

constexpr std::string_view kNoIdentity = "no client identity configured";

// The result is a view into the argument and must not outlive it. For "  ab\n" first is 2 and the
// last non-blank is 3, so the length is 3 - 2 + 1 = 2; a text of blanks alone gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Texts name the file and the fault, never the content.
void log_refusal(std::string_view name, std::string_view error) {
  (void)write_log_line(fmt::format("[service] identity file {} refused, err:{}", name, error));
}

// A refused file and a text the loader rejects are both logged and returned as errors. A missing
// file is not logged: the caller's absent value decides whether it counts as an error or as an
// empty result.
template <class T>
std::expected<T, std::string> load_item(std::string_view name,
                                        std::expected<T, std::string> (*loader)(std::string_view,
                                                                                std::uint8_t),
                                        std::expected<T, std::string> absent) {
  auto content = read_service_setting(name);
  if (!content) {
    log_refusal(name, content.error());
    return std::unexpected(std::move(content.error()));
  }
  if (!*content) return absent;
  // A trailing line break left by an editor or `echo` does not belong to the text.
  auto item = loader(trim((*content)->text()), build::kIdentityScrambleByte);
  if (!item) log_refusal(name, item.error());
  return item;
}

template <class T>
std::expected<T, std::string> not_configured() {
  return std::unexpected(std::string(kNoIdentity));
}

}  // namespace

// Each cell is built on the heap and never freed: threads of the runtime may
// still read it while the process exits.
const std::expected<crypto::CertList, std::string>& builtin_client_chain() {
  static const auto* cell =
      new std::expected<crypto::CertList, std::string>(load_item<crypto::CertList>(
          "client_chain", crypto::load_cert_list, not_configured<crypto::CertList>()));
  return *cell;
}

const std::expected<crypto::PrivateKey, std::string>& builtin_client_key() {
  static const auto* cell =
      new std::expected<crypto::PrivateKey, std::string>(load_item<crypto::PrivateKey>(
          "client_key", crypto::load_private_key, not_configured<crypto::PrivateKey>()));
  return *cell;
}

// Unlike the chain and the key, a missing file is no error here and gives an empty list.
const std::expected<crypto::CertList, std::string>& builtin_dns_certs() {
  static const auto* cell = new std::expected<crypto::CertList, std::string>(
      load_item<crypto::CertList>("dns_certs", crypto::load_cert_list, crypto::CertList{}));
  return *cell;
}

// The chain is checked first, so its error is the one reported when both items fail, and the key
// file is then not read by this call. The identity is built from copies, as the kept values are
// const.
std::expected<ClientIdentity, std::string> builtin_client_cert() {
  const auto& chain = builtin_client_chain();
  if (!chain) return std::unexpected(chain.error());
  const auto& key = builtin_client_key();
  if (!key) return std::unexpected(key.error());
  return ClientIdentity{*chain, *key};
}

}  // namespace tarnix::platform
