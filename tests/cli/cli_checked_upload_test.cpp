// wendrake-cli's folders, checked parts and rate limit, against the local storage service's
// executable for the account, and a node of the tests' own where a part must be damaged, an etag
// opaque or a key nested.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "cli_service.h"
#include "fake_node.h"
#include "support/tls_peer.h"

namespace cli_testing {
namespace {

namespace fs = std::filesystem;

std::string file_bytes(const fs::path &path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The account from the local storage service; its node 127.0.0.2 answered by a FakeNode.
class CliFakeNode : public CliService {
  public:
    void SetUp() override {
        CliService::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The service's authority for the account, the tests' for the node.
        const fs::path bundle = temp_.path() / "both-ca.pem";
        std::ofstream(bundle) << file_bytes(data_ / "tls" / "ca.pem")
                              << file_bytes(testing_support::pki_file("ca.pem"));
        ::setenv("WENDRAKE_CA_BUNDLE", bundle.c_str(), 1);
        ::setenv("WENDRAKE_NODE_PORT", std::to_string(node_.port()).c_str(), 1);
    }

    FakeNode node_;
};

// ---- checked parts ----

TEST_F(CliFakeNode, SendsAgainAPartThatArrivedDamaged) {
    const fs::path file = make_file("damaged.bin", 3 * kPart - 100, 5);
    node_.damage_once("damaged.bin", 2);
    const Run run_ = run({"upload", "--jobs", "2", kNode, file.string()});
    ASSERT_EQ(run_.status, 0) << run_.err;
    EXPECT_EQ(node_.arrivals("damaged.bin", 1), 1);
    EXPECT_EQ(node_.arrivals("damaged.bin", 2), 2);
    EXPECT_EQ(node_.arrivals("damaged.bin", 3), 1);
    EXPECT_NE(run_.err.find("part 2"), std::string::npos) << run_.err;
    // A damaged part is a retry like a failure on the way.
    EXPECT_NE(run_.err.find("damaged on the way: sending it again"), std::string::npos) << run_.err;
    EXPECT_NE(run_.out.find("1 exchange sent again"), std::string::npos) << run_.out;
    EXPECT_EQ(node_.objects()["damaged.bin"], file_bytes(file));
    for (const std::string &md5 : node_.content_md5s()) {
        EXPECT_EQ(md5.size(), 24u) << md5;
    }
}

TEST_F(CliFakeNode, FailsADamagedPartWithoutRetries) {
    const fs::path file = make_file("damaged.bin", 2 * kPart, 5);
    node_.damage_once("damaged.bin", 2);
    const Run run_ = run({"upload", "--jobs", "1", "--retries", "0", kNode, file.string()});
    EXPECT_EQ(run_.status, 1) << run_.err;
    EXPECT_EQ(node_.arrivals("damaged.bin", 2), 1);
    EXPECT_NE(run_.err.find("part 2: the node's etag"), std::string::npos) << run_.err;
    EXPECT_NE(run_.err.find("it was damaged on the way"), std::string::npos) << run_.err;
    EXPECT_EQ(node_.objects().count("damaged.bin"), 0u);
}

TEST_F(CliFakeNode, TakesEtagsThatAreNoMd5AsTheyCome) {
    const fs::path file = make_file("opaque.bin", 2 * kPart + 1, 6);
    node_.answer_etags(FakeNode::Etags::opaque);
    const Run run_ = run({"upload", kNode, file.string()});
    ASSERT_EQ(run_.status, 0) << run_.err;
    EXPECT_EQ(node_.arrivals("opaque.bin", 1), 1);
    EXPECT_EQ(node_.arrivals("opaque.bin", 2), 1);
    EXPECT_EQ(node_.arrivals("opaque.bin", 3), 1);
    EXPECT_EQ(node_.objects()["opaque.bin"], file_bytes(file));
}

// ---- folders ----

class CliFolder : public CliFakeNode {
  public:
    void SetUp() override {
        CliFakeNode::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        top_ = work_ / "photos";
        fs::create_directories(top_ / "2026" / "s\xC3\xBCmmer trip");
        write("a.txt", "a");
        write("empty", "");
        write("with blank.txt", "blank");
        write("2026/notes", "n");
        write("2026/s\xC3\xBCmmer trip/\xC3\x9F empty", "");
        fs::copy_file(make_file("big", kPart + 7, 8),
                      top_ / "2026" / "s\xC3\xBCmmer trip" / "z.bin");
        write("unreadable", "u");
        fs::permissions(top_ / "unreadable", fs::perms::none);
        fs::create_symlink("a.txt", top_ / "link");
        ASSERT_EQ(::mkfifo((top_ / "fifo").c_str(), 0600), 0);
    }
    void write(const std::string &relative, const std::string &bytes) {
        std::ofstream(top_ / relative, std::ios::binary) << bytes;
    }
    // The keys the node holds below `prefix`, with their bytes equal to the files below top_.
    void expect_uploaded(const std::string &prefix) {
        const std::map<std::string, std::string> objects = node_.objects();
        for (const char *relative :
             {"a.txt", "empty", "with blank.txt", "2026/notes",
              "2026/s\xC3\xBCmmer trip/\xC3\x9F empty", "2026/s\xC3\xBCmmer trip/z.bin"}) {
            const auto found = objects.find(prefix + "/" + relative);
            ASSERT_NE(found, objects.end()) << relative;
            EXPECT_EQ(found->second, file_bytes(top_ / relative)) << relative;
        }
        for (const char *left_out : {"link", "fifo"}) {
            EXPECT_EQ(objects.count(prefix + "/" + left_out), 0u) << left_out;
        }
    }
    bool root() const { return ::geteuid() == 0; }

    fs::path top_;
};

TEST_F(CliFolder, UploadsEveryRegularFileBelowUnderNestedKeys) {
    const Run upload = run({"upload", "-r", kNode, top_.string()});
    // Root reads the unreadable file too.
    EXPECT_EQ(upload.status, root() ? 0 : 1) << upload.err;
    expect_uploaded("photos");
    EXPECT_NE(upload.err.find("link: a symbolic link, not followed: skipped"), std::string::npos)
        << upload.err;
    EXPECT_NE(upload.err.find("fifo: not a regular file: skipped"), std::string::npos)
        << upload.err;
    const std::string summary =
        root() ? "7 files done, 2 skipped, 0 failed" : "6 files done, 2 skipped, 1 failed";
    EXPECT_NE(upload.out.find(summary), std::string::npos) << upload.out;
    if (!root()) {
        EXPECT_NE(upload.err.find("unreadable: cannot open"), std::string::npos) << upload.err;
    }

    const Run tree = run({"ls", "--tree", kNode, "photos/2026"});
    ASSERT_EQ(tree.status, 0) << tree.err;
    EXPECT_EQ(tree.out,
              "local\n  photos\n    2026\n      notes\n      s\xC3\xBCmmer trip\n"
              "        z.bin\n        \xC3\x9F empty\n");
}

TEST_F(CliFolder, PutsTheFilesUnderTheKeyOfAs) {
    const Run upload = run({"upload", "-r", "--as", "backup/p", kNode, top_.string()});
    EXPECT_EQ(upload.status, root() ? 0 : 1) << upload.err;
    expect_uploaded("backup/p");
}

// Cut while a file is under way (kill -9), then resumed: the cut file goes on with the parts
// its journal lacks, the rest follow.
TEST_F(CliFolder, ResumesWithTheFileThatWasCut) {
    fs::permissions(top_ / "unreadable", fs::perms::owner_read);
    node_.hold("z.bin");
    {
        const auto first = start({"upload", "-r", "--jobs", "1", kNode, top_.string()});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!node_.holding() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(node_.holding());
        first->signal(SIGKILL);
        first->wait();
    }
    node_.release();
    const std::map<std::string, std::string> completed = node_.objects();
    EXPECT_EQ(completed.count("photos/a.txt"), 1u);
    EXPECT_EQ(completed.count("photos/2026/s\xC3\xBCmmer trip/z.bin"), 0u);
    std::map<std::string, int> first_arrivals;
    for (const auto &object : completed) {
        first_arrivals[object.first] = node_.arrivals(object.first, 1);
    }

    const Run resumed = run({"upload", "-r", "--resume", kNode, top_.string()});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    expect_uploaded("photos");
    // The held part never got its reply to the client, so it goes again; the second part did
    // not go before.
    EXPECT_EQ(node_.arrivals("photos/2026/s\xC3\xBCmmer trip/z.bin", 1), 2);
    EXPECT_EQ(node_.arrivals("photos/2026/s\xC3\xBCmmer trip/z.bin", 2), 1);
    EXPECT_NE(resumed.out.find("photos/2026/s\xC3\xBCmmer trip/z.bin: 2 parts"), std::string::npos)
        << resumed.out;
    // The cut file went on with its upload, from its journal.
    EXPECT_EQ(resumed.err.find("z.bin: no interrupted upload to resume"), std::string::npos)
        << resumed.err;
    // The files completed before the cut are unchanged: their completed journals say so, and
    // they do not go again.
    for (const auto &[key, arrivals] : first_arrivals) {
        EXPECT_NE(resumed.out.find(" " + key + ": already uploaded\n"), std::string::npos)
            << key << "\n"
            << resumed.out;
        EXPECT_EQ(node_.arrivals(key, 1), arrivals) << key;
    }
    EXPECT_TRUE(journals().empty());
}

// ---- the rate limit ----

class CliRateLimit : public CliFakeNode, public ::testing::WithParamInterface<int> {};

// Timed at the node, from the upload's opening to the last part's arrival: the bytes on their
// way, without the start of the process or a disk on a busy machine.
TEST_P(CliRateLimit, SendsSixteenMebibytesAtFourPerSecondInAboutFourSeconds) {
    const fs::path file = make_file("limited.bin", 16 << 20, 9);
    const Run upload = run({"upload", "--limit-rate", "4M", "--jobs", std::to_string(GetParam()),
                            kNode, file.string()});
    ASSERT_EQ(upload.status, 0) << upload.err;
    EXPECT_GE(node_.sending_seconds(), 3.5) << upload.out;
    EXPECT_LE(node_.sending_seconds(), 5.0) << upload.out;
    EXPECT_EQ(node_.objects()["limited.bin"], file_bytes(file));
}

INSTANTIATE_TEST_SUITE_P(Jobs, CliRateLimit, ::testing::Values(1, 4),
                         [](const auto &info) { return "jobs_" + std::to_string(info.param); });

}  // namespace
}  // namespace cli_testing
