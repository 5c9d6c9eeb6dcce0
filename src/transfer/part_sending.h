#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "net/transport.h"
#include "transfer/journal.h"
#include "transfer/node_exchanges.h"
#include "transfer/part_digest.h"
#include "transfer/source_file.h"

// The parts' sending: the parts the node has not acknowledged, shared out to one thread per
// connection, each part's record journaled before it counts. One more thread reads the parts into
// a pool of buffers (one more than the connections) and hashes each there, ahead of the
// connections, so that neither the reading nor the digest holds a connection up.
namespace transfer {

class UploadProgress;

class PartSending {
  public:
    // `acknowledged` holds the parts an earlier run sent, and gets each part this run sends.
    // `name` begins the notes the progress is given.
    PartSending(const PartUpload &upload, const SourceFile &file, std::string name,
                const std::atomic<bool> &stop, Journal &journal,
                std::map<long long, JournalPart> &acknowledged);

    // The bytes the node held before this run.
    std::int64_t bytes_before() const { return bytes_before_; }

    // Sends the parts on one thread per connection (fewer when there are fewer parts, or when
    // the system gives fewer threads), the parts read into `buffers`, and returns once every
    // thread has ended; the progress is told from the calling thread.
    void run(std::vector<net::Transport> &transports, std::vector<std::string> &buffers,
             UploadProgress &progress);

    // After run(): why the parts stopped, if they failed.
    const std::string &failure() const { return failure_; }
    // After run(): the node did not know the journaled upload before any part of this run.
    bool upload_forgotten() const { return forgotten_; }
    long long parts_sent() const { return parts_sent_; }
    long long retries() const { return retries_; }
    std::int64_t bytes_at_end() const { return bytes_done_; }

  private:
    // A part read from the file and its digest, waiting in a buffer of the pool for a connection.
    struct ReadPart {
        long long number = 0;
        std::size_t buffer = 0;
        std::string_view bytes;
        PartDigest digest;
    };

    bool ending() const { return !failure_.empty() || stop_ || workers_gone_; }
    void fail(const std::string &text);
    void read_all();
    std::optional<ReadPart> take();
    void give_back(std::size_t buffer);
    // Sends the part until the node holds it, and journals it; false after a failure or a stop.
    bool send(const ReadPart &part, net::Transport &transport, std::mt19937 &random);
    void work(net::Transport &transport);

    const PartUpload &upload_;
    const SourceFile &file_;
    const std::string name_;
    const std::atomic<bool> &stop_;
    Journal &journal_;
    std::map<long long, JournalPart> &acknowledged_;
    std::vector<std::string> *buffers_ = nullptr;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<long long> todo_;
    std::vector<std::size_t> free_buffers_;
    std::deque<ReadPart> ready_;
    bool reading_done_ = false;
    bool workers_gone_ = false;
    std::vector<std::string> notes_;  // for the progress, shown by the thread that runs
    int running_ = 0;
    std::string failure_;
    bool forgotten_ = false;
    std::int64_t bytes_before_ = 0;
    std::int64_t bytes_done_ = 0;
    long long parts_sent_ = 0;
    long long retries_ = 0;
};

}  // namespace transfer
