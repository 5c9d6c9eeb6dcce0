// The journal of one upload: its lines written and read back, the records a crash cut off, the
// file each journal is named for.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "transfer/journal.h"

namespace {

// ---- the journal ----

transfer::JournalHeader header(std::int64_t size) {
    // The space in the account and the UTF-8 letter in the key make the round trip cover more than
    // plain ASCII words.
    return {"https://a m@x", "127.0.0.2", "8444", "k\xC3\xBC", "/d/f", size, 17,
            4194304,         "0123abcd"};
}

// As long as an MD5 in hex, which is the length the parser accepts in this field of a record.
const std::string kHash(32, 'a');

TEST(Journal, ReadsBackWhatItWrote) {
    // Three parts of 4 MiB make numbers 1 to 3 valid. Part 2 is written before part 1 to show that
    // order does not matter, and part 1 has a null etag, which must come back as null and not as
    // text.
    const std::string text = transfer::header_line(header(std::int64_t{3} * 4194304)) +
                             transfer::part_line({2, "e2", kHash, {}}) +
                             transfer::part_line({1, nullptr, kHash, {}});
    const std::optional<transfer::JournalContent> content = transfer::parse_journal(text);
    ASSERT_TRUE(content);
    EXPECT_TRUE(content->header.same_target(header(std::int64_t{3} * 4194304)));
    EXPECT_EQ(content->header.upload_id, "0123abcd");
    EXPECT_EQ(content->header.mtime_ns, 17);
    ASSERT_EQ(content->parts.size(), 2u);
    EXPECT_EQ(content->parts.at(2).etag, "e2");
    EXPECT_TRUE(content->parts.at(1).etag.is_null());
    EXPECT_EQ(content->whole_bytes, text.size());
}

// One row of the tail test. `parts` counts the distinct parts known afterwards, including part 1
// from the good record.
struct TailCase {
    const char *name;
    std::string tail;  // after the header and one good record of part 1
    std::size_t parts;
    bool tail_counts;
};

// gtest finds this overload by the argument's type and prints the row's name in place of its raw
// bytes.
void PrintTo(const TailCase &row, std::ostream *out) {
    *out << row.name;
}

// The record itself stays complete, so the missing newline is the only thing that can make it
// invalid.
std::string without_newline(const std::string &line) {
    return line.substr(0, line.size() - 1);
}

class JournalTail : public ::testing::TestWithParam<TailCase> {};

// A crash can cut the last record anywhere; what follows the last whole, valid record does not
// count, and the length up to it is where the next record goes.
TEST_P(JournalTail, CountsOnlyWholeValidRecords) {
    const TailCase &c = GetParam();
    // The file has exactly two parts, so 2 is the last valid number and the row with part 3 lies
    // just beyond it.
    const std::string head = transfer::header_line(header(std::int64_t{2} * 4194304)) +
                             transfer::part_line({1, "e", kHash, {}});
    const std::optional<transfer::JournalContent> content = transfer::parse_journal(head + c.tail);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->parts.size(), c.parts);
    EXPECT_EQ(content->whole_bytes, c.tail_counts ? head.size() + c.tail.size() : head.size());
}

// part_sent_again stays at one part although its bytes count, because both records carry number 1.
// The last two rows hold 64 characters in different fields: as the older hash they are accepted,
// as an MD5 they are too long.
INSTANTIATE_TEST_SUITE_P(
    Rows, JournalTail,
    ::testing::Values(
        TailCase{"nothing", "", 1, true},
        TailCase{"cut_off", transfer::part_line({2, "e", kHash, {}}).substr(0, 20), 1, false},
        TailCase{"without_newline", without_newline(transfer::part_line({2, "e", kHash, {}})), 1,
                 false},
        TailCase{"part_beyond_the_file", transfer::part_line({3, "e", kHash, {}}), 1, false},
        TailCase{"part_zero", transfer::part_line({0, "e", kHash, {}}), 1, false},
        TailCase{"short_hash", transfer::part_line({2, "e", "abc", {}}), 1, false},
        TailCase{"part_sent_again", transfer::part_line({1, "f", kHash, {}}), 1, true},
        TailCase{"second_part", transfer::part_line({2, "e", kHash, {}}), 2, true},
        // Journals of older versions hold a SHA-256 of each part instead.
        TailCase{"older_record", transfer::part_line({2, "e", {}, std::string(64, 'b')}), 2, true},
        TailCase{"md5_of_sha256_length", transfer::part_line({2, "e", std::string(64, 'a'), {}}), 1,
                 false}),
    [](const auto &info) { return std::string(info.param.name); });

// Unlike a bad tail, a bad first line refuses the whole journal, even with a good record after it.
TEST(Journal, RefusesADamagedHeader) {
    const std::string line = transfer::header_line(header(10));
    EXPECT_FALSE(transfer::parse_journal(line.substr(0, line.size() - 1)));
    EXPECT_FALSE(transfer::parse_journal("{\"wendrake_journal\": 2}\n"));
    EXPECT_FALSE(transfer::parse_journal("not json\n" + transfer::part_line({1, "e", kHash, {}})));
}

TEST(Journal, NamesOneFilePerAccountNodeKeyAndPath) {
    const transfer::JournalHeader base = header(10);
    const std::string path = transfer::journal_path("/s", base);
    // Each pass changes a single field, so a path or comparison that ignored that field would fail
    // here.
    for (std::string transfer::JournalHeader::*field :
         {&transfer::JournalHeader::account, &transfer::JournalHeader::node,
          &transfer::JournalHeader::port, &transfer::JournalHeader::key,
          &transfer::JournalHeader::path}) {
        transfer::JournalHeader other = base;
        other.*field += "x";
        EXPECT_NE(transfer::journal_path("/s", other), path);
        EXPECT_FALSE(other.same_target(base));
    }
    // Size and upload id stay out of the name, so the journal of a file that has since changed is
    // still found.
    transfer::JournalHeader later = base;
    later.size = 11;
    later.upload_id = "other";
    EXPECT_EQ(transfer::journal_path("/s", later), path);
}

// The expected value is the well-known SHA-256 test vector for "abc".
TEST(Journal, HashesWithSha256) {
    EXPECT_EQ(transfer::sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
