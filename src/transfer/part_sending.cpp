/*
 * Sends the parts of a file that are still to do, with one thread that reads and several that
 * send. The reader fills a free buffer, takes the digest and queues the part in ready_; a sender
 * takes it, sends it, journals it and gives the buffer back. One mutex guards the shared queues,
 * counters and failure text, and one condition variable announces their changes. The thread that
 * calls run reports progress meanwhile and joins the others at the end.
 */
#include "transfer/part_sending.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "storage/chunk_plan.h"
#include "transfer/file_upload.h"

namespace transfer {

PartSending::PartSending(const PartUpload &upload, const SourceFile &file, std::string name,
                         const std::atomic<bool> &stop, Journal &journal,
                         std::map<long long, JournalPart> &acknowledged)
    : upload_(upload),
      file_(file),
      name_(std::move(name)),
      stop_(stop),
      journal_(journal),
      acknowledged_(acknowledged) {
    const long long part_count = chunk_plan::chunk_count(file.size(), chunk_plan::kChunkSize);
    for (long long n = 1; n <= part_count; ++n) {
        // Parts acknowledged earlier are skipped but their bytes count as done, so progress starts
        // from there. Of three parts with the second acknowledged, 1 and 3 are left to do.
        if (acknowledged_.count(n) == 0) {
            todo_.push_back(n);
        } else {
            bytes_before_ += part_bytes(n, file.size());
        }
    }
    bytes_done_ = bytes_before_;
}

void PartSending::run(std::vector<net::Transport> &transports, std::vector<std::string> &buffers,
                      UploadProgress &progress) {
    buffers_ = &buffers;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        free_buffers_.push_back(i);
    }
    // More senders than parts would find nothing to take. With no part left this is 0, and the
    // loop below ends on its first round.
    const std::size_t wanted = std::min(transports.size(), todo_.size());
    std::vector<std::thread> workers;
    workers.reserve(wanted + 1);
    try {
        workers.emplace_back([this] { read_all(); });
    } catch (const std::system_error &error) {
        failure_ = std::string("cannot start a thread: ") + error.what();
        return;
    }
    for (std::size_t i = 0; i < wanted; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Counted before the thread exists: a sender that had not yet counted itself would let
            // the loop below see 0 and finish too early.
            ++running_;
        }
        try {
            workers.emplace_back([this, &transports, i] { work(transports[i]); });
        } catch (const std::system_error &error) {
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
            // A size of 1 means that only the reader runs, so nothing could be sent. With at least
            // one sender started, the upload goes on with fewer.
            if (workers.size() == 1) {
                failure_ = std::string("cannot start a thread: ") + error.what();
                changed_.notify_all();
            }
            break;
        }
    }
    for (bool done = false; !done;) {
        std::int64_t bytes = 0;
        std::vector<std::string> notes;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Wakes after 250 ms at the latest, to report progress and look at `stop`. Notes are
            // taken under the same lock that finds running_ at 0, so the last round still delivers
            // what the senders left.
            done = changed_.wait_for(lock, std::chrono::milliseconds(250),
                                     [&] { return running_ == 0; });
            bytes = bytes_done_;
            notes.swap(notes_);
            // Ctrl-C sets `stop` from a signal handler, which cannot wake the threads.
            if (stop_) {
                changed_.notify_all();
            }
        }
        // Reported without the mutex, so that a slow display does not hold up the senders.
        for (const std::string &note : notes) {
            progress.note(name_ + ": " + note);
        }
        progress.advanced(bytes);
    }
    {
        // The reader may wait for a buffer that no connection gives back any more.
        std::lock_guard<std::mutex> lock(mutex_);
        workers_gone_ = true;
        changed_.notify_all();
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
}

void PartSending::fail(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first failure is kept, as later ones are often its consequences.
    if (failure_.empty()) {
        failure_ = text;
    }
    changed_.notify_all();
}

void PartSending::read_all() {
    try {
        for (const long long n : todo_) {
            std::size_t buffer = 0;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // The number of buffers bounds how many parts are in memory: the reader waits here
                // until a sender gives one back.
                changed_.wait(lock, [&] { return ending() || !free_buffers_.empty(); });
                if (ending()) {
                    break;
                }
                buffer = free_buffers_.back();
                free_buffers_.pop_back();
            }
            // Reading and hashing happen outside the mutex, so senders can go on meanwhile.
            const std::string_view bytes = file_.read_part(n, (*buffers_)[buffer]);
            if (static_cast<std::int64_t>(bytes.size()) != part_bytes(n, file_.size())) {
                fail("part " + std::to_string(n) + ": the file became shorter while it was sent");
                break;
            }
            const PartDigest digest = PartDigest::of(bytes);
            std::lock_guard<std::mutex> lock(mutex_);
            ready_.push_back({n, buffer, bytes, digest});
            changed_.notify_all();
        }
    } catch (const std::exception &error) {
        fail(error.what());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Set after a failure as well, because a sender in take would otherwise wait for parts that
    // never come.
    reading_done_ = true;
    changed_.notify_all();
}

std::optional<PartSending::ReadPart> PartSending::take() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return ending() || !ready_.empty() || reading_done_; });
    // Parts still queued when reading is done are handed out first; an ending upload leaves them
    // unsent.
    if (ending() || ready_.empty()) {
        return std::nullopt;
    }
    ReadPart part = ready_.front();
    ready_.pop_front();
    return part;
}

void PartSending::give_back(std::size_t buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_buffers_.push_back(buffer);
    changed_.notify_all();
}

bool PartSending::send(const ReadPart &part, net::Transport &transport, std::mt19937 &random) {
    const long long n = part.number;
    PartSent sent = send_part(transport, upload_, n, part.bytes, part.digest, stop_, random,
                              [this](const std::string &note) {
                                  std::lock_guard<std::mutex> lock(mutex_);
                                  ++retries_;
                                  notes_.push_back(note);
                              });
    switch (sent.end) {
        case PartSent::End::held:
            break;
        case PartSent::End::upload_unknown: {
            std::lock_guard<std::mutex> lock(mutex_);
            // Counts only when no part has gone through in this run; once one has, the same answer
            // is an ordinary failure.
            forgotten_ = forgotten_ || parts_sent_ == 0;
            if (failure_.empty()) {
                failure_ = sent.why;
            }
            changed_.notify_all();
            return false;
        }
        case PartSent::End::failed:
            fail(sent.why);
            return false;
        case PartSent::End::stopped:
            return false;
    }
    JournalPart record{n, std::move(sent.etag), part.digest.hex(), {}};
    std::lock_guard<std::mutex> lock(mutex_);
    std::string error;
    // The mutex also keeps the senders' records from mixing in the journal. The part enters
    // acknowledged_ and the byte count only after its record is written, so neither runs ahead of
    // the journal.
    if (!journal_.append(record, error)) {
        if (failure_.empty()) {
            failure_ = "part " + std::to_string(n) + ": " + error;
        }
        changed_.notify_all();
        return false;
    }
    acknowledged_[n] = std::move(record);
    bytes_done_ += static_cast<std::int64_t>(part.bytes.size());
    ++parts_sent_;
    return true;
}

void PartSending::work(net::Transport &transport) {
    try {
        std::mt19937 random(std::random_device{}());
        while (const std::optional<ReadPart> part = take()) {
            const bool sent = send(*part, transport, random);
            // Given back only after send returns, since the part's bytes are in use until then,
            // and also when sending failed.
            give_back(part->buffer);
            if (!sent) {
                break;
            }
        }
    } catch (const std::exception &error) {
        fail(error.what());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Reached after an exception too; if the count stayed up, run would never return.
    --running_;
    changed_.notify_all();
}

}  // namespace transfer
