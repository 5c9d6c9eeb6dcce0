/*
 * Runs the command-line client against a test service and judges each run from several sides: exit
 * status, output, service log, stored bytes and leftover journals. The CliService fixture supplies
 * the node, the session, the files and the run and start calls, while the helpers here turn a file
 * name into log fragments to count. Tests that look at a second run note the log's length first
 * and count in the text after it, so lines of the first run do not mix in. Two parameterized
 * suites cover uploads that start again and inputs that are refused.
 */
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "cli_service.h"

namespace cli_testing {
namespace {

// The log lines of the service for each step of an upload of `name`.
std::vector<std::string> part_lines(const std::string &name) {
    // The fragments leave out the upload id and the part number, which differ between lines. The
    // name goes in as it stands in the request, so a key with a space has to be passed
    // percent-encoded.
    return {"node1 PUT /mp/" + name + "?upload_id=", "&part_number=", " 200"};
}
std::vector<std::string> create_lines(const std::string &name) {
    // Creation and completion are both a POST with the same beginning. Here upload_id has no value
    // and the status follows at once, whereas a completion carries "upload_id=".
    return {"node1 POST /mp/" + name + "?file=", "&upload_id 200"};
}
// No status is among the fragments, so a count of 0 also rules out completions that were tried and
// refused.
std::vector<std::string> completion_lines(const std::string &name) {
    return {"node1 POST /mp/" + name + "?file=", "&upload_id="};
}

// Whole records (lines after the header) of a journal.
long journal_records(const std::filesystem::path &journal) {
    // Counting newlines leaves out a last record that was cut off before its line end. A header
    // and three records hold 4 newlines and give 3; a file still without a header gives -1, which
    // a waiting loop treats as "not yet".
    const std::string text = service_testing::file_text(journal);
    return static_cast<long>(std::count(text.begin(), text.end(), '\n')) - 1;
}

using CliCommands = CliService;

TEST_F(CliCommands, ListsNodesAndKeysAndUploadsFilesByteExact) {
    const Run nodes = run({"nodes"});
    ASSERT_EQ(nodes.status, 0) << nodes.err;
    EXPECT_EQ(nodes.out, kNode + "\n");

    // Four full parts and a short one, and an empty file, in one command.
    const auto big = make_file("big.bin", 4 * kPart + 3, 1);
    const auto empty = make_file("empty.bin", 0, 2);
    // Both files go through one command, so the checks below also show that the empty one does not
    // disturb the other.
    const Run upload = run({"upload", "--jobs", "4", kNode, big.string(), empty.string()});
    ASSERT_EQ(upload.status, 0) << upload.err;
    // 4 * kPart + 3 bytes make four full parts and a fifth of 3 bytes.
    EXPECT_NE(upload.out.find(big.string() + " -> " + kNode + " big.bin: 5 parts"),
              std::string::npos)
        << upload.out;
    EXPECT_TRUE(stored(big));
    EXPECT_EQ(count_lines(log(), part_lines("big.bin")), 5);
    // An empty file has no part to send, yet it still needs a completion to appear on the node.
    EXPECT_EQ(count_lines(log(), part_lines("empty.bin")), 0);
    EXPECT_EQ(count_lines(log(), completion_lines("empty.bin")), 1);
    EXPECT_TRUE(journals().empty());

    const Run as = run({"upload", "--as", "a b.bin", kNode, big.string()});
    ASSERT_EQ(as.status, 0) << as.err;
    // The log holds the request's form of the key, with the space as %20, while the listings below
    // show it decoded.
    EXPECT_EQ(count_lines(log(), part_lines("a%20b.bin")), 5);

    const Run ls = run({"ls", kNode});
    ASSERT_EQ(ls.status, 0) << ls.err;
    // The expected order is that of the uploads; sorted by name, "a b.bin" would come first.
    EXPECT_EQ(ls.out, "big.bin\nempty.bin\na b.bin\n");
    // The last argument, "a " with its space, narrows the listing to the one key that starts so.
    EXPECT_EQ(run({"ls", "--json", kNode, "a "}).out, "[\"a b.bin\"]\n");
    EXPECT_EQ(run({"ls", "--tree", kNode}).out, "local\n  big.bin\n  empty.bin\n  a b.bin\n");

    // Logging out comes last because it removes the session file that the earlier commands rely
    // on.
    ASSERT_EQ(run({"logout"}).status, 0);
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    const Run after_logout = run({"nodes"});
    EXPECT_EQ(after_logout.status, 1);
    EXPECT_NE(after_logout.err.find("not logged in"), std::string::npos) << after_logout.err;
}

TEST_F(CliCommands, KeepsTheTokenPrivateAndOutOfItsOutput) {
    const std::string token = service_testing::file_text(session_file());
    struct stat status {};
    ASSERT_EQ(::stat(session_file().c_str(), &status), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: owner only, here
    // and for the directory below.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(session_file().parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    // The token is the 64 characters after the first newline of the session file. Taking it
    // without its line end lets the searches find it in the middle of an output line too.
    const std::string bare = token.substr(token.find('\n') + 1, 64);
    const Run verbose = run({"--verbose", "ls", kNode});
    EXPECT_EQ(verbose.status, 0);
    EXPECT_EQ(verbose.out.find(bare), std::string::npos);
    EXPECT_EQ(verbose.err.find(bare), std::string::npos);
    // Without this check the two searches above would also pass if --verbose printed nothing.
    EXPECT_NE(verbose.err.find("dedicatedip"), std::string::npos) << "no diagnostic lines";

    const Run wrong = run({"login", "--password-stdin", mail_}, "not the password\n");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("Authentication wrong"), std::string::npos) << wrong.err;
}

// File names and keys may hold a terminal's control sequences: on a terminal the progress, the
// notes, the failures and the summary show them escaped, while the node keeps the key as it is.
TEST_F(CliCommands, EscapesFileNamesOnATerminal) {
    const auto sent = make_file("clear\x1b[2Jscreen.bin", kPart + 1, 3);
    // This file is never created, so its name reaches the terminal through a failure message,
    // while the other name goes through progress and summary.
    const std::string missing = (work_ / "gone\x1b]0;title\x07.bin").string();
    // Standard output and error on a terminal from python's pty module.
    ServiceProcess process({"-c",
                            "exec python3 -c 'import pty, sys; "
                            "sys.exit(pty.spawn(sys.argv[1:]) >> 8)' \"$0\" \"$@\"",
                            CLI_EXECUTABLE, "upload", kNode, sent.string(), missing},
                           "", temp_.path() / "pty.err", "/bin/sh");
    std::string shown;
    while (const std::optional<std::string> line = process.line()) {
        shown += *line + "\n";
    }
    // pty.spawn returns a wait status with the exit code in its high byte, hence the shift in the
    // script: 256 >> 8 is 1. One file that cannot be opened makes the whole command end with 1,
    // although the other one is uploaded.
    EXPECT_EQ(process.wait(), 1) << shown;
    EXPECT_EQ(shown.find("\x1b[2J"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\x1b]0;"), std::string::npos) << shown;
    // The doubled backslashes stand for visible text, a backslash followed by x1b, not for the
    // control byte. kPart + 1 bytes make the 2 parts.
    EXPECT_NE(
        shown.find("clear\\x1b[2Jscreen.bin -> " + kNode + " clear\\x1b[2Jscreen.bin: 2 parts"),
        std::string::npos)
        << shown;
    EXPECT_NE(shown.find("gone\\x1b]0;title\\x07.bin"), std::string::npos) << shown;
    EXPECT_TRUE(stored(sent));
    const Run listed = run({"ls", kNode});
    // This output is captured rather than shown on a terminal, so the key is expected with its raw
    // control byte.
    EXPECT_NE(listed.out.find("clear\x1b[2Jscreen.bin\n"), std::string::npos) << listed.out;
}

TEST_F(CliCommands, KillNineThenResumeSendsOnlyTheMissingParts) {
    constexpr long kParts = 40;
    // Five bytes short of 40 full parts still makes 40 parts, the last one shorter.
    const auto file = make_file("resumed.bin", kParts * kPart - 5, 3);
    {
        const auto first = start({"upload", "--jobs", "2", kNode, file.string()});
        // Killed once a few parts are on the journal, wherever the others are.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The test for an empty list comes first because index 0 needs an entry. Running past the
        // deadline is no failure in itself; the loop ends and the assertions after the kill
        // decide.
        while (std::chrono::steady_clock::now() < deadline &&
               (journals().empty() || journal_records(journals()[0]) < 3)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // SIGKILL cannot be caught, so the client gets no chance to tidy up or finish a record.
        // Waiting for its end before reading the journal keeps the count below from moving.
        first->signal(SIGKILL);
        first->wait();
    }
    ASSERT_EQ(journals().size(), 1u) << "the upload ended before it could be killed";
    const long journaled = journal_records(journals()[0]);
    ASSERT_LT(journaled, kParts) << "the upload ended before it could be killed";
    EXPECT_EQ(count_lines(log(), completion_lines("resumed.bin")), 0);

    const std::size_t before = log().size();
    const Run resumed = run({"upload", "--resume", "--jobs", "3", kNode, file.string()});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    const std::string second_run = log().substr(before);
    // What counts is the journal, not what the service had received: a part that was sent but not
    // yet recorded goes out again. With 3 records the second run sends 40 - 3 = 37 parts.
    EXPECT_EQ(count_lines(second_run, part_lines("resumed.bin")), kParts - journaled);
    // No new upload is created, since the resumed run goes on under the upload id it already has.
    EXPECT_EQ(count_lines(second_run, create_lines("resumed.bin")), 0);
    EXPECT_EQ(count_lines(second_run, completion_lines("resumed.bin")), 1);
    EXPECT_NE(resumed.out.find(std::to_string(journaled) + " parts sent by the interrupted upload"),
              std::string::npos)
        << resumed.out;
    EXPECT_TRUE(stored(file));
    EXPECT_TRUE(journals().empty());
}

// ---- an interrupted upload that is not continued: a new upload from the first part, and a note
// that says why ----

struct StartAgain {
    // Also becomes the suffix of the test's name, so it has to keep to letters, digits and
    // underscores.
    const char *name;
    bool change_file;  // one byte of the first part, at the same size and time stamp
    bool resume;
    // Text that the second run must print on standard error.
    std::string note;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StartAgain; otherwise a failing row is printed as raw bytes.
void PrintTo(const StartAgain &row, std::ostream *out) {
    *out << row.name;
}

class CliStartsAgain : public CliService, public ::testing::WithParamInterface<StartAgain> {};

TEST_P(CliStartsAgain, SendsEveryPartToANewUploadAndSaysSo) {
    const StartAgain &c = GetParam();
    const auto file = make_file("again.bin", 6 * kPart, 4);
    // A journal that takes one record: the run stops after its first acknowledged part.
    const Run first = run({"upload", "--jobs", "1", kNode, file.string()}, "", 1);
    ASSERT_EQ(first.status, 1) << first.err;
    ASSERT_EQ(journals().size(), 1u);
    if (c.change_file) {
        // Only the hash of the part can tell: size and time stamp stay.
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        {
            // Opening for both reading and writing keeps the content, where writing alone would
            // truncate it. The block closes the stream before the times are restored, because a
            // later flush would set a new modification time.
            std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
            // Byte 10 lies in the first part, the one the journal has recorded, so its hash no
            // longer matches.
            bytes.seekp(10);
            bytes.put('\x7f');
        }
        // utimensat expects the access time first and the modification time second.
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }

    const std::size_t offset = log().size();
    std::vector<std::string> arguments = {"upload", kNode, file.string()};
    if (c.resume) {
        // The flag goes in at index 1, right after the subcommand.
        arguments.insert(arguments.begin() + 1, "--resume");
    }
    const Run again = run(arguments);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find(c.note), std::string::npos) << again.err;
    const std::string second_run = log().substr(offset);
    EXPECT_EQ(count_lines(second_run, create_lines("again.bin")), 1);
    // All 6 parts are sent, including the one the first run had already delivered.
    EXPECT_EQ(count_lines(second_run, part_lines("again.bin")), 6);
    EXPECT_TRUE(stored(file));
    EXPECT_TRUE(journals().empty());
}

// The second row leaves the file untouched, so the absent --resume is the sole reason for starting
// again.
INSTANTIATE_TEST_SUITE_P(
    Rows, CliStartsAgain,
    ::testing::Values(
        StartAgain{"changed_file", true, true,
                   "again.bin: the file changed since the interrupted upload: starting again "
                   "from the first part"},
        StartAgain{"without_resume", false, false,
                   "again.bin: an interrupted upload of this file is not resumed (no --resume): "
                   "starting a new one"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- bad input: each stops its file with status 1 and a message, sends no completion, and
// leaves a journal that a later --resume can finish ----

struct BadInput {
    const char *name;
    // Prepares the case and gives the command's arguments after "upload".
    std::function<std::vector<std::string>(CliService &, const std::filesystem::path &)> set_up;
    std::string message;
    // Passed to run() as the limit on the journal; left empty, the run has no such limit.
    std::optional<int> journal_blocks;
    bool resumable;  // a --resume afterwards completes the upload
    int status = 1;
};

void PrintTo(const BadInput &row, std::ostream *out) {
    *out << row.name;
}

class CliBadInput : public CliService, public ::testing::WithParamInterface<BadInput> {};

TEST_P(CliBadInput, StopsTheFileAndLosesNothing) {
    const BadInput &c = GetParam();
    // Comparing with a std::string compares the text; two char pointers would compare addresses.
    if (c.name == std::string("unreadable_file") && ::geteuid() == 0) {
        GTEST_SKIP() << "root reads every file";
    }
    const auto file = make_file("input.bin", 3 * kPart + 1, 5);
    // The input file must exist before this call, since a row may change its permissions or build
    // paths next to it.
    const std::vector<std::string> arguments = c.set_up(*this, file);
    std::vector<std::string> command = {"upload", "--jobs", "2"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const Run bad = run(command, "", c.journal_blocks);
    EXPECT_EQ(bad.status, c.status);
    EXPECT_NE(bad.err.find(c.message), std::string::npos) << bad.err;
    EXPECT_EQ(count_lines(log(), completion_lines("input.bin")), 0);
    if (c.resumable) {
        const Run resumed = run({"upload", "--resume", kNode, file.string()});
        ASSERT_EQ(resumed.status, 0) << resumed.err;
        // The log is counted from the start of the test, so this 1 together with the 0 above means
        // that the resumed run sent the completion.
        EXPECT_EQ(count_lines(log(), completion_lines("input.bin")), 1);
        EXPECT_TRUE(stored(file));
    }
}

std::vector<std::string> node_and(const std::filesystem::path &file) {
    return {CliService::kNode, file.string()};
}

INSTANTIATE_TEST_SUITE_P(Rows, CliBadInput,
                         ::testing::Values(
                             BadInput{"missing_file",
                                      [](CliService &, const std::filesystem::path &file) {
                                          return node_and(file.string() + ".missing");
                                      },
                                      "input.bin.missing: cannot open: No such file or directory",
                                      {},
                                      false},
                             BadInput{"directory",
                                      [](CliService &, const std::filesystem::path &file) {
                                          return node_and(file.parent_path());
                                      },
                                      "is a directory",
                                      {},
                                      false},
                             BadInput{"fifo",
                                      [](CliService &, const std::filesystem::path &file) {
                                          // Opened for reading, it would wait for a writer.
                                          const auto fifo = file.parent_path() / "fifo";
                                          // An ASSERT macro returns without a value and would not
                                          // compile in a lambda that returns the arguments, hence
                                          // EXPECT.
                                          EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
                                          return node_and(fifo);
                                      },
                                      "fifo: is not a regular file",
                                      {},
                                      false},
                             BadInput{"unreadable_file",
                                      [](CliService &, const std::filesystem::path &file) {
                                          ::chmod(file.c_str(), 0);
                                          return node_and(file);
                                      },
                                      "input.bin: cannot open: Permission denied",
                                      {},
                                      false},
                             BadInput{
                                 "node_not_in_the_list",
                                 [](CliService &, const std::filesystem::path &file) {
                                     return std::vector<std::string>{"127.0.0.9", file.string()};
                                 },
                                 "127.0.0.9 is not one of the account's nodes",
                                 {},
                                 false},
                             BadInput{"expired_token",
                                      [](CliService &test, const std::filesystem::path &file) {
                                          // Keeps the layout of a session file, a mail line and a
                                          // 64-character token line, so the run gets as far as the
                                          // service and its 401. The temporary stream closes at
                                          // the end of the statement, before the command starts.
                                          std::ofstream(test.session_file(), std::ios::trunc)
                                              << "x@y.z\n"
                                              << std::string(64, '0') << "\n";
                                          return node_and(file);
                                      },
                                      "refused the token (401): log in again",
                                      {},
                                      false},
                             BadInput{"journal_disk_full",
                                      [](CliService &, const std::filesystem::path &file) {
                                          // Nothing to prepare: the limit of 1 in this row stops
                                          // the run after a record is kept, which is what the
                                          // later --resume builds on.
                                          return node_and(file);
                                      },
                                      "cannot write the journal", 1, true},
                             BadInput{"bad_usage",
                                      [](CliService &, const std::filesystem::path &file) {
                                          // These follow the "--jobs 2" that the test puts in
                                          // front, so the option appears twice and the 0 must
                                          // still be refused. Wrong usage ends with status 2
                                          // instead of 1.
                                          return std::vector<std::string>{
                                              "--jobs", "0", CliService::kNode, file.string()};
                                      },
                                      "--jobs: takes a number from 1 to 32",
                                      {},
                                      false,
                                      2}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cli_testing
