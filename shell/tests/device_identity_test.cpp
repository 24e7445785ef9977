/*
 * Checks how the texts that identify a machine are derived, first from bytes built by hand, then
 * from files in a temporary folder and at last from the machine running the test. SMBIOS tables
 * are put together from header() and structure() results joined by cat(), and prefix() cuts them
 * for the truncated cases. The file tests point IdentitySources into their own folder and create
 * just the files a row names, so a missing source is an input like the others.
 */
#include "shell/device_identity.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/temp_dir.hpp"

namespace tarnix::shell {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kUuid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                     0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
// The first three fields of the uuid are stored as little-endian numbers: 00 11 22 33 reads
// 33221100, 44 55 reads 5544 and 66 77 reads 7766. The last eight bytes keep their order.
constexpr std::string_view kUuidText = "33221100554477668899aabbccddeeff";

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Eight bytes before the first structure, the same for tables of every size, so the cases expect
// the walk to be bounded by the buffer.
Bytes header() {
  return {0, 3, 4, 0, 0, 0, 0, 0};
}

// One structure: formatted part of `length` bytes (type, length, handle, then
// filler; a UUID at offset 8 when given) and its string set.
Bytes structure(std::uint8_t type, std::uint8_t length, const std::vector<std::string>& strings,
                const Bytes& uuid = {}) {
  Bytes out(length, 0x5A);
  // length must be at least 4, as these four bytes are written without a check.
  out[0] = type;
  out[1] = length;
  out[2] = 0x10;
  out[3] = 0x00;
  // The second bound drops uuid bytes that a short formatted part has no room for, instead of
  // writing outside it.
  for (std::size_t i = 0; i < uuid.size() && 8 + i < out.size(); ++i)
    out[8 + i] = uuid[i];
  for (const auto& s : strings) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
  out.push_back(0);
  // A string set ends with an extra zero after the last string's own. Without strings two zeros
  // are still needed, so a bare 4-byte part takes 6 bytes in all.
  if (strings.empty()) out.push_back(0);
  return out;
}

Bytes system_info(std::uint8_t length = 27) {
  return structure(1, length, {"Maker", "Model"}, kUuid);
}
Bytes bios_info() {
  return structure(0, 0x18, {"Vendor", "1.0", "01/01/2020"});
}
Bytes end_of_table() {
  return structure(127, 4, {});
}

// n must not exceed b.size(), since the end iterator is not checked.
Bytes prefix(const Bytes& b, std::size_t n) {
  return Bytes(b.begin(), b.begin() + n);
}

TEST(SystemUuidFromSmbios, WalksTheStructureTable) {
  const Bytes other_uuid(16, 0x77);
  // String bytes that would read as a type-1 header if the walk landed there.
  const Bytes decoy = structure(2, 8, {std::string("\x01\x1b", 2), "Board"});
  const Bytes type1 = cat({header(), system_info()});
  struct Case {
    const char* name;
    Bytes raw;
    std::string_view expected;
  };
  // The cuts count from the 8-byte header. 8 + 20 leaves 12 of the 16 uuid bytes, as the uuid
  // starts 8 bytes into its part; 8 + 0x18 + 3 ends inside "Vendor"; 8 + 6 keeps four formatted
  // bytes, the "A" and one of the two closing zeros. A part of length 24 does hold a whole uuid,
  // at offsets 8 to 23, yet it must be passed over; other_uuid would show up if it were not.
  const Case cases[] = {
      {"uuid fields most significant first", type1, kUuidText},
      {"shortest part with a uuid, no strings", cat({header(), structure(1, 25, {}, kUuid)}),
       kUuidText},
      {"other types and their strings skipped",
       cat({header(), bios_info(), decoy, structure(3, 4, {}), system_info()}), kUuidText},
      {"type 1 shorter than 25 skipped",
       cat({header(), structure(1, 24, {"A"}, other_uuid), structure(1, 8, {}), system_info()}),
       kUuidText},
      {"only a short type 1", cat({header(), structure(1, 24, {}, other_uuid), end_of_table()}),
       ""},
      {"no type 1", cat({header(), bios_info(), end_of_table()}), ""},
      {"empty table", header(), ""},
      {"shorter than the header", prefix(header(), 5), ""},
      {"truncated inside the uuid", prefix(type1, 8 + 20), ""},
      {"truncated after the type byte", cat({header(), bios_info(), Bytes{1}}), ""},
      {"formatted part runs past the end", prefix(cat({header(), bios_info()}), 8 + 0x10), ""},
      {"string set not terminated", prefix(cat({header(), bios_info()}), 8 + 0x18 + 3), ""},
      {"string set ends at a single zero", prefix(cat({header(), structure(0, 4, {"A"})}), 8 + 6),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A buffer of exactly this size, so that a read past its end is caught.
    const Bytes raw = c.raw;
    EXPECT_EQ(system_uuid_from_smbios(raw), c.expected);
  }
}

HypervisorLeaves leaves(std::uint32_t max_leaf, std::string_view signature, bool present) {
  // Starts as zeros, so a signature shorter than 12 bytes is padded with them.
  std::uint32_t regs[3] = {};
  std::memcpy(regs, signature.data(), std::min<std::size_t>(signature.size(), 12));
  // Presence is bit 31 alone. The absent value has all the other bits set, so testing a wrong bit
  // would report a hypervisor.
  return {max_leaf, regs[0], regs[1], regs[2], present ? 0x80000000u : 0x7FFFFFFFu};
}

TEST(HypervisorVendor, SignatureUpToItsFirstZeroByte) {
  struct Case {
    HypervisorLeaves in;
    std::string_view expected;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the three zero bytes in the view; a plain literal would stop at the first.
  // A highest leaf of 0 must give NONE even when the present bit is set.
  const Case cases[] = {
      {leaves(0, "KVMKVMKVM\0\0\0"sv, true), "NONE"},
      {leaves(0x40000001, "KVMKVMKVM\0\0\0"sv, false), "NONE"},
      {leaves(0x40000001, "KVMKVMKVM\0\0\0"sv, true), "KVMKVMKVM"},
      {leaves(0x40000006, "Microsoft Hv", true), "Microsoft Hv"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hypervisor_vendor(c.in), c.expected);
}

TEST(Md5Hex, KnownVectors) {
  EXPECT_EQ(md5_hex({}), "d41d8cd98f00b204e9800998ecf8427e");
  const std::string_view abc = "abc";
  EXPECT_EQ(md5_hex({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}),
            "900150983cd24fb0d6963f7d28e17f72");
}

class IdentityFiles : public ::testing::Test {
 protected:
  void write(const std::filesystem::path& file, std::string_view data) {
    test::write_file(file, data);
  }
  void write(const std::filesystem::path& file, const Bytes& data) {
    // The size is passed along because tables contain zero bytes, at which a plain C string would
    // end.
    write(file, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }

  // Must stay declared before sources_, whose paths are built from it.
  test::TempDir dir_{"tnx-identity"};
  IdentitySources sources_{dir_ / "machine-id", dir_ / "dmi", dir_ / "smbios_entry_point",
                           dir_ / "DMI"};
};

TEST_F(IdentityFiles, DeviceIdTakesTheFirstSourceThatYieldsOne) {
  // 64-bit entry point of SMBIOS 3.3.0.
  const Bytes entry = {'_', 'S', 'M', '3', '_', 0, 24, 3, 3, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    std::optional<std::string> machine_id;
    std::optional<Bytes> table;
    std::optional<Bytes> entry_point;
    std::string expected;
  };
  // The table file holds bare structures, without the 8-byte header of the raw buffers above.
  // Cleaning a machine id drops braces, dashes and the newline and lowers A to F only:
  // "{ABCDEFGH-xyz}" gives "abcdefGHxyz", with G and H left as they were.
  const Case cases[] = {
      {"bios before regs", "3d1219c7c4c5404aaa1f6d2a48adfda4\n", cat({bios_info(), system_info()}),
       entry, "bios" + std::string(kUuidText)},
      {"bios without entry point", std::nullopt, system_info(), std::nullopt,
       "bios" + std::string(kUuidText)},
      {"regs when the table has no uuid", "{6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8}\n", bios_info(),
       entry, "regs6f1a2b3c4d5e6f708192a3b4c5d6e7f8"},
      {"regs keeps other characters", "{ABCDEFGH-xyz}", std::nullopt, std::nullopt,
       "regsabcdefGHxyz"},
      {"regs of a plain machine id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n", std::nullopt,
       std::nullopt, "regs3d1219c7c4c5404aaa1f6d2a48adfda4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left by the previous row would still count as a source. Removing a missing file is no
    // error, so the first row passes here too.
    std::filesystem::remove(sources_.machine_id);
    std::filesystem::remove(sources_.smbios_table);
    std::filesystem::remove(sources_.smbios_entry_point);
    if (c.machine_id) write(sources_.machine_id, *c.machine_id);
    if (c.table) write(sources_.smbios_table, *c.table);
    if (c.entry_point) write(sources_.smbios_entry_point, *c.entry_point);
    EXPECT_EQ(device_id_text(sources_), c.expected);
  }
}

TEST_F(IdentityFiles, RandomIdWhenNoSourceYieldsOne) {
  const auto is_random_id = [](const std::string& id) {
    // The prefix takes 4 characters and the digits 32, which makes 36. The search starts at 4
    // because "u" and "i" are not hex digits.
    return id.size() == 36 && id.starts_with("uuid") &&
           id.find_first_not_of("0123456789abcdef", 4) == std::string::npos;
  };
  // No files at all, then a machine id with nothing left after cleaning.
  const auto first = device_id_text(sources_);
  write(sources_.machine_id, "{--}\n");
  write(sources_.smbios_table, cat({bios_info(), end_of_table()}));
  const auto second = device_id_text(sources_);
  EXPECT_TRUE(is_random_id(first)) << first;
  EXPECT_TRUE(is_random_id(second)) << second;
  // Two calls in one process must differ, so a random id is neither kept between calls nor derived
  // from the machine.
  EXPECT_NE(first, second);
}

TEST_F(IdentityFiles, EnvironmentCheckJoinsVendorAndBoard) {
  struct Case {
    const char* name;
    bool dmi_dir;
    std::optional<std::string> maker;
    std::optional<std::string> model;
    std::string board;
  };
  // One value is enough to bring in the separator, so the missing side stays visible: "Maker|"
  // against "|Model 1". When both are missing or empty, a single NONE replaces the pair.
  const Case cases[] = {
      {"no dmi folder", false, std::nullopt, std::nullopt, "NONE"},
      {"no values", true, std::nullopt, std::nullopt, "NONE"},
      {"empty values", true, "\n", "", "NONE"},
      {"maker without model", true, "Maker\n", std::nullopt, "Maker|"},
      {"model without maker", true, std::nullopt, "Model 1\n", "|Model 1"},
      {"both", true, "Maker Inc.\n", "Model 1\n", "Maker Inc.|Model 1"},
      {"cut at 255 bytes", true, std::string(300, 'x') + "\n", "M\n", std::string(255, 'x') + "|M"},
  };
  // Depends on the machine running the test, so it is read here and put in front of each expected
  // board text.
  const std::string vendor = cpuid_vendor();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(sources_.dmi_id_dir);
    if (c.dmi_dir) std::filesystem::create_directory(sources_.dmi_id_dir);
    if (c.maker) write(sources_.dmi_id_dir / "sys_vendor", *c.maker);
    if (c.model) write(sources_.dmi_id_dir / "product_name", *c.model);
    EXPECT_EQ(environment_check_text(sources_), vendor + "|" + c.board);
  }
}

// The texts differ between machines, so vendor and board are only required not to be empty, and
// regs to match regs_id() with the default sources. The caller owns each pointer and gives it back
// through free_id_string, which also accepts null.
TEST(ExportedFunctions, ReturnOwnedTextsOfThisMachine) {
  char* vendor = get_cpuid_vendor();
  char* regs = get_regs_id();
  char* board = get_smbiod_info();
  char* system = get_system_id();
  ASSERT_NE(vendor, nullptr);
  ASSERT_NE(regs, nullptr);
  ASSERT_NE(board, nullptr);
  ASSERT_NE(system, nullptr);
  EXPECT_STRNE(vendor, "");
  EXPECT_STRNE(board, "");
  EXPECT_EQ(std::string(regs), regs_id(IdentitySources{}));
  free_id_string(vendor);
  free_id_string(regs);
  free_id_string(board);
  free_id_string(system);
  free_id_string(nullptr);
}

}  // namespace
}  // namespace tarnix::shell
