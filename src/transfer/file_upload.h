#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "transfer/node_target.h"
#include "transfer/rate_limit.h"
#include "transfer/retry.h"

// One file sent to a node as one multipart upload with several parts in flight: the window's
// create, parts and completion, each part on one of `jobs` kept connections, read and hashed
// ahead of them into a pool of buffers, and a journal that lets an interrupted upload go on.
namespace transfer {

struct FileUpload {
    std::string path;  // as given
    std::string key;
    int jobs = 1;
    bool resume = false;
    std::string journal_dir;
    ExchangePolicy policy;
    TokenBucket *rate = nullptr;  // shared by every part in flight; none: no limit
    bool follow_link = true;      // false: a symbolic link in the file's place fails the file
};

// What the user sees of one file: the byte count as it grows, and notes on what was decided.
class UploadProgress {
  public:
    // The parts begin; `already` bytes were sent by an earlier run.
    virtual void started(std::int64_t total, std::int64_t already) = 0;
    // Called now and then from the thread that called upload_file.
    virtual void advanced(std::int64_t done) = 0;
    virtual void ended() = 0;
    // The journaled parts' bytes being checked before an upload goes on: `done` of `total`.
    virtual void checking(std::int64_t done, std::int64_t total) = 0;
    virtual void note(const std::string &text) = 0;

  protected:
    ~UploadProgress() = default;
};

struct FileReport {
    // already_uploaded: under --resume, the last upload of the file as it is now was completed.
    enum class Outcome { done, already_uploaded, failed, interrupted };
    Outcome outcome = Outcome::failed;
    std::string message;  // why it failed: the file, the exchange, the status or the failure
    std::int64_t size = 0;
    long long parts = 0;  // of the whole file
    long long parts_sent = 0;
    long long parts_resumed = 0;
    long long retries = 0;  // exchanges sent again after a failure on the way or a damaged part
    std::int64_t bytes_sent = 0;
    double seconds = 0;
};

// Uploads the file; `stop` ends it between parts (the parts in flight finish and are journaled).
// A completion goes out only when every part has been acknowledged, and the journal is kept as
// the completed one only after the node has completed the upload. The upload of one file is
// locked for the whole call: a second call on the same file fails while the first runs.
FileReport upload_file(const NodeTarget &target, const FileUpload &file,
                       const std::atomic<bool> &stop, UploadProgress &progress);

}  // namespace transfer
