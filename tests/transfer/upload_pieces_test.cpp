/*
 * Exercises the transfer code piece by piece: digest and rate text against fixed answers, the
 * token bucket against real elapsed time, the journal's sync timing against made-up instants, and
 * the folder walk against a real tree on disk. The table-driven suites pair an input with its
 * expected result, and an empty optional stands for input that must be refused. The folder tests
 * share a fixture that builds a fresh temporary tree before each test and deletes it afterwards,
 * so none depends on what another left behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transfer/folder_walk.h"
#include "transfer/journal.h"
#include "transfer/part_digest.h"
#include "transfer/rate_limit.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- a part's digest ----

TEST(PartDigest, GivesTheMd5InHexAndAsContentMd5) {
    EXPECT_EQ(transfer::PartDigest::of("").hex(), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(transfer::PartDigest::of("").content_md5_header(),
              "Content-MD5: 1B2M2Y8AsgTpgAmY7PhCfg==");
    EXPECT_EQ(transfer::PartDigest::of("abc").hex(), "900150983cd24fb0d6963f7d28e17f72");
    // The header carries base64 of the 16 raw digest bytes, not of the hex text: the first three
    // bytes 90 01 50 become "kAFQ".
    EXPECT_EQ(transfer::PartDigest::of("abc").content_md5_header(),
              "Content-MD5: kAFQmDzST7DWlj99KOF/cg==");
}

// ---- the rate limit ----

struct RateCase {
    const char *name;
    std::string text;
    // Bytes per second, or nullopt where the text must be refused.
    std::optional<std::int64_t> rate;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// RateCase. A failure then shows the row's name instead of a raw byte dump.
void PrintTo(const RateCase &row, std::ostream *out) {
    *out << row.name;
}

class RateText : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateText, ReadsBytesPerSecondWithBinarySuffixes) {
    EXPECT_EQ(transfer::parse_rate(GetParam().text), GetParam().rate);
}

// Suffixes step by 1024, so "3K" is 3 * 1024 = 3072. Zero is refused like malformed text, and so
// is a number that fits 64 bits until its suffix is applied, as in the overflow row. The 2G value
// shifts a 64-bit 2, since 2 << 30 does not fit a 32-bit int. The lambda turns row names into test
// names, which must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, RateText,
    ::testing::Values(
        RateCase{"bytes", "1", 1}, RateCase{"kibi", "1k", 1024}, RateCase{"kibi_upper", "3K", 3072},
        RateCase{"mebi", "4M", 4194304}, RateCase{"mebi_lower", "4m", 4194304},
        RateCase{"gibi", "2G", std::int64_t{2} << 30}, RateCase{"zero", "0", std::nullopt},
        RateCase{"empty", "", std::nullopt}, RateCase{"suffix_alone", "M", std::nullopt},
        RateCase{"fraction", "1.5M", std::nullopt}, RateCase{"negative", "-1", std::nullopt},
        RateCase{"two_letters", "4MB", std::nullopt}, RateCase{"blank", " 4M", std::nullopt},
        RateCase{"overflow", "9223372036854775807G", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Four threads share 1 MiB at 2 MiB/s: together they take half a second, whoever asks, and an
// idle spell before lets no more than a tenth of a second's worth through at once.
TEST(TokenBucket, BoundsTheSumOverEveryThread) {
    constexpr std::int64_t kRate = 2 << 20;
    transfer::TokenBucket bucket(kRate);
    // Idles for longer than the tenth of a second that may be saved up. If all 200 ms counted,
    // about 0.4 MiB would pass at once and the rest would finish in roughly 0.3 s, under the lower
    // bound below.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    std::vector<bool> within(4, true);
    for (std::size_t t = 0; t < 4; ++t) {
        threads.emplace_back([&bucket, &within, t] {
            std::size_t left = 256 << 10;
            while (left > 0) {
                const std::size_t granted = bucket.take(left);
                within[t] = within[t] && granted >= 1 && granted <= left;
                // A grant may be smaller than the request, hence the loop. The min keeps the
                // unsigned count from wrapping around if a grant were ever too large.
                left -= std::min(granted, left);
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    const double seconds = seconds_since(start);
    EXPECT_EQ(within, std::vector<bool>(4, true));
    // With 0.2 MiB let through at once, the other 0.8 MiB needs 0.4 s at 2 MiB/s; the bound sits
    // slightly lower. The upper bound leaves room above half a second for thread scheduling.
    EXPECT_GE(seconds, 0.38);
    EXPECT_LE(seconds, 0.75);
}

// ---- the journal's syncs ----

TEST(JournalSyncs, SyncsAtMostOnceAGap) {
    // Instants are passed in, so the test never sleeps. Only the distances from this arbitrary
    // start matter.
    const Clock::time_point start{};
    transfer::JournalSyncs syncs(std::chrono::seconds(1), start);
    EXPECT_FALSE(syncs.due(start + std::chrono::milliseconds(10)));
    EXPECT_FALSE(syncs.due(start + std::chrono::milliseconds(999)));
    EXPECT_TRUE(syncs.due(start + std::chrono::milliseconds(1000)));
    // The yes at 1000 ms starts a new gap, so 1500 is only 500 ms in and is refused, while 2100 is
    // 1100 ms in and is granted.
    EXPECT_FALSE(syncs.due(start + std::chrono::milliseconds(1500)));
    EXPECT_TRUE(syncs.due(start + std::chrono::milliseconds(2100)));
    EXPECT_TRUE(syncs.due(start + std::chrono::seconds(60)));
}

// ---- the folder walk ----

class FolderWalk : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so it needs a writable buffer, and the
        // string holds the real directory name afterwards.
        std::string pattern = (fs::temp_directory_path() / "cli-walk-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base_ = pattern;
        top_ = base_ / "top";
        fs::create_directories(top_ / "sub" / "deeper");
        fs::create_directories(top_ / "locked");
        write(top_ / "a.txt", "a");
        write(top_ / "empty", "");
        write(top_ / "with blank.txt", "b");
        // The literal is split because a hex escape takes in every hex digit that follows:
        // unsplit, the "e" would be read as part of \x9F.
        write(top_ /
                  "gr\xC3\xBC\xC3\x9F"
                  "e \xC3\xBC.txt",
              "c");
        write(top_ / "unreadable", "d");
        write(top_ / "sub" / "b", "e");
        write(top_ / "sub" / "deeper" / "z.bin", "f");
        write(top_ / "sub" / "deeper" / "\xC3\x9F empty", "");
        // Relative targets resolve from the link's own directory, so these point to top/a.txt and
        // top/sub.
        fs::create_symlink("a.txt", top_ / "link");
        fs::create_symlink("sub", top_ / "dirlink");
        ASSERT_EQ(::mkfifo((top_ / "fifo").c_str(), 0600), 0);
        // Permissions go last, because the file must be written before it is closed off.
        fs::permissions(top_ / "unreadable", fs::perms::none);
        fs::permissions(top_ / "locked", fs::perms::none);
    }
    void TearDown() override {
        // remove_all has to open this directory to delete it. The unreadable file needs no such
        // step, since removing a file depends on its parent directory's permissions.
        fs::permissions(top_ / "locked", fs::perms::owner_all);
        fs::remove_all(base_);
    }
    static void write(const fs::path &path, const std::string &bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    fs::path base_;
    fs::path top_;
};

TEST_F(FolderWalk, KeysEveryRegularFileBelowAndNotesWhatItLeavesOut) {
    // The trailing slash is deliberate input: the paths checked below must still have a single
    // slash after the folder.
    const transfer::FolderContent content = transfer::walk_folder(top_.string() + "/", "top");
    std::vector<std::string> keys;
    for (const transfer::FolderFile &file : content.files) {
        keys.push_back(file.key);
        // Dropping the three characters of "top" leaves "/a.txt", which appended to the folder
        // gives the path on disk.
        EXPECT_EQ(file.path, top_.string() + file.key.substr(3));
    }
    // An unreadable file is listed: reading it fails that file alone, when it is sent.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"top/a.txt", "top/empty",
                                        "top/gr\xC3\xBC\xC3\x9F"
                                        "e \xC3\xBC.txt",
                                        "top/unreadable", "top/with blank.txt", "top/sub/b",
                                        "top/sub/deeper/z.bin", "top/sub/deeper/\xC3\x9F empty"}));
    // Asserted rather than expected, so a wrong count ends the test before the indexing below.
    // Entries come in name order.
    ASSERT_EQ(content.skipped.size(), 3u);
    EXPECT_NE(content.skipped[0].find("dirlink: a symbolic link, not followed"), std::string::npos);
    EXPECT_NE(content.skipped[1].find("fifo: not a regular file"), std::string::npos);
    EXPECT_NE(content.skipped[2].find("link: a symbolic link, not followed"), std::string::npos);
    // Root reads the locked folder despite its permissions, so the failure appears only for other
    // users. Either way the rest of the tree is still listed.
    if (::geteuid() == 0) {
        EXPECT_TRUE(content.failed.empty());
    } else {
        ASSERT_EQ(content.failed.size(), 1u);
        EXPECT_NE(content.failed[0].find("locked: cannot read the folder"), std::string::npos);
    }
}

TEST_F(FolderWalk, PutsTheFilesUnderAnyPrefixOrNone) {
    const transfer::FolderContent nested = transfer::walk_folder((top_ / "sub").string(), "x/y");
    ASSERT_EQ(nested.files.size(), 3u);
    EXPECT_EQ(nested.files[0].key, "x/y/b");
    EXPECT_EQ(nested.files[0].path, (top_ / "sub" / "b").string());
    const transfer::FolderContent bare = transfer::walk_folder((top_ / "sub").string(), "");
    ASSERT_EQ(bare.files.size(), 3u);
    // An empty prefix adds no leading slash to the key.
    EXPECT_EQ(bare.files[1].key, "deeper/z.bin");
}

// A link the user names as the folder is followed; links below it still are not.
TEST_F(FolderWalk, FollowsTheFolderItIsGivenEvenAsALink) {
    fs::create_symlink(top_, base_ / "named");
    const transfer::FolderContent content = transfer::walk_folder((top_ / "dirlink").string(), "d");
    ASSERT_EQ(content.files.size(), 3u);
    // The path keeps the link's name as given instead of the target it resolves to.
    EXPECT_EQ(content.files[0].path, (top_ / "dirlink" / "b").string());
    EXPECT_TRUE(content.failed.empty());
    const transfer::FolderContent top = transfer::walk_folder((base_ / "named").string(), "n");
    EXPECT_EQ(top.files.size(), 8u);
    EXPECT_EQ(top.skipped.size(), 3u);
}

struct PrefixCase {
    const char *name;
    std::string dir;
    std::optional<std::string> as;
    // The expected key prefix; nullopt means an error, which differs from an empty prefix.
    std::optional<std::string> prefix;
};

void PrintTo(const PrefixCase &row, std::ostream *out) {
    *out << row.name;
}

class FolderPrefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(FolderPrefix, IsTheFoldersNameOrTheGivenOne) {
    std::string error;
    const PrefixCase &c = GetParam();
    EXPECT_EQ(transfer::folder_key_prefix(c.dir, c.as, error), c.prefix);
    // The error text must be set exactly when no prefix comes back, so the empty "as" row counts
    // as success.
    EXPECT_EQ(error.empty(), c.prefix.has_value());
}

// Trailing slashes and dot parts are worked out before the name is taken: "/srv/photos/x/.." gives
// "photos". The root has no name of its own, so it succeeds only when one is given. A given name
// replaces the folder's and loses its trailing slash.
INSTANTIATE_TEST_SUITE_P(
    Rows, FolderPrefix,
    ::testing::Values(PrefixCase{"name", "photos", std::nullopt, "photos"},
                      PrefixCase{"trailing_slash", "a/photos/", std::nullopt, "photos"},
                      PrefixCase{"dot_at_the_end", "/srv/photos/.", std::nullopt, "photos"},
                      PrefixCase{"dot_dot", "/srv/photos/x/..", std::nullopt, "photos"},
                      PrefixCase{"root", "/", std::nullopt, std::nullopt},
                      PrefixCase{"root_with_as", "/", "all", "all"},
                      PrefixCase{"as", "photos", "2026/summer/", "2026/summer"},
                      PrefixCase{"as_empty", "photos", "", ""}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
