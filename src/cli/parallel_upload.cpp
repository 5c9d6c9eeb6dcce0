#include "cli/parallel_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/exchange_failure.h"
#include "cli/journal.h"
#include "cli/part_digest.h"
#include "cli/private_dirs.h"
#include "cli/retry.h"
#include "core/diag.h"
#include "net/transport.h"
#include "storage/chunk_plan.h"
#include "storage/chunked_upload.h"
#include "storage/node_client.h"
#include "storage/node_replies.h"
#include "storage/node_requests.h"

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t kPartSize = ChunkedUpload::CHUNK_SIZE;
// The content type the window's uploads carry.
constexpr char kContentType[] = "NoneType";
const std::string kNode = "the node";

std::int64_t mtime_ns(const struct stat &status) {
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

// Reads part n of the file into `buffer`; the bytes read, fewer when the file has become shorter.
std::string_view read_part(int fd, long long n, std::int64_t size, std::string &buffer) {
    const chunk_plan::ByteRange range = chunk_plan::chunk_range(n, size, kPartSize);
    const std::size_t length = static_cast<std::size_t>(range.end - range.start);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got = ::pread(fd, buffer.data() + done, length - done,
                                    static_cast<off_t>(range.start) + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw std::runtime_error(std::string("cannot read the file: ") + std::strerror(errno));
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return {buffer.data(), done};
}

std::int64_t part_bytes(long long n, std::int64_t size) {
    const chunk_plan::ByteRange range = chunk_plan::chunk_range(n, size, kPartSize);
    return range.end - range.start;
}

// Whether a reply says the node does not know the upload (any more): it expired, or was
// completed by a run that ended before it could note so, or never had the parts a journal names.
bool upload_unknown(const net::Outcome &outcome) {
    return outcome.reply && (outcome.reply->status == 404 ||
                             (outcome.reply->status == 400 &&
                              outcome.reply->body.find("never sent") != std::string::npos));
}

// Whether the node refused the part because its bytes are not those its Content-MD5 names (S3
// calls it BadDigest): it was damaged on the way, and sent again it may arrive whole.
bool digest_refused(const net::Outcome &outcome) {
    return outcome.reply && outcome.reply->status == 400 &&
           (outcome.reply->body.find("BadDigest") != std::string::npos ||
            outcome.reply->body.find("its Content-MD5 says") != std::string::npos);
}

std::string seconds_text(std::chrono::milliseconds wait) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(wait.count()) / 1000);
    return text;
}

// A part read from the file and its digest, waiting in a buffer of the pool for a connection.
struct ReadPart {
    long long number = 0;
    std::size_t buffer = 0;
    std::string_view bytes;
    PartDigest digest;
};

// The parts' sending: the parts the node has not acknowledged, shared out to one thread per
// connection, each part's record journaled before it counts. One more thread reads the parts
// into a pool of buffers (one more than the connections) and hashes each there, ahead of the
// connections, so that neither the reading nor the digest holds a connection up. A part that
// fails on the way, or comes back with an etag that is not its MD5, is sent again on a fresh
// connection after a wait, as often as the policy allows.
class Sending {
  public:
    Sending(const NodeTarget &target, const FileUpload &file, const std::atomic<bool> &stop, int fd,
            std::int64_t size, std::string upload_id, Journal &journal,
            std::map<long long, JournalPart> &acknowledged)
        : target_(target),
          file_(file),
          stop_(stop),
          fd_(fd),
          size_(size),
          upload_id_(std::move(upload_id)),
          journal_(journal),
          acknowledged_(acknowledged),
          resumed_(!acknowledged.empty()) {
        const long long part_count = chunk_plan::chunk_count(size, kPartSize);
        for (long long n = 1; n <= part_count; ++n) {
            if (acknowledged_.count(n) == 0) {
                todo_.push_back(n);
            } else {
                bytes_done_ += part_bytes(n, size);
            }
        }
    }

    // The bytes the node held before this run.
    std::int64_t bytes_done() const { return bytes_done_; }

    // Sends the parts on one thread per connection (fewer when there are fewer parts, or when
    // the system gives fewer threads), the parts read into `buffers`, and returns once every
    // thread has ended.
    void run(std::vector<net::Transport> &transports, std::vector<std::string> &buffers,
             UploadProgress &progress) {
        buffers_ = &buffers;
        for (std::size_t i = 0; i < buffers.size(); ++i) {
            free_buffers_.push_back(i);
        }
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
                ++running_;
            }
            try {
                workers.emplace_back([this, &transports, i] { work(transports[i]); });
            } catch (const std::system_error &error) {
                std::lock_guard<std::mutex> lock(mutex_);
                --running_;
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
                done = changed_.wait_for(lock, std::chrono::milliseconds(250),
                                         [&] { return running_ == 0; });
                bytes = bytes_done_;
                notes.swap(notes_);
                // Ctrl-C sets `stop` from a signal handler, which cannot wake the threads.
                if (stop_) {
                    changed_.notify_all();
                }
            }
            for (const std::string &note : notes) {
                progress.note(file_.path + ": " + note);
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

    // After run(): why the parts stopped, if they failed.
    const std::string &failure() const { return failure_; }
    // After run(): the node did not know the journaled upload before any part of this run.
    bool upload_forgotten() const { return forgotten_; }
    long long parts_sent() const { return parts_sent_; }
    long long retries() const { return retries_; }
    std::int64_t bytes_at_end() const { return bytes_done_; }

  private:
    bool ending() const { return !failure_.empty() || stop_ || workers_gone_; }

    void fail(const std::string &text) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failure_.empty()) {
            failure_ = text;
        }
        changed_.notify_all();
    }

    void read_all() {
        try {
            for (const long long n : todo_) {
                std::size_t buffer = 0;
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    changed_.wait(lock, [&] { return ending() || !free_buffers_.empty(); });
                    if (ending()) {
                        break;
                    }
                    buffer = free_buffers_.back();
                    free_buffers_.pop_back();
                }
                const std::string_view bytes = read_part(fd_, n, size_, (*buffers_)[buffer]);
                if (static_cast<std::int64_t>(bytes.size()) != part_bytes(n, size_)) {
                    fail("part " + std::to_string(n) +
                         ": the file became shorter while it was sent");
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
        reading_done_ = true;
        changed_.notify_all();
    }

    std::optional<ReadPart> take() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return ending() || !ready_.empty() || reading_done_; });
        if (ending() || ready_.empty()) {
            return std::nullopt;
        }
        ReadPart part = ready_.front();
        ready_.pop_front();
        return part;
    }

    void give_back(std::size_t buffer) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_buffers_.push_back(buffer);
        changed_.notify_all();
    }

    // Whether a part may go again after failing with `why`, after the wait; false once it may
    // not, or when a stop came during the wait (the part then stays unsent, and resumable).
    bool again(int attempt, const std::string &why, const net::Outcome &outcome,
               net::Transport &transport, std::mt19937 &random) {
        if (attempt >= file_.policy.retries) {
            fail(why);
            return false;
        }
        const std::chrono::milliseconds wait = backoff(attempt + 1, outcome, random);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++retries_;
            notes_.push_back(why + ": sending it again in " + seconds_text(wait) + " (retry " +
                             std::to_string(attempt + 1) + " of " +
                             std::to_string(file_.policy.retries) + ")");
        }
        if (!sleep_unless(stop_, wait)) {
            return false;
        }
        // The old connection may be the broken part of the path.
        transport = net::Transport(target_.ca_bundle);
        return true;
    }

    // Sends the part until the node holds it as it was read; false after a failure or a stop.
    bool send(const ReadPart &part, net::Transport &transport, std::mt19937 &random) {
        const long long n = part.number;
        const diag::LinePrefix named("part " + std::to_string(n) + ": ");
        const std::string hex = part.digest.hex();
        std::optional<Json> etag;
        for (int attempt = 0;; ++attempt) {
            net::Request request =
                bounded(node_requests::part(target_.host, target_.port, target_.bearer, file_.key,
                                            upload_id_, n, kPartLimit),
                        file_.policy);
            request.form_file->data = part.bytes;
            request.headers.push_back(part.digest.content_md5_header());
            if (file_.rate != nullptr) {
                request.pace_form_file = [rate = file_.rate](std::size_t wanted) {
                    return rate->take(wanted);
                };
            }
            const net::Outcome outcome = transport.perform(request);
            etag = decide_part(outcome).value;
            std::string why;
            if (etag) {
                if (!etag_contradicts(*etag, hex)) {
                    break;
                }
                why = "part " + std::to_string(n) + ": the node's etag " + to_ascii_json(*etag) +
                      " is not the MD5 of the part (" + hex + "): it was damaged on the way";
            } else if (digest_refused(outcome)) {
                why = "part " + std::to_string(n) +
                      ": the node found that the part was damaged on the way (400)";
            } else {
                why = "part " + std::to_string(n) + ": " + exchange_failure(outcome, kNode);
                if (resumed_ && upload_unknown(outcome)) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    forgotten_ = forgotten_ || parts_sent_ == 0;
                    if (failure_.empty()) {
                        failure_ = why + " (the node no longer knows this upload)";
                    }
                    changed_.notify_all();
                    return false;
                }
                if (!transient(outcome)) {
                    fail(why);
                    return false;
                }
            }
            if (!again(attempt, why, outcome, transport, random)) {
                return false;
            }
        }
        JournalPart record{n, std::move(*etag), hex, {}};
        std::lock_guard<std::mutex> lock(mutex_);
        std::string error;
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

    void work(net::Transport &transport) {
        try {
            std::mt19937 random(std::random_device{}());
            while (const std::optional<ReadPart> part = take()) {
                const bool sent = send(*part, transport, random);
                give_back(part->buffer);
                if (!sent) {
                    break;
                }
            }
        } catch (const std::exception &error) {
            fail(error.what());
        }
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
        changed_.notify_all();
    }

    const NodeTarget &target_;
    const FileUpload &file_;
    const std::atomic<bool> &stop_;
    const int fd_;
    const std::int64_t size_;
    const std::string upload_id_;
    Journal &journal_;
    std::map<long long, JournalPart> &acknowledged_;
    const bool resumed_;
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
    std::int64_t bytes_done_ = 0;
    long long parts_sent_ = 0;
    long long retries_ = 0;
};

// One file's upload, step by step: open the file, decide whether to go on with an earlier
// upload or start a new one, send the parts, complete. A step that fails says why.
class FileUploader {
  public:
    FileUploader(const NodeTarget &target, const FileUpload &file, const std::atomic<bool> &stop,
                 UploadProgress &progress)
        : target_(target), file_(file), stop_(stop), progress_(progress) {}

    FileReport run() {
        std::optional<std::string> failure = open();
        if (!failure) {
            failure = lock();
        }
        if (!failure) {
            failure = decide();
        }
        bool started_over = false;
        while (!failure && !ended_) {
            failure = send();
            if (!failure && !ended_) {
                failure = complete();
            }
            if (failure && forgotten_ && !started_over) {
                // Once only: a new upload that the node forgets at once is not chased.
                started_over = true;
                failure = start_over();
            }
        }
        if (failure) {
            report_.outcome = FileReport::Outcome::failed;
            report_.message = file_.path + ": " + *failure;
        }
        report_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        return report_;
    }

  private:
    // The file, when it is a regular one, and what its journal would be; one connection per part
    // in flight, and one buffer more than them, so that a part is read and hashed while the
    // others go. The transports are made here, before any thread, so that libcurl's set-up runs
    // once on this thread.
    std::optional<std::string> open() {
        // What is not a regular file is refused before it is opened: opening a FIFO for reading
        // waits for a writer, and opening a device may act on it. Nor does the open wait, for
        // something put in the file's place in between. In a folder, a symbolic link put in the
        // file's place is not followed.
        if (::stat(file_.path.c_str(), &status_) != 0) {
            return std::string("cannot open: ") + std::strerror(errno);
        }
        if (S_ISREG(status_.st_mode)) {
            fd_ = Descriptor(::open(file_.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC |
                                                            (file_.follow_link ? 0 : O_NOFOLLOW)));
            if (fd_.get() < 0 || ::fstat(fd_.get(), &status_) != 0) {
                return std::string("cannot open: ") + std::strerror(errno);
            }
        }
        if (S_ISDIR(status_.st_mode)) {
            return "is a directory";
        }
        if (!S_ISREG(status_.st_mode)) {
            return "is not a regular file";
        }
        std::error_code code;
        const std::filesystem::path absolute = std::filesystem::absolute(file_.path, code);
        want_ = JournalHeader{target_.account,
                              target_.node,
                              target_.port,
                              file_.key,
                              absolute.lexically_normal().string(),
                              static_cast<std::int64_t>(status_.st_size),
                              mtime_ns(status_),
                              kPartSize,
                              {}};
        std::string error;
        if (!make_private_dir(file_.journal_dir, error)) {
            return error;
        }
        journal_file_ = journal_path(file_.journal_dir, want_);
        part_count_ = chunk_plan::chunk_count(want_.size, kPartSize);
        report_.size = want_.size;
        report_.parts = part_count_;
        const int jobs =
            static_cast<int>(std::max<long long>(1, std::min<long long>(file_.jobs, part_count_)));
        for (int i = 0; i < jobs; ++i) {
            transports_.emplace_back(target_.ca_bundle);
        }
        buffers_.resize(static_cast<std::size_t>(jobs) + 1);
        for (std::string &buffer : buffers_) {
            buffer.resize(static_cast<std::size_t>(
                std::min(kPartSize, std::max<std::int64_t>(want_.size, 1))));
        }
        return std::nullopt;
    }

    // One run at a time per file, from before its journal is read until after it is kept.
    std::optional<std::string> lock() {
        bool busy = false;
        std::string error;
        lock_ = UploadLock::take(journal_file_, busy, error);
        if (busy) {
            return std::string("another run is uploading this file: not sent again");
        }
        if (!lock_) {
            return error;
        }
        return std::nullopt;
    }

    // Under --resume: ends here when the node completed the upload of the file as it is now,
    // and goes on with the journaled upload when the file is still the one it sent. A new upload
    // otherwise.
    std::optional<std::string> decide() {
        try {
            if (file_.resume) {
                std::string error;
                std::optional<std::string> text = read_journal(journal_file_, error);
                if (!error.empty()) {
                    return error;
                }
                if (!text) {
                    if (std::optional<std::string> done =
                            read_journal(completed_path(journal_file_), error)) {
                        return decide_completed(*done);
                    }
                    progress_.note(file_.path +
                                   ": no interrupted upload to resume: starting a new one");
                } else if (std::optional<std::string> failure = go_on_with(*text)) {
                    return failure;
                }
                if (ended_) {
                    return std::nullopt;
                }
            }
            if (!journal_) {
                return start_new();
            }
        } catch (const std::exception &failure) {
            return std::string(failure.what());
        }
        return std::nullopt;
    }

    std::optional<std::string> decide_completed(const std::string &text) {
        std::optional<JournalContent> content = parse_journal(text);
        const Check check = content ? same_file(*content) : Check::changed;
        if (check == Check::stopped) {
            report_.outcome = FileReport::Outcome::interrupted;
            ended_ = true;
            return std::nullopt;
        }
        if (check == Check::same) {
            report_.outcome = FileReport::Outcome::already_uploaded;
            ended_ = true;
            return std::nullopt;
        }
        progress_.note(file_.path + ": the file changed since it was uploaded: uploading it again");
        return start_new();
    }

    std::optional<std::string> go_on_with(const std::string &text) {
        std::optional<JournalContent> content = parse_journal(text);
        if (!content || !content->header.same_target(want_)) {
            progress_.note(file_.path +
                           ": the journal of the interrupted upload cannot be used: starting "
                           "again from the first part");
            return std::nullopt;
        }
        switch (same_file(*content)) {
            case Check::stopped:
                report_.outcome = FileReport::Outcome::interrupted;
                ended_ = true;
                return std::nullopt;
            case Check::changed:
                progress_.note(file_.path +
                               ": the file changed since the interrupted upload: starting again "
                               "from the first part");
                return std::nullopt;
            case Check::same:
                break;
        }
        acknowledged_ = std::move(content->parts);
        report_.parts_resumed = static_cast<long long>(acknowledged_.size());
        want_.upload_id = content->header.upload_id;
        resumed_ = true;
        std::string error;
        if (!(journal_ = Journal::reopen(journal_file_, content->whole_bytes, error))) {
            return error;
        }
        return std::nullopt;
    }

    enum class Check { same, changed, stopped };

    // Whether the file holds what the journal says was sent: its size, its time stamp and the
    // hashes of its parts, read with progress shown and a stop obeyed.
    Check same_file(const JournalContent &content) {
        if (!content.header.same_target(want_) || content.header.size != want_.size ||
            content.header.mtime_ns != want_.mtime_ns) {
            return Check::changed;
        }
        std::int64_t total = 0;
        for (const auto &part : content.parts) {
            total += part_bytes(part.first, want_.size);
        }
        std::int64_t done = 0;
        progress_.checking(0, total);
        for (const auto &[n, record] : content.parts) {
            if (stop_) {
                progress_.ended();
                return Check::stopped;
            }
            const std::string_view bytes = read_part(fd_.get(), n, want_.size, buffers_[0]);
            if (record.md5.empty() ? sha256_hex(bytes) != record.sha256
                                   : PartDigest::of(bytes).hex() != record.md5) {
                progress_.ended();
                return Check::changed;
            }
            done += part_bytes(n, want_.size);
            progress_.checking(done, total);
        }
        progress_.ended();
        return Check::same;
    }

    std::optional<std::string> start_new() {
        std::error_code code;
        if (!file_.resume && std::filesystem::exists(journal_file_, code)) {
            progress_.note(file_.path +
                           ": an interrupted upload of this file is not resumed "
                           "(no --resume): starting a new one");
        }
        const std::optional<net::Outcome> outcome =
            exchange("create", node_requests::create(target_.host, target_.port, target_.bearer,
                                                     file_.key, kContentType, kCreateLimit));
        if (!outcome) {
            report_.outcome = FileReport::Outcome::interrupted;
            ended_ = true;
            return std::nullopt;
        }
        const std::optional<UploadId> id = decide_create(*outcome).value;
        if (!id) {
            return "create: " + exchange_failure(*outcome, kNode);
        }
        if (!id->is_string()) {
            return std::string("create: the node's upload id is not a text");
        }
        want_.upload_id = id->get<std::string>();
        std::string error;
        if (!(journal_ = Journal::create(journal_file_, want_, error))) {
            return error;
        }
        return std::nullopt;
    }

    // The node did not know the journaled upload before this run sent anything: its journal goes
    // aside, and the file goes whole to a new upload.
    std::optional<std::string> start_over() {
        forgotten_ = false;
        resumed_ = false;
        journal_.reset();
        std::string error;
        const std::optional<std::string> aside = set_aside(journal_file_, error);
        if (!aside) {
            return error;
        }
        progress_.note(file_.path +
                       ": the node no longer knows the interrupted upload; its journal is set "
                       "aside as " +
                       *aside + ": starting a new one");
        acknowledged_.clear();
        report_.parts_resumed = 0;
        try {
            return start_new();
        } catch (const std::exception &failure) {
            return std::string(failure.what());
        }
    }

    // `request` sent, and sent again after a wait only while the connection could not even be
    // made, since any other failure may come after the node acted on it. Nothing when a stop
    // came during a wait.
    std::optional<net::Outcome> exchange(const std::string &name, const net::Request &request) {
        std::mt19937 random(std::random_device{}());
        for (int attempt = 0;; ++attempt) {
            net::Outcome outcome = transports_[0].perform(bounded(request, file_.policy));
            if (!never_sent(outcome) || attempt >= file_.policy.retries) {
                return outcome;
            }
            const std::chrono::milliseconds wait = backoff(attempt + 1, outcome, random);
            ++report_.retries;
            progress_.note(file_.path + ": " + name + ": " + exchange_failure(outcome, kNode) +
                           ": sending it again in " + seconds_text(wait) + " (retry " +
                           std::to_string(attempt + 1) + " of " +
                           std::to_string(file_.policy.retries) + ")");
            if (!sleep_unless(stop_, wait)) {
                return std::nullopt;
            }
        }
    }

    std::optional<std::string> send() {
        Sending sending(target_, file_, stop_, fd_.get(), want_.size, want_.upload_id, *journal_,
                        acknowledged_);
        const std::int64_t already = sending.bytes_done();
        progress_.started(want_.size, already);
        sending.run(transports_, buffers_, progress_);
        progress_.ended();
        report_.parts_sent += sending.parts_sent();
        report_.retries += sending.retries();
        report_.bytes_sent += sending.bytes_at_end() - already;
        // The records of the last second go to the disk before the file's outcome counts.
        std::string error;
        const bool synced = journal_->sync(error);
        if (!sending.failure().empty()) {
            forgotten_ = sending.upload_forgotten();
            return sending.failure();
        }
        if (!synced) {
            return error;
        }
        if (static_cast<long long>(acknowledged_.size()) != part_count_) {
            report_.outcome = FileReport::Outcome::interrupted;
            ended_ = true;
        }
        return std::nullopt;
    }

    // The completion, once every part is acknowledged and the file is as it was; the journal is
    // kept as the completed one only after the node has completed the upload.
    std::optional<std::string> complete() {
        struct stat after {};
        if (::fstat(fd_.get(), &after) != 0 || after.st_size != status_.st_size ||
            mtime_ns(after) != want_.mtime_ns) {
            return std::string("the file changed while it was sent: no completion sent");
        }
        std::vector<PartRecord> parts;
        parts.reserve(acknowledged_.size());
        for (const auto &[n, record] : acknowledged_) {
            parts.push_back({n, record.etag});
        }
        try {
            const std::string body = to_ascii_json(completion_document(parts));
            const std::optional<net::Outcome> outcome =
                exchange("completion",
                         node_requests::completion(target_.host, target_.port, target_.bearer,
                                                   file_.key, kContentType, want_.upload_id, body));
            if (!outcome) {
                report_.outcome = FileReport::Outcome::interrupted;
                ended_ = true;
                return std::nullopt;
            }
            if (!decide_completion(*outcome).value) {
                std::string text = "completion: " + exchange_failure(*outcome, kNode);
                if (resumed_ && report_.parts_sent == 0 && upload_unknown(*outcome)) {
                    forgotten_ = true;
                } else if (transient(*outcome)) {
                    // The node may have completed it all the same.
                    text +=
                        "; every part is sent and the upload is kept: see with `wendrake-cli "
                        "ls " +
                        target_.node + "` whether " + file_.key +
                        " is there, and run the same command with --resume otherwise";
                }
                return text;
            }
        } catch (const std::exception &failure) {
            return std::string(failure.what());
        }
        std::string error;
        if (!mark_completed(journal_file_, error)) {
            progress_.note(file_.path + ": uploaded, but " + error);
        }
        report_.outcome = FileReport::Outcome::done;
        ended_ = true;
        return std::nullopt;
    }

    const NodeTarget &target_;
    const FileUpload &file_;
    const std::atomic<bool> &stop_;
    UploadProgress &progress_;
    const Clock::time_point start_ = Clock::now();
    FileReport report_;
    bool ended_ = false;      // the file needs no more steps
    bool resumed_ = false;    // the upload is the journaled one of an earlier run
    bool forgotten_ = false;  // the node did not know the journaled upload

    Descriptor fd_{-1};
    struct stat status_ {};
    JournalHeader want_;
    std::string journal_file_;
    std::optional<UploadLock> lock_;
    long long part_count_ = 0;
    std::vector<net::Transport> transports_;
    std::vector<std::string> buffers_;
    std::map<long long, JournalPart> acknowledged_;
    std::optional<Journal> journal_;
};

}  // namespace

FileReport upload_file(const NodeTarget &target, const FileUpload &file,
                       const std::atomic<bool> &stop, UploadProgress &progress) {
    return FileUploader(target, file, stop, progress).run();
}

}  // namespace cli
