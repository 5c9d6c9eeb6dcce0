#include "cli/parallel_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/exchange_failure.h"
#include "cli/journal.h"
#include "cli/private_dirs.h"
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

// The parts' sending: the parts the node has not acknowledged, shared out to one thread per
// connection, each part's record journaled before it counts.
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
    // the system gives fewer threads) and returns once every thread has ended.
    void run(std::vector<net::Transport> &transports, std::vector<std::string> &buffers,
             UploadProgress &progress) {
        const std::size_t wanted = std::min(transports.size(), todo_.size());
        std::vector<std::thread> workers;
        workers.reserve(wanted);
        for (std::size_t i = 0; i < wanted; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++running_;
            }
            try {
                workers.emplace_back(
                    [this, &transports, &buffers, i] { work(transports[i], buffers[i]); });
            } catch (const std::system_error &error) {
                std::lock_guard<std::mutex> lock(mutex_);
                --running_;
                if (workers.empty()) {
                    failure_ = std::string("cannot start a thread: ") + error.what();
                }
                break;
            }
        }
        for (bool done = false; !done;) {
            std::int64_t bytes = 0;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                done = changed_.wait_for(lock, std::chrono::milliseconds(250),
                                         [&] { return running_ == 0; });
                bytes = bytes_done_;
            }
            progress.advanced(bytes);
        }
        for (std::thread &worker : workers) {
            worker.join();
        }
    }

    // After run(): why the parts stopped, if they failed.
    const std::string &failure() const { return failure_; }
    long long parts_sent() const { return parts_sent_; }
    std::int64_t bytes_at_end() const { return bytes_done_; }

  private:
    void fail(const std::string &text) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failure_.empty()) {
            failure_ = text;
        }
    }

    std::optional<long long> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_.empty() || stop_ || next_ == todo_.size()) {
            return std::nullopt;
        }
        return todo_[next_++];
    }

    void send(long long n, net::Transport &transport, std::string &buffer) {
        const std::string_view bytes = read_part(fd_, n, size_, buffer);
        if (static_cast<std::int64_t>(bytes.size()) != part_bytes(n, size_)) {
            fail("part " + std::to_string(n) + ": the file became shorter while it was sent");
            return;
        }
        JournalPart record{n, nullptr, sha256_hex(bytes)};
        net::Request request = node_requests::part(target_.host, target_.port, target_.bearer,
                                                   file_.key, upload_id_, n, kPartLimit);
        request.form_file->data = bytes;
        const net::Outcome outcome = transport.perform(request);
        std::optional<Json> etag = decide_part(outcome).value;
        if (!etag) {
            std::string text =
                "part " + std::to_string(n) + ": " + exchange_failure(outcome, kNode);
            if (resumed_ && outcome.reply && outcome.reply->status == 404) {
                // Open uploads expire on the node when they take no part for a while.
                text +=
                    " (the node no longer knows this upload: run again without --resume to "
                    "start it anew)";
            }
            fail(text);
            return;
        }
        record.etag = std::move(*etag);
        std::lock_guard<std::mutex> lock(mutex_);
        std::string error;
        if (!journal_.append(record, error)) {
            if (failure_.empty()) {
                failure_ = "part " + std::to_string(n) + ": " + error;
            }
            return;
        }
        acknowledged_[n] = std::move(record);
        bytes_done_ += static_cast<std::int64_t>(bytes.size());
        ++parts_sent_;
    }

    void work(net::Transport &transport, std::string &buffer) {
        try {
            while (const std::optional<long long> n = take()) {
                send(*n, transport, buffer);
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

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<long long> todo_;
    std::size_t next_ = 0;
    int running_ = 0;
    std::string failure_;
    std::int64_t bytes_done_ = 0;
    long long parts_sent_ = 0;
};

// The parts of an earlier run whose bytes the file still holds: all of them, or nothing with a
// note when the file is not the one that run sent.
std::optional<JournalContent> resumable(const JournalHeader &want, const std::string &text, int fd,
                                        std::string &buffer, UploadProgress &progress,
                                        const std::string &path) {
    std::optional<JournalContent> content = parse_journal(text);
    if (!content || !content->header.same_target(want)) {
        progress.note(path +
                      ": the journal of the interrupted upload cannot be used: starting "
                      "again from the first part");
        return std::nullopt;
    }
    bool same = content->header.size == want.size && content->header.mtime_ns == want.mtime_ns;
    for (auto part = content->parts.begin(); same && part != content->parts.end(); ++part) {
        same = sha256_hex(read_part(fd, part->first, want.size, buffer)) == part->second.sha256;
    }
    if (!same) {
        progress.note(path +
                      ": the file changed since the interrupted upload: starting again "
                      "from the first part");
        return std::nullopt;
    }
    return content;
}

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
            failure = decide();
        }
        if (!failure) {
            failure = send();
        }
        if (!failure && report_.outcome != FileReport::Outcome::interrupted) {
            failure = complete();
        }
        if (failure) {
            report_.outcome = FileReport::Outcome::failed;
            report_.message = file_.path + ": " + *failure;
        }
        report_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        return report_;
    }

  private:
    // The file, when it is a regular one, and what its journal would be; one connection and one
    // buffer per part in flight. The transports are made here, before any thread, so that
    // libcurl's set-up runs once on this thread.
    std::optional<std::string> open() {
        // What is not a regular file is refused before it is opened: opening a FIFO for reading
        // waits for a writer, and opening a device may act on it. Nor does the open wait, for
        // something put in the file's place in between.
        if (::stat(file_.path.c_str(), &status_) != 0) {
            return std::string("cannot open: ") + std::strerror(errno);
        }
        if (S_ISREG(status_.st_mode)) {
            fd_ = Descriptor(::open(file_.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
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
        const int jobs =
            static_cast<int>(std::max<long long>(1, std::min<long long>(file_.jobs, part_count_)));
        buffers_.resize(static_cast<std::size_t>(jobs));
        for (std::string &buffer : buffers_) {
            transports_.emplace_back(target_.ca_bundle);
            buffer.resize(static_cast<std::size_t>(
                std::min(kPartSize, std::max<std::int64_t>(want_.size, 1))));
        }
        return std::nullopt;
    }

    // Goes on with the journaled upload under --resume when the file is still the one it sent,
    // and starts a new upload otherwise.
    std::optional<std::string> decide() {
        std::string error;
        try {
            if (file_.resume) {
                const std::optional<std::string> text = read_journal(journal_file_, error);
                if (!error.empty()) {
                    return error;
                }
                std::optional<JournalContent> content;
                if (!text) {
                    progress_.note(file_.path +
                                   ": no interrupted upload to resume: starting a new one");
                } else if ((content = resumable(want_, *text, fd_.get(), buffers_[0], progress_,
                                                file_.path))) {
                    acknowledged_ = std::move(content->parts);
                    want_.upload_id = content->header.upload_id;
                    if (!(journal_ = Journal::reopen(journal_file_, content->whole_bytes, error))) {
                        return error;
                    }
                }
            }
            if (!journal_) {
                return start_new();
            }
        } catch (const std::exception &failure) {
            return std::string(failure.what());
        }
        report_.parts_resumed = static_cast<long long>(acknowledged_.size());
        return std::nullopt;
    }

    std::optional<std::string> start_new() {
        std::error_code code;
        if (!file_.resume && std::filesystem::exists(journal_file_, code)) {
            progress_.note(file_.path +
                           ": an interrupted upload of this file is not resumed "
                           "(no --resume): starting a new one");
        }
        const net::Outcome outcome = transports_[0].perform(node_requests::create(
            target_.host, target_.port, target_.bearer, file_.key, kContentType, kCreateLimit));
        const std::optional<UploadId> id = decide_create(outcome).value;
        if (!id) {
            return "create: " + exchange_failure(outcome, kNode);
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

    std::optional<std::string> send() {
        Sending sending(target_, file_, stop_, fd_.get(), want_.size, want_.upload_id, *journal_,
                        acknowledged_);
        const std::int64_t already = sending.bytes_done();
        progress_.started(want_.size, already);
        sending.run(transports_, buffers_, progress_);
        progress_.ended();
        report_.parts_sent = sending.parts_sent();
        report_.bytes_sent = sending.bytes_at_end() - already;
        if (!sending.failure().empty()) {
            return sending.failure();
        }
        if (static_cast<long long>(acknowledged_.size()) != part_count_) {
            report_.outcome = FileReport::Outcome::interrupted;
        }
        return std::nullopt;
    }

    // The completion, once every part is acknowledged and the file is as it was; the journal
    // goes only after the node has completed the upload.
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
            const net::Outcome outcome = transports_[0].perform(
                node_requests::completion(target_.host, target_.port, target_.bearer, file_.key,
                                          kContentType, want_.upload_id, body));
            if (!decide_completion(outcome).value) {
                return "completion: " + exchange_failure(outcome, kNode);
            }
        } catch (const std::exception &failure) {
            return std::string(failure.what());
        }
        std::string error;
        if (!remove_synced(journal_file_, error)) {
            progress_.note(file_.path + ": uploaded, but " + error);
        }
        report_.outcome = FileReport::Outcome::done;
        return std::nullopt;
    }

    const NodeTarget &target_;
    const FileUpload &file_;
    const std::atomic<bool> &stop_;
    UploadProgress &progress_;
    const Clock::time_point start_ = Clock::now();
    FileReport report_;

    Descriptor fd_{-1};
    struct stat status_ {};
    JournalHeader want_;
    std::string journal_file_;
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
