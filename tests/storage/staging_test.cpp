/*
 * Tries the staging functions on real files: creating a file, reading a range or a whole file,
 * taking a size and removing. Each test gets a fresh temporary directory, which is deleted
 * afterwards, so names can be reused between tests. Files are set up and checked with plain
 * streams rather than with the functions under test, so that an error in one cannot hide an error
 * in another. Failures are judged by the return value together with the exact error text, which
 * includes the path and the system's reason.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "storage/staging.h"

namespace {

namespace fs = std::filesystem;

// Holds line ends, a zero byte and a byte beyond ASCII, which a text-mode or C-string copy would
// damage. The length 12 is needed because construction from the literal alone would stop at the
// zero byte, after four characters.
const std::string kBinary = std::string("a\r\nb\0c\xff\r\n--x", 12);

// A file that cannot be opened also gives an empty string, so a test for an empty file has to
// check its existence separately.
std::string contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, so the file is closed and its bytes are written out before this
// returns.
void write(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

class Staging : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string name = ::testing::TempDir() + "staging-XXXXXX";
        // mkdtemp replaces the X's within the string itself, so it needs writable storage. dir_ is
        // set only once this has succeeded.
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        dir_ = name;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string at(const std::string &name) const { return dir_ + "/" + name; }

    std::string dir_;
    // Shared by all calls of a test, so its text is compared straight after the call that failed.
    std::string error_;
};

TEST_F(Staging, ANewFileHoldsExactlyTheBytes) {
    EXPECT_EQ(staging::write_new_file(at("c_1x"), kBinary, error_),
              static_cast<std::int64_t>(kBinary.size()));
    EXPECT_EQ(contents(at("c_1x")), kBinary);
    // Zero bytes written is a success with the value 0, distinct from the nullopt of a failure.
    EXPECT_EQ(staging::write_new_file(at("c_2x"), "", error_), 0);
    EXPECT_TRUE(fs::exists(at("c_2x")));
}

TEST_F(Staging, WhatAlreadyStandsUnderTheNameIsLeftAsItIs) {
    write(at("file"), "the user's own");
    fs::create_directory(at("dir"));
    // The link's target does not exist. A plain create would follow the link and make that file,
    // which the check on "target" below rules out.
    fs::create_symlink(at("target"), at("dangling"));
    write(at("kept"), "kept");
    fs::create_symlink(at("kept"), at("link"));

    for (const std::string name : {"file", "dir", "dangling", "link"}) {
        EXPECT_EQ(staging::write_new_file(at(name), kBinary, error_), std::nullopt) << name;
        EXPECT_EQ(error_, "cannot create " + at(name) + ": File exists");
    }
    EXPECT_EQ(contents(at("file")), "the user's own");
    EXPECT_TRUE(fs::is_directory(at("dir")));
    EXPECT_FALSE(fs::exists(at("target")));
    EXPECT_EQ(contents(at("kept")), "kept");
}

TEST_F(Staging, NothingCanBeCreatedInARemovedDirectory) {
    fs::create_directory(at("gone"));
    fs::remove(at("gone"));
    EXPECT_EQ(staging::write_new_file(at("gone/c_1x"), kBinary, error_), std::nullopt);
    EXPECT_EQ(error_, "cannot create " + at("gone/c_1x") + ": No such file or directory");
}

// Reading at or past the end is a success with fewer bytes: from offset 8 of 10, a request for 5
// gives "89", and from 10 or 12 it gives nothing.
TEST_F(Staging, ARangeIsReadIntoTheSameBufferAndShortensAtTheEndOfTheFile) {
    write(at("source"), "0123456789");
    std::string bytes;
    bytes.reserve(64);
    // Taken after reserve, since that call may move the storage. No case needs more than 10 of the
    // 64 bytes, so a changed pointer would mean that the buffer was replaced.
    const char *const buffer = bytes.data();
    struct Case {
        std::int64_t offset;
        std::size_t length;
        std::string expected;
    };
    for (const Case &c : {Case{2, 5, "23456"}, Case{8, 5, "89"}, Case{10, 5, ""}, Case{12, 5, ""},
                          Case{0, 10, "0123456789"}}) {
        ASSERT_TRUE(staging::read_range(at("source"), c.offset, c.length, bytes, error_)) << error_;
        EXPECT_EQ(bytes, c.expected) << "from " << c.offset;
        EXPECT_EQ(bytes.data(), buffer);
    }
    EXPECT_FALSE(staging::read_range(at("missing"), 0, 1, bytes, error_));
    EXPECT_EQ(error_, "cannot open " + at("missing") + ": No such file or directory");
}

TEST_F(Staging, AWholeFileIsRead) {
    write(at("c_3x"), kBinary);
    std::string bytes;
    ASSERT_TRUE(staging::read_file(at("c_3x"), bytes, error_)) << error_;
    EXPECT_EQ(bytes, kBinary);
    EXPECT_FALSE(staging::read_file(at("missing"), bytes, error_));
    EXPECT_EQ(error_, "cannot open " + at("missing") + ": No such file or directory");
}

TEST_F(Staging, OnlyARegularFileHasASize) {
    write(at("source"), kBinary);
    fs::create_directory(at("dir"));
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so file_size
    // must refuse it without blocking or the test would hang.
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);

    EXPECT_EQ(staging::file_size(at("source"), error_), static_cast<std::int64_t>(kBinary.size()));
    EXPECT_EQ(staging::file_size(at("missing"), error_), std::nullopt);
    EXPECT_EQ(error_, "cannot open " + at("missing") + ": No such file or directory");
    EXPECT_EQ(staging::file_size(at("dir"), error_), std::nullopt);
    EXPECT_EQ(error_, "cannot take the size of " + at("dir") + ": not a regular file");
    EXPECT_EQ(staging::file_size(at("fifo"), error_), std::nullopt);
    EXPECT_EQ(error_, "cannot take the size of " + at("fifo") + ": not a regular file");
}

// The second removal of the same path has to fail, so a caller can tell a file it removed from one
// that was already gone.
TEST_F(Staging, RemovingReportsAFileThatIsNotThere) {
    write(at("c_1x"), kBinary);
    EXPECT_TRUE(staging::remove_file(at("c_1x"), error_));
    EXPECT_FALSE(fs::exists(at("c_1x")));
    EXPECT_FALSE(staging::remove_file(at("c_1x"), error_));
    EXPECT_EQ(error_, "cannot remove " + at("c_1x") + ": No such file or directory");
}

}  // namespace
