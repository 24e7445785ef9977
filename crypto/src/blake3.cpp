/*
 * Computes BLAKE3 as a plain, keyed or key-deriving hash; the three modes differ only in the key
 * words and flags a hasher starts with. Input is cut into 1024-byte chunks, each chunk is a chain
 * of 64-byte blocks, and the chunks' chaining values are joined in pairs into a binary tree.
 * update() always holds the latest block back, because the last block and the root need flags that
 * can be set only once the input has ended. finalize() works on copies, so a hasher can give
 * output and then take more input.
 */
#include "crypto/blake3.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "crypto/secret.hpp"
#include "words.hpp"

namespace tarnix::crypto {
namespace {

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;

// Domain flags of the compression function.
constexpr std::uint32_t kChunkStart = 1 << 0;
constexpr std::uint32_t kChunkEnd = 1 << 1;
constexpr std::uint32_t kParent = 1 << 2;
constexpr std::uint32_t kRoot = 1 << 3;
constexpr std::uint32_t kKeyedHash = 1 << 4;
constexpr std::uint32_t kDeriveKeyContext = 1 << 5;
constexpr std::uint32_t kDeriveKeyMaterial = 1 << 6;

using Words = std::array<std::uint32_t, 8>;

constexpr Words kIv{0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                    0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Message word i of the next round is word kPermutation[i] of this one, so word 0 comes from word
// 2.
constexpr std::array<std::size_t, 16> kPermutation{2, 6,  3,  10, 7, 0,  4,  13,
                                                   1, 11, 12, 5,  9, 14, 15, 8};

using detail::load_le32;
using detail::store_le32;

// Mixes two message words into four state words. Each step reads the result of the one before, so
// the order is fixed; the additions wrap modulo 2^32 by design.
void g(std::array<std::uint32_t, 16>& s, std::size_t a, std::size_t b, std::size_t c, std::size_t d,
       std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = std::rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = std::rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 7);
}

// The compression function: all 16 words of its output, of which the first
// 8 are the chaining value and all 16 serve as output of a root node.
std::array<std::uint32_t, 16> compress(const Words& cv, const std::array<std::uint8_t, 64>& block,
                                       std::uint64_t counter, std::uint32_t block_len,
                                       std::uint32_t flags) {
  std::array<std::uint32_t, 16> m;
  for (std::size_t i = 0; i < 16; ++i)
    m[i] = load_le32(block.data() + 4 * i);
  // The 64-bit counter goes in as two words, low half first.
  std::array<std::uint32_t, 16> s{cv[0],
                                  cv[1],
                                  cv[2],
                                  cv[3],
                                  cv[4],
                                  cv[5],
                                  cv[6],
                                  cv[7],
                                  kIv[0],
                                  kIv[1],
                                  kIv[2],
                                  kIv[3],
                                  static_cast<std::uint32_t>(counter),
                                  static_cast<std::uint32_t>(counter >> 32),
                                  block_len,
                                  flags};
  // The first four calls mix the columns of the 4x4 state and the last four its diagonals. Calls
  // within a group touch separate words, but the diagonals need the finished columns.
  for (int round = 0; round < 7; ++round) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    if (round != 6) {
      // A second array is needed: permuting in place would overwrite words that are still to be
      // read.
      std::array<std::uint32_t, 16> permuted;
      for (std::size_t i = 0; i < 16; ++i)
        permuted[i] = m[kPermutation[i]];
      m = permuted;
    }
  }
  // The lower half must be folded first, since it needs the upper half as the rounds left it,
  // before cv is mixed in there.
  for (std::size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  wipe(m.data(), sizeof(m));
  return s;
}

Words first_eight(const std::array<std::uint32_t, 16>& s) {
  Words out;
  std::copy_n(s.begin(), 8, out.begin());
  return out;
}

// A node whose compression is held back until it is known whether it is the
// root: its input to compress().
struct Node {
  Words cv;
  std::array<std::uint8_t, 64> block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  // Gives the value of a node that is not the root. finalize() adds kRoot itself when it turns the
  // last node into output.
  Words chaining_value() const {
    return first_eight(compress(cv, block, counter, block_len, flags));
  }
};

// The key takes the place of a chaining value and the counter is 0 for each parent. The left child
// fills bytes 0 to 31 and the right child bytes 32 to 63; swapping them changes the hash.
Node parent_node(const Words& left, const Words& right, const Words& key, std::uint32_t flags) {
  Node node{key, {}, 0, kBlockLen, flags | kParent};
  for (std::size_t i = 0; i < 8; ++i) {
    store_le32(node.block.data() + 4 * i, left[i]);
    store_le32(node.block.data() + 32 + 4 * i, right[i]);
  }
  return node;
}

Words key_words(std::span<const std::uint8_t, kBlake3KeySize> key) {
  Words out;
  for (std::size_t i = 0; i < 8; ++i)
    out[i] = load_le32(key.data() + 4 * i);
  return out;
}

}  // namespace

Blake3::Blake3() : Blake3(kIv, 0) {}

// The first chunk's chain starts from the key, as update() makes each later chunk do.
Blake3::Blake3(const Words& key, std::uint32_t flags) : key_(key), flags_(flags), chunk_cv_(key) {}

Blake3 Blake3::keyed(std::span<const std::uint8_t, kBlake3KeySize> key) {
  Words words = key_words(key);
  Blake3 hasher(words, kKeyedHash);
  wipe(words.data(), sizeof(words));
  return hasher;
}

// Works in two passes: the context string is hashed under its own flag, and the 32-byte result
// becomes the key of the hasher returned. The key material then goes into that hasher through
// update().
Blake3 Blake3::derive_key(std::string_view context) {
  Blake3 context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(base::as_bytes(context));
  std::array<std::uint8_t, kBlake3KeySize> context_key;
  context_hasher.finalize(context_key);
  Words words = key_words(context_key);
  Blake3 hasher(words, kDeriveKeyMaterial);
  wipe(context_key);
  wipe(words.data(), sizeof(words));
  return hasher;
}

Blake3::~Blake3() {
  wipe(key_.data(), sizeof(key_));
  wipe(chunk_cv_.data(), sizeof(chunk_cv_));
  wipe(block_);
  wipe(cv_stack_.data(), sizeof(cv_stack_));
}

// total_chunks counts the chunk being added, so it is at least 1; with 0 the loop would not end.
// At 4 chunks (binary 100) the stack holds the pair 1-2 and chunk 3: the new value merges with 3,
// then with 1-2, leaving one entry.
void Blake3::add_chunk_cv(const Words& cv, std::uint64_t total_chunks) {
  // Each trailing zero bit of the chunk count completes a subtree: merge the
  // new value with the stack's top, as often as the count has such bits.
  Words merged = cv;
  while ((total_chunks & 1) == 0) {
    merged = parent_node(cv_stack_[--cv_stack_len_], merged, key_, flags_).chaining_value();
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = merged;
}

void Blake3::update(base::ByteSpan data) {
  while (!data.empty()) {
    // A full chunk is closed only once more input shows it is not the last.
    if (blocks_compressed_ * kBlockLen + block_len_ == kChunkLen) {
      // kChunkStart is not needed here: a full chunk ends in its 16th block, when 15 are already
      // compressed (15 * 64 + 64 = 1024).
      const Words cv =
          first_eight(compress(chunk_cv_, block_, chunk_counter_, kBlockLen, flags_ | kChunkEnd));
      ++chunk_counter_;
      add_chunk_cv(cv, chunk_counter_);
      chunk_cv_ = key_;
      block_.fill(0);
      block_len_ = 0;
      blocks_compressed_ = 0;
    }
    // Likewise a full block is compressed only when more input follows it.
    if (block_len_ == kBlockLen) {
      const std::uint32_t start = blocks_compressed_ == 0 ? kChunkStart : 0;
      chunk_cv_ =
          first_eight(compress(chunk_cv_, block_, chunk_counter_, kBlockLen, flags_ | start));
      ++blocks_compressed_;
      // The block is cleared because a short last block must be padded with zeros, not with
      // leftovers of the previous one.
      block_.fill(0);
      block_len_ = 0;
    }
    // The block has room at this point, so at least one byte is taken and the loop moves on. 100
    // bytes given to a new hasher go in as 64, then 36.
    const std::size_t take = std::min(kBlockLen - block_len_, data.size());
    std::memcpy(block_.data() + block_len_, data.data(), take);
    block_len_ += take;
    data = data.subspan(take);
  }
}

// Empty input still makes one node: a zero block of length 0 that is both start and end of its
// chunk.
void Blake3::finalize(base::MutableByteSpan out) const {
  const std::uint32_t start = blocks_compressed_ == 0 ? kChunkStart : 0;
  Node node{chunk_cv_, block_, chunk_counter_, static_cast<std::uint32_t>(block_len_),
            flags_ | start | kChunkEnd};
  // Walks from the top of the stack down, so the smallest and latest subtrees join first. Stack
  // entries are the left children, and what has been gathered so far is the right.
  for (std::size_t i = cv_stack_len_; i-- > 0;)
    node = parent_node(cv_stack_[i], node.chaining_value(), key_, flags_);
  // The root's output stream: the root node compressed again with an
  // increasing output block counter, 64 bytes each time.
  std::uint64_t counter = 0;
  std::array<std::uint8_t, 64> bytes;
  while (!out.empty()) {
    // The output counter replaces the node's own, which is 0 for a root: it is either a parent or
    // the only chunk. A shorter output is therefore a prefix of a longer one.
    const auto words = compress(node.cv, node.block, counter++, node.block_len, node.flags | kRoot);
    for (std::size_t i = 0; i < 16; ++i)
      store_le32(bytes.data() + 4 * i, words[i]);
    const std::size_t take = std::min(out.size(), bytes.size());
    std::memcpy(out.data(), bytes.data(), take);
    out = out.subspan(take);
  }
  wipe(bytes);
  wipe(node.block);
}

std::array<std::uint8_t, kBlake3OutSize> blake3(base::ByteSpan data) {
  Blake3 hasher;
  hasher.update(data);
  std::array<std::uint8_t, kBlake3OutSize> out;
  hasher.finalize(out);
  return out;
}

void blake3_derive_key(std::string_view context, base::ByteSpan material,
                       base::MutableByteSpan out) {
  Blake3 hasher = Blake3::derive_key(context);
  hasher.update(material);
  hasher.finalize(out);
}

}  // namespace tarnix::crypto
