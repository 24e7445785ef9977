/*
 * Compares this ML-KEM-768 implementation with @noble/post-quantum, run under Node.js. Each
 * comparison first computes its own results and queues matching text operations, then sends them
 * in one batch through run_noble and reads back one line of words per operation. Results are
 * matched purely by position, so the order of queuing and the order of reading must stay the same.
 * Fixed seeds make key generation and encapsulation repeatable; a separate test covers the
 * randomized entry points.
 */
#include "crypto/mlkem768.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "openssl_cli.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::crypto::mlkem768 {
namespace {

using Seed = std::array<std::uint8_t, kSeedLen>;

// Byte i is start + step * i modulo 256, so step 0 repeats one value. filled(0x9E, 37) begins 9E,
// C3, E8, 0D: the fourth value is 158 + 111 = 269, which wraps to 13.
Seed filled(std::uint8_t start, std::uint8_t step) {
  Seed out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(start + step * i);
  return out;
}

std::string hex(base::ByteSpan bytes) {
  return crypto::test::hex(bytes);
}

// Splits on any run of whitespace, so no word is ever empty. A blank line gives an empty vector,
// which is why callers check the size before indexing.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string word; in >> word;)
    out.push_back(word);
  return out;
}

// Runs the operations (one per line, see mlkem_noble.mjs) through
// @noble/post-quantum and gives back its result lines. A missing Node.js or
// package fails the test: the comparison is the point of it.
std::vector<std::vector<std::string>> run_noble(const std::vector<std::string>& operations) {
  // The directory has to outlive the command, which reads its operations from a file in it.
  tarnix::test::TempDir dir{"tarnix-mlkem"};
  std::string input;
  for (const auto& op : operations)
    input += op + "\n";
  tarnix::test::write_file(dir / "operations", input);
  std::string output;
  try {
    output = tarnix::test::run_command(std::string("node '") + TARNIX_MLKEM_NOBLE_SCRIPT + "' < '" +
                                       (dir / "operations").string() + "' 2>&1");
  } catch (const std::exception& e) {
    // ADD_FAILURE records the failure without returning, which an ASSERT could not do in a
    // function with a return value. The empty result then stops the caller at its size check.
    ADD_FAILURE() << "comparing with @noble/post-quantum needs Node.js and the package in "
                     "tests/npm/ (scripts/setup installs both): "
                  << e.what();
    return {};
  }
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    lines.push_back(words(line));
  return lines;
}

// d and z are the two key generation seeds and m is the encapsulation message. Bits are counted
// from the lowest bit of byte 0, so bit 8 * 500 + 3 is bit 3 of byte 500.
struct SeedCase {
  const char* name;
  Seed d, z, m;
  std::size_t flipped_bit;  // the bit of the ciphertext a tampered copy flips
};

// The ciphertext is 960 bytes of u followed by 128 bytes of v. The flipped bits cover both ends of
// the ciphertext, the inside of u, and the two sides of the boundary: bit 7679 is the top bit of
// byte 959, bit 7680 the lowest of byte 960.
const std::vector<SeedCase>& seed_cases() {
  static const std::vector<SeedCase> cases{
      {"zeros", filled(0, 0), filled(0, 0), filled(0, 0), 0},
      {"all ones", filled(0xFF, 0), filled(0xFF, 0), filled(0xFF, 0), 8 * kCiphertextLen - 1},
      {"counting", filled(0, 1), filled(32, 1), filled(64, 1), 8 * 500 + 3},
      {"mixed, first bit of v", filled(0x9E, 37), filled(0x3C, 101), filled(0x55, 29), 8 * 960},
      {"mixed, last bit of u", filled(7, 13), filled(0xA1, 59), filled(0xD2, 3), 8 * 960 - 1},
  };
  return cases;
}

TEST(MlKem768, KeysEncapsulationAndDecapsulationMatchNoble) {
  struct Ours {
    KeyPair keys;
    Encapsulation encapsulation;
    Ciphertext tampered;
  };
  std::vector<Ours> ours;
  std::vector<std::string> operations;
  for (const auto& row : seed_cases()) {
    auto keys = generate_key_pair_from_seeds(row.d, row.z);
    auto encapsulation = encapsulate_with_message(keys.encapsulation_key, row.m);
    ASSERT_TRUE(encapsulation.has_value()) << row.name;
    Ciphertext tampered = encapsulation->ciphertext;
    tampered[row.flipped_bit / 8] ^= static_cast<std::uint8_t>(1u << (row.flipped_bit % 8));
    const std::string dk = hex(keys.decapsulation_key.bytes());
    operations.push_back("keygen " + hex(row.d) + hex(row.z));
    operations.push_back("encaps " + hex(keys.encapsulation_key) + " " + hex(row.m));
    operations.push_back("decaps " + dk + " " + hex(encapsulation->ciphertext));
    operations.push_back("decaps " + dk + " " + hex(tampered));
    // The keys are moved from only here, after their hex forms have gone into the operations.
    ours.push_back({std::move(keys), *encapsulation, tampered});
  }
  const auto noble = run_noble(operations);
  // Guards the indexing below: if the script stopped early, 4 * i + 3 could run past the end.
  ASSERT_EQ(noble.size(), operations.size());

  for (std::size_t i = 0; i < ours.size(); ++i) {
    const auto& row = seed_cases()[i];
    SCOPED_TRACE(row.name);
    const Ours& mine = ours[i];
    const auto& keygen = noble[4 * i];
    const auto& encaps = noble[4 * i + 1];
    const auto& decaps = noble[4 * i + 2];
    const auto& rejected = noble[4 * i + 3];
    ASSERT_EQ(keygen.size(), 2u);
    ASSERT_EQ(encaps.size(), 2u);
    ASSERT_EQ(decaps.size(), 1u);
    ASSERT_EQ(rejected.size(), 1u);

    // Key generation from (d, z) and encapsulation from (ek, m), byte for byte.
    EXPECT_EQ(hex(mine.keys.encapsulation_key), keygen[0]);
    EXPECT_EQ(hex(mine.keys.decapsulation_key.bytes()), keygen[1]);
    EXPECT_EQ(hex(mine.encapsulation.ciphertext), encaps[0]);
    EXPECT_EQ(hex(mine.encapsulation.shared_secret), encaps[1]);

    // Each side decapsulates the other's ciphertext to the other's secret.
    const base::Bytes noble_ciphertext = test::unhex(encaps[0]);
    // The span below has a fixed extent and would read beyond a shorter buffer, so the length has
    // to be settled first.
    ASSERT_EQ(noble_ciphertext.size(), kCiphertextLen);
    const SharedSecret from_noble = decapsulate(
        mine.keys.decapsulation_key,
        std::span<const std::uint8_t, kCiphertextLen>(noble_ciphertext.data(), kCiphertextLen));
    EXPECT_EQ(hex(from_noble), encaps[1]);
    EXPECT_EQ(decaps[0], hex(mine.encapsulation.shared_secret));

    // One flipped bit: both give the same implicit-rejection secret, which is
    // not the real one.
    const SharedSecret implicit = decapsulate(mine.keys.decapsulation_key, mine.tampered);
    EXPECT_EQ(hex(implicit), rejected[0]);
    EXPECT_NE(hex(implicit), hex(mine.encapsulation.shared_secret));
  }
}

// Random keys leave no fixed answer to compare with, so this checks that repeated calls differ,
// that the secret survives a round trip, and that noble recovers the same secret from our key and
// ciphertext.
TEST(MlKem768, FreshKeysAndEncapsulationsWorkWithNoble) {
  auto first = generate_key_pair();
  auto second = generate_key_pair();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(hex(first->encapsulation_key), hex(second->encapsulation_key));
  auto encapsulation = encapsulate(first->encapsulation_key);
  auto again = encapsulate(first->encapsulation_key);
  ASSERT_TRUE(encapsulation.has_value());
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(hex(encapsulation->ciphertext), hex(again->ciphertext));
  EXPECT_NE(hex(encapsulation->shared_secret), hex(again->shared_secret));
  EXPECT_EQ(hex(decapsulate(first->decapsulation_key, encapsulation->ciphertext)),
            hex(encapsulation->shared_secret));
  // The wrong key gives a secret, never an error, and not the right one.
  EXPECT_NE(hex(decapsulate(second->decapsulation_key, encapsulation->ciphertext)),
            hex(encapsulation->shared_secret));

  const auto noble = run_noble(
      {"decaps " + hex(first->decapsulation_key.bytes()) + " " + hex(encapsulation->ciphertext)});
  ASSERT_EQ(noble.size(), 1u);
  ASSERT_EQ(noble[0].size(), 1u);
  EXPECT_EQ(noble[0][0], hex(encapsulation->shared_secret));
}

// Sets coefficient `index` (0..767) of t-hat in an encoded encapsulation key
// to a raw 12-bit value.
void set_coefficient(EncapsulationKey& ek, std::size_t index, unsigned value) {
  // Two 12-bit coefficients share three bytes, with the middle byte split between them. The masks
  // preserve the neighbour's four bits. Value 3329 (0xD01) at index 767 starts from byte 383 * 3 =
  // 1149: nibble 1 goes into the top of byte 1150 and D0 into byte 1151. The value must stay below
  // 4096, or the even branch would spill into the neighbour.
  const std::size_t at = index / 2 * 3;
  if (index % 2 == 0) {
    ek[at] = static_cast<std::uint8_t>(value);
    ek[at + 1] = static_cast<std::uint8_t>((ek[at + 1] & 0xF0) | (value >> 8));
  } else {
    ek[at + 1] = static_cast<std::uint8_t>((ek[at + 1] & 0x0F) | ((value & 0xF) << 4));
    ek[at + 2] = static_cast<std::uint8_t>(value >> 4);
  }
}

TEST(MlKem768, EncapsulationKeyWithACoefficientNotBelowQIsRefused) {
  struct Case {
    const char* name;
    std::size_t index;
    unsigned value;
    bool accepted;
  };
  // q is 3329. The other coefficients come from a genuine key and are in range, so the one
  // replaced here decides the outcome. The accepted row shows that the limit is exact.
  const std::vector<Case> cases{
      {"first coefficient is q", 0, 3329, false},
      {"second coefficient is 4095", 1, 4095, false},
      {"last coefficient of the last polynomial is q", 767, 3329, false},
      {"a coefficient in the middle is q - 1", 300, 3328, true},
  };
  const auto keys = generate_key_pair_from_seeds(filled(1, 3), filled(2, 5));
  const Seed m = filled(9, 11);
  std::vector<std::string> operations;
  std::vector<std::optional<Encapsulation>> results;
  for (const auto& c : cases) {
    EncapsulationKey ek = keys.encapsulation_key;
    set_coefficient(ek, c.index, c.value);
    results.push_back(encapsulate_with_message(ek, m));
    operations.push_back("encaps " + hex(ek) + " " + hex(m));
  }
  const auto noble = run_noble(operations);
  ASSERT_EQ(noble.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_FALSE(noble[i].empty());
    EXPECT_EQ(results[i].has_value(), cases[i].accepted);
    EXPECT_EQ(noble[i][0] != "refused", cases[i].accepted);
    // A refusal is a single word, so this compares results only where both sides accepted. A
    // disagreement about acceptance has already been reported by the two checks above.
    if (results[i] && noble[i].size() == 2) {
      EXPECT_EQ(hex(results[i]->ciphertext), noble[i][0]);
      EXPECT_EQ(hex(results[i]->shared_secret), noble[i][1]);
    }
  }
}

}  // namespace
}  // namespace tarnix::crypto::mlkem768
