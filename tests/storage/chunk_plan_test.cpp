/*
 * Checks how a file size is cut into numbered byte ranges and how a chunk's staging file is named.
 */
#include <gtest/gtest.h>

#include <vector>

#include "storage/chunk_plan.h"

namespace {

constexpr std::int64_t kChunk = 4194304;
constexpr std::int64_t kMiB = 1024 * 1024;

// Ranges are half-open, so one chunk's end is the next one's start.
struct PlanCase {
    std::int64_t size;
    std::vector<chunk_plan::ByteRange> chunks;
};

class ChunkPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ChunkPlan, CutsTheFileIntoFullChunksAndARest) {
    const PlanCase &c = GetParam();
    const std::int64_t count = chunk_plan::chunk_count(c.size, kChunk);
    // Must stop the test on a mismatch, since the loop indexes the expected ranges by this count.
    ASSERT_EQ(count, static_cast<std::int64_t>(c.chunks.size()));
    for (std::int64_t n = 1; n <= count; ++n) {
        const chunk_plan::ByteRange range = chunk_plan::chunk_range(n, c.size, kChunk);
        // Chunks count from 1, the expected ranges from 0.
        EXPECT_EQ(range.start, c.chunks[n - 1].start) << "chunk " << n;
        EXPECT_EQ(range.end, c.chunks[n - 1].end) << "chunk " << n;
    }
}

// An exact multiple gets no empty chunk at its end. For 10 MiB, two chunks of 4 MiB leave 2 MiB,
// so the third ends at the file size and not at 12 MiB.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ChunkPlan,
    ::testing::Values(
        PlanCase{0, {}}, PlanCase{1, {{0, 1}}}, PlanCase{kChunk, {{0, kChunk}}},
        PlanCase{kChunk + 1, {{0, kChunk}, {kChunk, kChunk + 1}}},
        PlanCase{10 * kMiB, {{0, kChunk}, {kChunk, 2 * kChunk}, {2 * kChunk, 10 * kMiB}}},
        PlanCase{3 * kChunk, {{0, kChunk}, {kChunk, 2 * kChunk}, {2 * kChunk, 3 * kChunk}}}));

TEST(ChunkPlanStaging, NamesTheFileAfterTheChunkNumberAndTheName) {
    EXPECT_EQ(chunk_plan::staging_path(3, "report.pdf"), "./c_3report.pdf");
    EXPECT_EQ(chunk_plan::staging_path(12, "a b \xC3\xBC"), "./c_12a b \xC3\xBC");
}

}  // namespace
