// The device identifier and the environment check that the UI application
// keeps in its device record. The identifier comes from the first source that
// yields one, and its prefix names that source: "bios" (the SMBIOS system
// UUID), "regs" (the machine id) or "uuid" (a random value, new at every
// call). The environment check is the hypervisor vendor and the board maker
// and model.
//
// Four functions are also exported by name from the program for the UI
// application; they return texts allocated with malloc.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#define TARNIX_SHELL_EXPORT __attribute__((visibility("default")))

extern "C" {
// The hypervisor vendor signature, or "NONE" when no hypervisor is present.
TARNIX_SHELL_EXPORT char* get_cpuid_vendor();
// The machine id, lowercase, without '-', '{' and '}'; empty when unreadable.
TARNIX_SHELL_EXPORT char* get_regs_id();
// "maker|model" of the system board, or "NONE" when neither is known.
TARNIX_SHELL_EXPORT char* get_smbiod_info();
// The SMBIOS type-1 system UUID as 32 lowercase hex digits; empty when the
// firmware table cannot be read or holds none.
TARNIX_SHELL_EXPORT char* get_system_id();
}

namespace tarnix::shell {

// Where the sources are read from; tests point them into a temporary folder.
struct IdentitySources {
  std::filesystem::path machine_id = "/etc/machine-id";
  std::filesystem::path dmi_id_dir = "/sys/class/dmi/id";
  std::filesystem::path smbios_entry_point = "/sys/firmware/dmi/tables/smbios_entry_point";
  std::filesystem::path smbios_table = "/sys/firmware/dmi/tables/DMI";
};

// The "did" reply: "bios", "regs" or "uuid" followed by the identifier.
std::string device_id_text();
std::string device_id_text(const IdentitySources& sources);

// The "echeck" reply: the hypervisor vendor, then "|" and the board maker and
// model (or "NONE").
std::string environment_check_text();
std::string environment_check_text(const IdentitySources& sources);

// Releases a text returned by one of the exported functions; null is allowed.
void free_id_string(char* text);

// What the exported functions return, as owned strings.
std::string cpuid_vendor();
std::string regs_id(const IdentitySources& sources);
std::string smbios_info(const IdentitySources& sources);
std::string system_id(const IdentitySources& sources);

// The publisher-scoped system identifier of another platform; this one has no
// such source, so it is always empty.
std::string get_winrt_system_id();

// MD5 of the bytes as 32 lowercase hex digits; empty if hashing fails.
std::string md5_hex(std::span<const std::uint8_t> data);

// 32 lowercase hex digits from a process-wide generator seeded once.
std::string make_random_id();

// The registers the hypervisor check reads: leaf 0x40000000 (EAX, then the
// vendor signature in EBX, ECX, EDX) and ECX of leaf 1.
struct HypervisorLeaves {
  std::uint32_t max_leaf = 0;
  std::uint32_t ebx = 0;
  std::uint32_t ecx = 0;
  std::uint32_t edx = 0;
  std::uint32_t features_ecx = 0;
};

// The vendor signature up to its first zero byte, or "NONE" when the leaves
// report no hypervisor.
std::string hypervisor_vendor(const HypervisorLeaves& leaves);

// The system UUID of a raw SMBIOS buffer: an 8-byte header (calling method,
// major and minor version, DMI revision, 32-bit little-endian table length)
// followed by the structure table. Empty when the table has no type-1
// structure that carries a UUID.
std::string system_uuid_from_smbios(std::span<const std::uint8_t> raw);

}  // namespace tarnix::shell
