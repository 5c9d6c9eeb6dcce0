#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service_fixture.h"
#include "service_process.h"

namespace cli_testing {

using service_testing::ServiceProcess;
using service_testing::TempDir;

// One node of the local storage service, run from its executable on free loopback ports, and
// wendrake-cli run against it with its settings in the environment, logged in as the demo
// account. The runtime and state folders are the test's own.
class CliService : public ::testing::Test {
  public:
    static constexpr std::int64_t kPart = 4194304;
    static inline const std::string kNode = "127.0.0.2";

    void SetUp() override;

    struct Run {
        int status = -1;
        std::string out;
        std::string err;
    };
    // wendrake-cli with `arguments` and `input` on its standard input; with `journal_blocks`, no
    // file it writes may grow past that many blocks of 512 bytes, as on a disk that is full.
    Run run(const std::vector<std::string> &arguments, const std::string &input = "",
            std::optional<int> journal_blocks = std::nullopt);
    // wendrake-cli started and left running.
    std::unique_ptr<ServiceProcess> start(const std::vector<std::string> &arguments);

    // `size` bytes from a seeded generator, written as `name` in the work folder.
    std::filesystem::path make_file(const std::string &name, std::int64_t size, unsigned seed);
    // The service's log once it has stopped growing: it writes a request's line after the reply,
    // so the last lines may come after the client has gone.
    std::string log() const;
    // The lines of `text` that hold every one of `pieces`.
    static long count_lines(const std::string &text, const std::vector<std::string> &pieces);
    // Whether the node keeps an object with exactly the bytes of `file`.
    bool stored(const std::filesystem::path &file) const;
    // The upload journals in the state folder.
    std::vector<std::filesystem::path> journals() const;
    std::filesystem::path session_file() const { return runtime_ / "wendrake" / "session"; }

    TempDir temp_;
    std::filesystem::path data_;
    std::filesystem::path runtime_;
    std::filesystem::path state_;
    std::filesystem::path work_;
    std::filesystem::path service_log_;
    std::unique_ptr<ServiceProcess> service_;
    std::string mail_;
    std::string password_;
};

// Bytes are equal, read in blocks so that large files stay out of memory.
bool same_content(const std::filesystem::path &a, const std::filesystem::path &b);

}  // namespace cli_testing
