/*
 * Uploads one gibibyte through four parallel jobs and checks that the stored object matches the
 * file.
 */
#include "cli_service.h"

namespace cli_testing {
namespace {

using CliLarge = CliService;

TEST_F(CliLarge, AGibibyteWithFourJobsArrivesByteExact) {
    const auto file = make_file("large.bin", std::int64_t{1} << 30, 7);
    const Run upload = run({"upload", "--jobs", "4", kNode, file.string()});
    ASSERT_EQ(upload.status, 0) << upload.err;
    // 1 << 30 bytes in 256 PUTs is 4 MiB each.
    EXPECT_EQ(count_lines(log(), {"node1 PUT /mp/large.bin?upload_id=", " 200"}), 256);
    EXPECT_TRUE(stored(file));
}

}  // namespace
}  // namespace cli_testing
