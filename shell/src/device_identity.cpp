#include "shell/device_identity.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "base/bytes.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define TARNIX_HAVE_CPUID 1
#endif

namespace tarnix::shell {
namespace {

// Texts that other platforms read into zeroed 256-byte buffers; values are cut
// the same way here so that an identifier does not depend on the platform.
constexpr std::size_t kValueBufferSize = 256;
// The SMBIOS entry point is 24 (64-bit form) or 31 bytes (32-bit form).
constexpr std::size_t kEntryPointLimit = 64;
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// Up to `limit` bytes of a file; nothing when it cannot be opened or read.
// Files under /sys report a size of a page whatever they hold, so the file is
// read until its end rather than by its size.
std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  char chunk[4096];
  while (data.size() < limit) {
    const auto want = std::min(sizeof chunk, limit - data.size());
    in.read(chunk, static_cast<std::streamsize>(want));
    data.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return std::nullopt;
    if (!in) break;
  }
  return data;
}

// A one-line text value as a 256-byte buffer holds it: up to its first NUL and
// at most 255 bytes. The line end that closes the file is not part of it.
std::optional<std::string> read_text_value(const std::filesystem::path& path) {
  auto value = read_file(path, kValueBufferSize);
  if (!value) return std::nullopt;
  if (const auto nul = value->find('\0'); nul != std::string::npos) value->resize(nul);
  if (!value->empty() && value->back() == '\n') value->pop_back();
  if (value->size() > kValueBufferSize - 1) value->resize(kValueBufferSize - 1);
  return value;
}

std::string clean_machine_id(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (const char c : raw) {
    if (c == '-' || c == '{' || c == '}') continue;
    out.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

struct SmbiosVersion {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t dmi_revision = 0;
};

// The versions from the firmware's entry point structure; zeros when its
// form is unknown. Only the 64-bit form carries a document revision.
SmbiosVersion entry_point_version(base::ByteSpan entry) {
  SmbiosVersion version;
  const auto text = base::as_text(entry);
  base::ByteReader reader(entry);
  if (text.starts_with("_SM3_")) {
    // anchor (5), checksum, length, major, minor, document revision
    if (!reader.skip(7)) return version;
    version.major = reader.u8().value_or(0);
    version.minor = reader.u8().value_or(0);
    version.dmi_revision = reader.u8().value_or(0);
  } else if (text.starts_with("_SM_")) {
    // anchor (4), checksum, length, major, minor
    if (!reader.skip(6)) return version;
    version.major = reader.u8().value_or(0);
    version.minor = reader.u8().value_or(0);
  }
  return version;
}

std::string to_hex(base::ByteSpan bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::mt19937_64& random_engine() {
  // Function-local statics are initialised once, even with several threads.
  static std::mt19937_64 engine = [] {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    std::uint32_t device_bits = 0;
    try {
      device_bits = std::random_device{}();
    } catch (...) {
      // No random device: the clock alone still tells runs apart.
    }
    return std::mt19937_64(static_cast<std::uint64_t>(now) ^ device_bits);
  }();
  return engine;
}

// A malloc'ed copy for the exported functions; null only when memory runs out.
char* to_c_text(std::string_view text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// Runs a source for an exported function. Nothing may unwind into a C caller,
// and the only exception a source can raise is running out of memory.
template <class Source>
char* export_text(Source source) noexcept {
  try {
    return to_c_text(source());
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

std::string hypervisor_vendor(const HypervisorLeaves& leaves) {
  constexpr std::uint32_t kHypervisorPresent = 1u << 31;
  if (leaves.max_leaf == 0 || (leaves.features_ecx & kHypervisorPresent) == 0) return "NONE";
  std::string vendor;
  for (const std::uint32_t reg : {leaves.ebx, leaves.ecx, leaves.edx}) {
    for (int i = 0; i < 4; ++i) {
      const auto c = static_cast<char>((reg >> (8 * i)) & 0xff);
      if (c == '\0') return vendor;
      vendor.push_back(c);
    }
  }
  return vendor;
}

std::string cpuid_vendor() {
#ifdef TARNIX_HAVE_CPUID
  HypervisorLeaves leaves;
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid_count(0x40000000, 0, eax, ebx, ecx, edx);
  leaves = {eax, ebx, ecx, edx, 0};
  if (leaves.max_leaf != 0) {
    __cpuid(1, eax, ebx, ecx, edx);
    leaves.features_ecx = ecx;
  }
  return hypervisor_vendor(leaves);
#else
  return "NONE";
#endif
}

std::string regs_id(const IdentitySources& sources) {
  const auto raw = read_text_value(sources.machine_id);
  return raw ? clean_machine_id(*raw) : std::string{};
}

std::string smbios_info(const IdentitySources& sources) {
  std::error_code ec;
  if (!std::filesystem::is_directory(sources.dmi_id_dir, ec)) return "NONE";
  const auto maker = read_text_value(sources.dmi_id_dir / "sys_vendor").value_or("");
  const auto model = read_text_value(sources.dmi_id_dir / "product_name").value_or("");
  if (maker.empty() && model.empty()) return "NONE";
  return maker + "|" + model;
}

std::string system_id(const IdentitySources& sources) {
  // The structure table is readable by root only on most systems.
  const auto table = read_file(sources.smbios_table, kNoLimit);
  if (!table || table->empty()) return {};
  const auto entry = read_file(sources.smbios_entry_point, kEntryPointLimit);
  const auto version = entry ? entry_point_version(base::as_bytes(*entry)) : SmbiosVersion{};

  base::ByteWriter raw;
  raw.reserve(8 + table->size());
  raw.u8(0);  // calling method
  raw.u8(version.major);
  raw.u8(version.minor);
  raw.u8(version.dmi_revision);
  raw.u32_le(static_cast<std::uint32_t>(
      std::min<std::size_t>(table->size(), std::numeric_limits<std::uint32_t>::max())));
  raw.text(*table);
  return system_uuid_from_smbios(raw.buffer());
}

// Another platform's publisher-scoped identifier; there is none here.
std::string get_winrt_system_id() {
  return {};
}

std::string md5_hex(std::span<const std::uint8_t> data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr) != 1 || size != 16)
    return {};
  return to_hex({digest, size});
}

std::string make_random_id() {
  // Draws are made from the UI thread only; the engine is not locked.
  auto& engine = random_engine();
  const std::uint64_t first = engine();
  const std::uint64_t second = engine();
  return fmt::format("{:016x}{:016x}", first, second);
}

std::string device_id_text(const IdentitySources& sources) {
  if (auto id = get_winrt_system_id(); !id.empty()) return "tpm" + id;
  if (auto id = system_id(sources); !id.empty()) return "bios" + id;
  if (auto id = regs_id(sources); !id.empty()) return "regs" + id;
  return "uuid" + make_random_id();
}

std::string device_id_text() {
  return device_id_text(IdentitySources{});
}

std::string environment_check_text(const IdentitySources& sources) {
  std::string text = cpuid_vendor();
  if (const auto board = smbios_info(sources); !board.empty()) text += "|" + board;
  return text;
}

std::string environment_check_text() {
  return environment_check_text(IdentitySources{});
}

void free_id_string(char* text) {
  std::free(text);
}

}  // namespace tarnix::shell

extern "C" {

TARNIX_SHELL_EXPORT char* get_cpuid_vendor() {
  return tarnix::shell::export_text([] { return tarnix::shell::cpuid_vendor(); });
}

TARNIX_SHELL_EXPORT char* get_regs_id() {
  return tarnix::shell::export_text([] { return tarnix::shell::regs_id({}); });
}

TARNIX_SHELL_EXPORT char* get_smbiod_info() {
  return tarnix::shell::export_text([] { return tarnix::shell::smbios_info({}); });
}

TARNIX_SHELL_EXPORT char* get_system_id() {
  return tarnix::shell::export_text([] { return tarnix::shell::system_id({}); });
}

}  // extern "C"
