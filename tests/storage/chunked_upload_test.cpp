// The upload's chunk loop through a recording view: what the user is shown, in which order, and
// how that order meets the exchanges with the node and the staging files.
#include "storage/chunked_upload.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "core/client_state.h"
#include "core/settings.h"
#include "support/stdout_capture.h"
#include "support/tls_peer.h"

namespace {

namespace fs = std::filesystem;
using testing_support::PeerReply;
using testing_support::ReceivedRequest;
using testing_support::StdoutCapture;
using testing_support::TlsPeer;
using Calls = std::vector<std::string>;

constexpr std::int64_t kChunk = ChunkedUpload::CHUNK_SIZE;

std::size_t count_of(const TlsPeer &peer, const std::string &method) {
    std::size_t count = 0;
    for (const ReceivedRequest &request : peer.requests()) {
        count += request.method == method ? 1 : 0;
    }
    return count;
}

// Writes down every call, with what the node had received and what the working directory held at
// that moment; presses Cancel once chunk `cancel_at` is done.
class RecordingView : public UploadView {
  public:
    RecordingView(const TlsPeer &peer, std::int64_t cancel_at)
        : peer_(peer), cancel_at_(cancel_at) {}

    void phase_started(std::int64_t total_chunks) override {
        calls.push_back("started " + std::to_string(total_chunks) + state());
    }
    void chunk_done(std::int64_t n) override {
        calls.push_back("done " + std::to_string(n) + state());
        cancelled_ = cancelled_ || n == cancel_at_;
    }
    bool cancel_requested() override {
        calls.push_back(cancelled_ ? "cancel? yes" : "cancel? no");
        return cancelled_;
    }
    void phase_ended(PhaseEnd end, std::int64_t chunk) override {
        const char *how = end == PhaseEnd::completed   ? "completed"
                          : end == PhaseEnd::cancelled ? "cancelled"
                                                       : "failed";
        calls.push_back(std::string("ended ") + how + " " + std::to_string(chunk) + state());
    }

    Calls calls;

  private:
    // ", parts P, files F": the parts the node has had and the entries of the working directory.
    std::string state() const {
        std::size_t files = 0;
        for ([[maybe_unused]] const auto &entry : fs::directory_iterator(fs::current_path())) {
            ++files;
        }
        return ", parts " + std::to_string(count_of(peer_, "PUT")) + ", files " +
               std::to_string(files);
    }

    const TlsPeer &peer_;
    const std::int64_t cancel_at_;
    bool cancelled_ = false;
};

struct LoopCase {
    std::string name;
    std::int64_t size;
    std::int64_t cancel_at;  // 0: never
    int fail_at;             // the part answered with status 500; 0: none
    bool create_fails;
    Calls calls;
    bool completed;  // whether the completion was sent and the job succeeded
};

void PrintTo(const LoopCase &row, std::ostream *out) {
    *out << row.name;
}

// A node on loopback at the upload port, selected in the client state, and an empty working
// directory for the staging files.
class ChunkLoop : public ::testing::TestWithParam<LoopCase> {
  protected:
    void SetUp() override {
        client_state().gl_ipfs_url = "127.0.0.1";
        client_state().gl_access_token = "tok-loop";
        std::string name = ::testing::TempDir() + "chunk-loop-XXXXXX";
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        dir_ = name;
        fs::create_directory(dir_ / "work");
        previous_ = fs::current_path();
        fs::current_path(dir_ / "work");
    }
    void TearDown() override {
        fs::current_path(previous_);
        fs::remove_all(dir_);
    }

    fs::path dir_;
    fs::path previous_;
    TlsPeer peer_{"127.0.0.1",
                  static_cast<std::uint16_t>(std::stoi(std::string(Config::ipfs_port)))};
};

TEST_P(ChunkLoop, ShowsProgressThenCancelThenTheChunksResult) {
    const LoopCase &row = GetParam();
    const fs::path source = dir_ / "data.bin";
    std::ofstream(source, std::ios::binary) << std::string(static_cast<std::size_t>(row.size), 'd');
    peer_.on_request([&row](const ReceivedRequest &request) {
        if (request.method == "PUT") {
            const int n = std::stoi(request.target.substr(request.target.rfind('=') + 1));
            return n == row.fail_at
                       ? PeerReply::json(500, "{}")
                       : PeerReply::json(200, R"({"etag": "e)" + std::to_string(n) + R"("})");
        }
        if (request.target.find("&upload_id") != std::string::npos) {
            return row.create_fails ? PeerReply::json(500, "{}")
                                    : PeerReply::json(200, R"({"upload_id": "up-1"})");
        }
        return PeerReply::json(200, "{}");
    });

    RecordingView view(peer_, row.cancel_at);
    ChunkedUpload upload(source.string(), "data.bin", "data.bin");
    StdoutCapture capture;
    const bool done = upload.main(view);

    EXPECT_EQ(view.calls, row.calls);
    EXPECT_EQ(done, row.completed);
    EXPECT_EQ(count_of(peer_, "POST"), row.completed ? 2u : 1u);
    EXPECT_TRUE(fs::is_empty(fs::current_path()));
}

INSTANTIATE_TEST_SUITE_P(
    Courses, ChunkLoop,
    testing::Values(
        LoopCase{"EveryChunkSent",
                 2 * kChunk + 1,
                 0,
                 0,
                 false,
                 {"started 3, parts 0, files 0", "done 1, parts 1, files 0", "cancel? no",
                  "done 2, parts 2, files 0", "cancel? no", "done 3, parts 3, files 0",
                  "cancel? no", "ended completed 3, parts 3, files 0"},
                 true},
        LoopCase{"EmptyFile",
                 0,
                 0,
                 0,
                 false,
                 {"started 0, parts 0, files 0", "ended completed 0, parts 0, files 0"},
                 true},
        LoopCase{"CancelAfterChunkTwo",
                 3 * kChunk,
                 2,
                 0,
                 false,
                 {"started 3, parts 0, files 0", "done 1, parts 1, files 0", "cancel? no",
                  "done 2, parts 2, files 0", "cancel? yes", "ended cancelled 2, parts 2, files 0"},
                 false},
        LoopCase{"ChunkTwoFails",
                 3 * kChunk,
                 0,
                 2,
                 false,
                 {"started 3, parts 0, files 0", "done 1, parts 1, files 0", "cancel? no",
                  "done 2, parts 2, files 0", "cancel? no", "ended failed 2, parts 2, files 0"},
                 false},
        // Cancel is looked at before the chunk's own result.
        LoopCase{"CancelWhileChunkTwoFails",
                 3 * kChunk,
                 2,
                 2,
                 false,
                 {"started 3, parts 0, files 0", "done 1, parts 1, files 0", "cancel? no",
                  "done 2, parts 2, files 0", "cancel? yes", "ended cancelled 2, parts 2, files 0"},
                 false},
        // No chunk phase without an upload id: nothing is shown.
        LoopCase{"CreateFails", kChunk, 0, 0, true, {}, false}),
    [](const testing::TestParamInfo<LoopCase> &info) { return info.param.name; });

}  // namespace
