// Outgoing shapes: plaintext windows over borrowed slices, record framing in
// the reserved header bytes, and the chunk queue that holds records and
// received plaintext.

#include "tls/record/outbound.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tls/record/chunk_queue.hpp"
#include "tls_test_support.hpp"

namespace tarnix::tls {
namespace {

using testing::text_bytes;
using testing::to_vec;

// The header is the type, the version and a two-byte big-endian length: 300 payload bytes give
// 0x01 0x2C. Unknown type and version values are written as they stand, and an empty payload still
// gets a header.
TEST(SealedRecord, HeaderIsWrittenInFrontOfThePayload) {
  struct Case {
    std::string_view name;
    ContentType type;
    ProtocolVersion version;
    Bytes payload;
    Bytes header;
  };
  const std::vector<Case> cases = {
      {"alert", ContentType::Alert, ProtocolVersion::TLSv1_2, {2, 40}, {0x15, 3, 3, 0, 2}},
      {"unknown type and version",
       ContentType{0x99},
       ProtocolVersion{0x1234},
       Bytes(300, 7),
       {0x99, 0x12, 0x34, 0x01, 0x2C}},
      {"empty application data",
       ContentType::ApplicationData,
       ProtocolVersion::TLSv1_0,
       {},
       {0x17, 3, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The size passed here counts payload only. Room for the header comes on top, so it can be
    // filled in later without moving the payload.
    RecordPayloadBuffer buffer(c.payload.size());
    buffer.append(c.payload);
    EXPECT_GE(buffer.capacity(), c.payload.size() + RecordPayloadBuffer::kHeaderLen);
    Bytes expected = c.header;
    expected.insert(expected.end(), c.payload.begin(), c.payload.end());
    EXPECT_EQ(encode_sealed_record({c.type, c.version, std::move(buffer)}), expected);
  }
}

// Start is included and end is not, both counted over the joined slices. The window 2 to 9 takes
// "c", the whole of "defg" and then "hi"; the window 10 to 12 passes over the first 7 bytes and
// starts 3 into the last slice.
TEST(PlaintextChunks, WindowOverSeveralSlices) {
  const Bytes a = text_bytes("abc"), b = text_bytes("defg"), c = text_bytes("hijkl");
  const ByteSpan slices[] = {a, b, c};
  struct Case {
    std::string_view name;
    std::size_t start, end;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"inside all three", 2, 9, "cdefghi"},   {"one whole slice", 3, 7, "defg"},
      {"everything", 0, 12, "abcdefghijkl"},   {"empty window", 5, 5, ""},
      {"end of the last slice", 10, 12, "kl"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    PlaintextChunks chunks(slices, k.start, k.end);
    EXPECT_EQ(chunks.size(), k.expected.size());
    EXPECT_EQ(chunks.to_vec(), text_bytes(k.expected));
  }
}

// Offsets given to slice count from the start of the window, not of the slices: 1 to 4 in a window
// that begins at 2 covers bytes 3 to 6, "def". An empty slice at the very end is allowed.
TEST(PlaintextChunks, SliceKeepsTheForm) {
  const Bytes a = text_bytes("abc"), b = text_bytes("defg"), c = text_bytes("hijkl");
  const ByteSpan slices[] = {a, b, c};
  PlaintextChunks window(slices, 2, 9);  // "cdefghi"
  EXPECT_EQ(window.slice(1, 4).to_vec(), text_bytes("def"));
  EXPECT_EQ(window.slice(7, 7).size(), 0u);
  // The form built from a single span follows the same rule.
  EXPECT_EQ(PlaintextChunks(ByteSpan(a)).slice(1, 3).to_vec(), text_bytes("bc"));

  // Copied into a record buffer after its header.
  auto record = RecordPayloadBuffer::copy_of(window.slice(0, 3));
  EXPECT_EQ(to_vec(record.payload()), text_bytes("cde"));
}

// The chunks borrow their bytes, so a window past the end would read memory that is not theirs.
// The cases are an end beyond 3 bytes, a start after the end, and a slice that outgrows its
// window.
TEST(PlaintextChunksDeathTest, WindowOutsideTheSlicesAborts) {
  const Bytes a = text_bytes("abc");
  const ByteSpan slices[] = {a};
  EXPECT_DEATH(PlaintextChunks(slices, 1, 4), "outside");
  EXPECT_DEATH(PlaintextChunks(slices, 2, 1), "outside");
  EXPECT_DEATH((void)PlaintextChunks(ByteSpan(a)).slice(0, 4), "outside");
}

ChunkQueue queue_of(std::initializer_list<std::string_view> chunks,
                    std::optional<std::size_t> limit = std::nullopt) {
  ChunkQueue q(limit);
  for (auto c : chunks)
    q.append(text_bytes(c));
  return q;
}

// Finishing "abc" must make "de" readable at once. If the empty chunk between them surfaced, a
// reader would see zero bytes and take the queue for drained.
TEST(ChunkQueue, ConsumeMovesThroughTheFirstChunk) {
  ChunkQueue q = queue_of({"abc", "", "de"});
  EXPECT_EQ(q.queued_len(), 5u);
  q.consume(2);
  EXPECT_EQ(to_vec(q.readable()), text_bytes("c"));
  EXPECT_EQ(q.queued_len(), 3u);
  q.consume(1);
  EXPECT_EQ(to_vec(q.readable()), text_bytes("de"));
  // Consuming nothing is a no-op, here and on the empty queue below.
  q.consume(0);
  q.consume(2);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.queued_len(), 0u);
  q.consume(0);
}

TEST(ChunkQueueDeathTest, ConsumingPastTheFirstChunkAborts) {
  // Later chunks hold enough bytes, but a read only ever sees the first one.
  ChunkQueue q = queue_of({"abc", "defg"});
  // Leaves 2 readable bytes in the first chunk and 4 in the next, so consuming 3 aborts although 6
  // are queued.
  q.consume(1);
  EXPECT_DEATH(q.consume(3), "consuming 3 bytes of 2 readable");
  ChunkQueue empty;
  EXPECT_DEATH(empty.consume(1), "consuming 1 bytes of 0 readable");
}

TEST(ChunkQueue, LimitCountsOnlyUnconsumedBytes) {
  struct Case {
    std::string_view name;
    std::optional<std::size_t> limit;
    std::size_t queued, consumed, wanted, allowed;
  };
  // The room is the limit less the unconsumed bytes: 16 - (10 - 4) = 10, and 65536 - 60000 = 5536.
  // append itself does not enforce the limit, so a queue can hold 20 bytes against 16; the room is
  // then 0 and must not wrap around as an unsigned difference would.
  const std::vector<Case> cases = {
      {"room left", 16, 10, 4, 20, 10},
      {"full", 16, 16, 0, 5, 0},
      {"over the limit", 16, 20, 0, 5, 0},
      {"outgoing records", 65536, 60000, 0, 10000, 5536},
      {"no limit", std::nullopt, 70000, 0, 70000, 70000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkQueue q(c.limit);
    q.append(Bytes(c.queued, 1));
    q.consume(c.consumed);
    EXPECT_EQ(q.apply_limit(c.wanted), c.allowed);
  }
}

// Records the slices a write was offered and answers as told.
struct ScriptedWriter {
  std::expected<std::size_t, std::error_code> answer;
  std::vector<Bytes> offered;
  int calls = 0;

  // Copies the slices, since they point into chunks that the queue may release once the write
  // returns.
  std::expected<std::size_t, std::error_code> operator()(std::span<const ByteSpan> slices) {
    ++calls;
    offered.clear();
    for (auto s : slices)
      offered.push_back(to_vec(s));
    return answer;
  }
};

TEST(ChunkQueue, WriteOffersTheQueueAndConsumesWhatWasWritten) {
  struct Case {
    std::string_view name;
    std::expected<std::size_t, std::error_code> answer;
    std::expected<std::size_t, ChunkWriteError> result;
    std::size_t left;
  };
  const auto broken_pipe = std::make_error_code(std::errc::broken_pipe);
  // A count may end inside a later chunk: 4 written bytes use up "abc" and the "d", leaving 4. A
  // failed write keeps all 8 bytes, while a count above what was offered is reported as an error
  // and leaves the queue empty.
  const std::vector<Case> cases = {
      {"all", 8, 8, 0},
      {"across a chunk boundary", 4, 4, 4},
      {"nothing", 0, 0, 8},
      {"writer error", std::unexpected(broken_pipe),
       std::unexpected(ChunkWriteError{broken_pipe, {}}), 8},
      {"more than offered", 9,
       std::unexpected(ChunkWriteError{std::make_error_code(std::errc::io_error),
                                       "vectored write reported 9 bytes written of 8 offered"}),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkQueue q = queue_of({"xabc", "de", "fgh"});
    // Drops the "x", so the offer has to begin at the consumed offset and not at the start of the
    // chunk.
    q.consume(1);
    ScriptedWriter writer{c.answer, {}};
    EXPECT_EQ(q.write_to(writer), c.result);
    EXPECT_EQ(writer.offered,
              (std::vector{text_bytes("abc"), text_bytes("de"), text_bytes("fgh")}));
    EXPECT_EQ(q.queued_len(), c.left);
  }
}

TEST(ChunkQueue, WriteOffersAtMost64SlicesAndNothingWhenEmpty) {
  ChunkQueue empty;
  // The answer of 5 would show up in the result if the writer were called; an empty queue returns
  // 0 without asking it.
  ScriptedWriter writer{5, {}};
  EXPECT_EQ(empty.write_to(writer), 0u);
  EXPECT_EQ(writer.calls, 0);

  ChunkQueue q;
  for (int i = 0; i < 70; ++i)
    q.append(Bytes{static_cast<std::uint8_t>(i)});
  writer.answer = 64;
  EXPECT_EQ(q.write_to(writer), 64u);
  // The 70 one-byte chunks hold the values 0 to 69, so the offer ends with 63. The other 6 chunks
  // stay queued for a further write, even though this one was fully accepted.
  ASSERT_EQ(writer.offered.size(), ChunkQueue::kMaxWriteSlices);
  EXPECT_EQ(writer.offered.back(), Bytes{63});
  EXPECT_EQ(to_vec(q.readable()), Bytes{64});
}

}  // namespace
}  // namespace tarnix::tls
