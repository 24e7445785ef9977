// The service settings directory: root-only files that override values the
// build chose (the payload key) and hold the client identity. The directory
// is $TARNIX_SETTINGS_DIR when set (tests), else the build's directory
// (/etc/tarnix by default).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "crypto/secret.hpp"

namespace tarnix::platform {

// Read on every call.
std::filesystem::path service_settings_dir();

// The content of a file that only root (or the service's own user) can have
// written: opened without following a symbolic link, a regular file with one
// link, owned by root or the effective user, with no group or other
// permission bits, at most 1 MiB. Nothing when the file does not exist. A
// refusal names the path and the reason, never the content.
std::expected<std::optional<crypto::SecretBytes>, std::string> read_root_only_file(
    const std::filesystem::path& file);

// The same for a file of the settings directory.
std::expected<std::optional<crypto::SecretBytes>, std::string> read_service_setting(
    std::string_view name);

// The payload key in effect: the file "payload_key" (64 hex digits,
// surrounding white space allowed) when present and valid, else the build's
// key. A file that is refused or malformed is logged once and the build's key
// is used. Read on first use; the same key for the life of the process.
std::span<const std::uint8_t, 32> service_payload_key();

// The pre-shared key of tarmux and XHTTP relays that name none: the file
// "preshared_key" (its text without surrounding white space) when present and
// readable, else the build's key. Same rules and logging as the payload key.
std::string service_preshared_key();

// The host the latency probe asks through each line (port 80): the file
// "probe_host" when present, readable and a host name or address (letters,
// digits, "-", "." and ":", at most 253 of them; surrounding white space
// allowed), else the build's host. A refused or malformed file is logged
// once. For machines whose lines lead to no outside host, such as the local
// trial's.
std::string service_probe_host();

// Extra trust roots from a settings file in the stored form of the client
// identity (the base64 of the PEM text, every byte XORed with the scramble
// byte): DER certificates in file order. Absent, refused or malformed gives
// none; a refusal is logged without the content. Read on every call.
std::vector<base::Bytes> service_root_certs(std::string_view name);

}  // namespace tarnix::platform
