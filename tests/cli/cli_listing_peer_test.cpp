#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "cli_service.h"
#include "support/tls_peer.h"

// wendrake-cli's listing output against a loopback peer that plays the account service and the
// node on one port, so that a test chooses every key the node lists.
namespace cli_testing {
namespace {

using testing_support::PeerReply;
using testing_support::ReceivedRequest;
using testing_support::TlsPeer;
using Outcome = CliService::Run;

class CliListingPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        peer_.on_request([this](const ReceivedRequest &request) {
            if (request.target.rfind("/api/vps/get_activation_quarn", 0) == 0) {
                return PeerReply::json(200, R"({"data": [{"dedicatedip": "127.0.0.1"}]})");
            }
            if (request.target.rfind("/nixls", 0) == 0) {
                const std::lock_guard<std::mutex> lock(mutex_);
                return PeerReply::json(200, listing_);
            }
            return PeerReply::json(404, "{}");
        });
        const std::filesystem::path session = temp_.path() / "runtime" / "wendrake";
        std::filesystem::create_directories(session);
        ::chmod(session.parent_path().c_str(), 0700);
        ::chmod(session.c_str(), 0700);
        std::ofstream(session / "session") << "m@example.com\n" << std::string(64, 'a') << "\n";
        ::chmod((session / "session").c_str(), 0600);
        const std::string port = std::to_string(peer_.port());
        ::setenv("XDG_RUNTIME_DIR", session.parent_path().c_str(), 1);
        ::setenv("WENDRAKE_ACCOUNT_URL", ("https://127.0.0.1:" + port).c_str(), 1);
        ::setenv("WENDRAKE_NODE_PORT", port.c_str(), 1);
        ::setenv("WENDRAKE_CA_BUNDLE", testing_support::pki_file("ca.pem").c_str(), 1);
    }

    // The node lists these keys (written as JSON texts).
    void list(const std::vector<std::string> &json_keys) {
        std::string body = R"({"links": [)";
        for (std::size_t i = 0; i < json_keys.size(); ++i) {
            body += (i == 0 ? R"({"key": ")" : R"(, {"key": ")") + json_keys[i] + "\"}";
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        listing_ = body + "]}";
    }

    // wendrake-cli run through /bin/sh -c `script`, which gets the executable as $0 and
    // `arguments` as "$@"; its status and standard output and error.
    Outcome run(const std::string &script, const std::vector<std::string> &arguments) {
        std::vector<std::string> words = {"-c", script, CLI_EXECUTABLE};
        words.insert(words.end(), arguments.begin(), arguments.end());
        const std::filesystem::path err = temp_.path() / "cli.err";
        Outcome result;
        {
            ServiceProcess process(words, "", err, "/bin/sh");
            while (const std::optional<std::string> line = process.line()) {
                result.out += *line + "\n";
            }
            result.status = process.wait();
        }
        result.err = service_testing::file_text(err);
        return result;
    }

    TempDir temp_;
    TlsPeer peer_{"127.0.0.1", 0};
    std::mutex mutex_;
    std::string listing_ = R"({"links": []})";
};

// One key of 200,000 levels, as the window's tests list: each level on a line of its own, the
// indentation stopping at 64 levels, written as it goes instead of built whole (which would take
// memory in the square of the depth).
TEST_F(CliListingPeer, WritesATwoHundredThousandLevelKeyAsATree) {
    constexpr std::size_t kLevels = 200000;
    constexpr std::size_t kMostIndented = 64;
    std::string key = "d";
    for (std::size_t level = 1; level < kLevels; ++level) {
        key += "/d";
    }
    list({key});
    std::vector<std::string> words = {"-c",     "exec \"$0\" \"$@\"", CLI_EXECUTABLE, "ls",
                                      "--tree", "127.0.0.1"};
    ServiceProcess process(words, "", temp_.path() / "cli.err", "/bin/sh");
    ASSERT_EQ(process.line(), "local");
    std::size_t level = 0;
    while (const std::optional<std::string> line = process.line()) {
        ++level;
        if (*line != std::string(2 * std::min(level, kMostIndented), ' ') + "d") {
            ADD_FAILURE() << "level " << level << ": \"" << *line << "\"";
            break;
        }
    }
    EXPECT_EQ(level, kLevels);
    EXPECT_EQ(process.wait(), 0) << service_testing::file_text(temp_.path() / "cli.err");
}

// Keys reach a terminal with their control bytes escaped, and a pipe byte for byte.
struct KeyOutput {
    const char *name;
    std::vector<std::string> arguments;
    bool terminal;
    std::string out;
};

void PrintTo(const KeyOutput &row, std::ostream *out) {
    *out << row.name;
}

class CliKeyOutput : public CliListingPeer, public ::testing::WithParamInterface<KeyOutput> {};

TEST_P(CliKeyOutput, EscapesControlBytesOnlyForATerminal) {
    const KeyOutput &c = GetParam();
    // ESC [ 2 J clears a screen; U+009B is a one-character CSI; the backslash is a key's own.
    list({R"(red\u001b[2Jkey)", R"(dir/a\\b)", R"(dir/c\u009b1mtab\tend)"});
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.begin(), "ls");
    arguments.emplace_back("127.0.0.1");
    // A terminal for standard output from python's pty module; its line discipline turns each
    // "\n" into "\r\n".
    const Outcome ran = run(c.terminal ? "exec python3 -c 'import pty, sys; "
                                         "sys.exit(pty.spawn(sys.argv[1:]) >> 8)' \"$0\" \"$@\""
                                       : "exec \"$0\" \"$@\"",
                            arguments);
    EXPECT_EQ(ran.status, 0) << ran.err;
    std::string out = ran.out;
    if (c.terminal) {
        for (std::size_t at; (at = out.find("\r\n")) != std::string::npos;) {
            out.replace(at, 2, "\n");
        }
    }
    EXPECT_EQ(out, c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CliKeyOutput,
    ::testing::Values(
        KeyOutput{"piped",
                  {},
                  false,
                  "red\x1b[2Jkey\ndir/a\\b\ndir/c\xc2\x9b"
                  "1mtab\tend\n"},
        KeyOutput{
            "terminal", {}, true, "red\\x1b[2Jkey\ndir/a\\\\b\ndir/c\\xc2\\x9b1mtab\\x09end\n"},
        KeyOutput{"tree_piped",
                  {"--tree"},
                  false,
                  "local\n  red\x1b[2Jkey\n  dir\n    a\\b\n    c\xc2\x9b"
                  "1mtab\tend\n"},
        KeyOutput{"tree_terminal",
                  {"--tree"},
                  true,
                  "local\n  red\\x1b[2Jkey\n  dir\n    a\\\\b\n    c\\xc2\\x9b1mtab\\x09end\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A standard output that cannot be written (a full disk, a reader gone) ends the run with status
// 1 and says so, whatever the command wrote.
struct BadOutput {
    const char *name;
    std::string script;
    std::vector<std::string> arguments;
    std::string message;
};

void PrintTo(const BadOutput &row, std::ostream *out) {
    *out << row.name;
}

class CliBadOutput : public CliListingPeer, public ::testing::WithParamInterface<BadOutput> {};

TEST_P(CliBadOutput, EndsWithStatusOne) {
    const BadOutput &c = GetParam();
    // Enough keys that the listing fills several output buffers.
    constexpr int kKeys = 20000;
    std::vector<std::string> keys;
    keys.reserve(kKeys);
    for (int i = 0; i < kKeys; ++i) {
        keys.push_back("dir/key-" + std::to_string(i));
    }
    list(keys);
    const Outcome ran = run(c.script, c.arguments);
    EXPECT_EQ(ran.status, 1) << ran.err;
    EXPECT_NE(ran.err.find("wendrake-cli: cannot write standard output: " + c.message),
              std::string::npos)
        << ran.err;
}

const std::string kToDevFull = "exec \"$0\" \"$@\" >/dev/full";
// The read end of the pipe is closed before the command starts, so that every write meets a
// reader that has gone; the status is the command's own (a death by SIGPIPE would be negative).
const std::string kToClosedPipe =
    "exec python3 -c 'import os, subprocess, sys; r, w = os.pipe(); os.close(r); "
    "status = subprocess.call(sys.argv[1:], stdout=w); "
    "sys.exit(status if status >= 0 else 128 - status)' \"$0\" \"$@\"";

INSTANTIATE_TEST_SUITE_P(
    Rows, CliBadOutput,
    ::testing::Values(
        BadOutput{"nodes_to_dev_full", kToDevFull, {"nodes"}, "No space left on device"},
        BadOutput{"ls_to_dev_full", kToDevFull, {"ls", "127.0.0.1"}, "No space left on device"},
        BadOutput{"tree_to_dev_full",
                  kToDevFull,
                  {"ls", "--tree", "127.0.0.1"},
                  "No space left on device"},
        BadOutput{"json_to_dev_full",
                  kToDevFull,
                  {"ls", "--json", "127.0.0.1"},
                  "No space left on device"},
        BadOutput{"ls_to_closed_pipe", kToClosedPipe, {"ls", "127.0.0.1"}, "Broken pipe"},
        BadOutput{"nodes_to_closed_pipe", kToClosedPipe, {"nodes"}, "Broken pipe"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cli_testing
