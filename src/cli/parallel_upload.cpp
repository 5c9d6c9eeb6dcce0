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

// The parts' sending, shared by the workers.
struct Sending {
    Sending(const NodeTarget &target, const FileUpload &file, const std::atomic<bool> &stop, int fd,
            std::int64_t size, std::string upload_id, Journal &journal,
            std::map<long long, JournalPart> &acknowledged)
        : target(target),
          file(file),
          stop(stop),
          fd(fd),
          size(size),
          upload_id(std::move(upload_id)),
          journal(journal),
          acknowledged(acknowledged) {}

    const NodeTarget &target;
    const FileUpload &file;
    const std::atomic<bool> &stop;
    int fd;
    std::int64_t size;
    std::string upload_id;
    Journal &journal;
    std::map<long long, JournalPart> &acknowledged;
    bool resumed = false;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<long long> todo;
    std::size_t next = 0;
    int running = 0;
    std::string failure;
    std::int64_t bytes_done = 0;
    long long parts_sent = 0;

    void fail(const std::string &text) {
        std::lock_guard<std::mutex> lock(mutex);
        if (failure.empty()) {
            failure = text;
        }
    }

    std::optional<long long> take() {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failure.empty() || stop || next == todo.size()) {
            return std::nullopt;
        }
        return todo[next++];
    }

    void send(long long n, net::Transport &transport, std::string &buffer) {
        const std::string_view bytes = read_part(fd, n, size, buffer);
        if (static_cast<std::int64_t>(bytes.size()) != part_bytes(n, size)) {
            fail("part " + std::to_string(n) + ": the file became shorter while it was sent");
            return;
        }
        JournalPart record{n, nullptr, sha256_hex(bytes)};
        net::Request request = node_requests::part(target.host, target.port, target.bearer,
                                                   file.key, upload_id, n, kPartLimit);
        request.form_file->data = bytes;
        const net::Outcome outcome = transport.perform(request);
        std::optional<Json> etag = decide_part(outcome).value;
        if (!etag) {
            std::string text =
                "part " + std::to_string(n) + ": " + exchange_failure(outcome, kNode);
            if (resumed && outcome.reply && outcome.reply->status == 404) {
                // Open uploads expire on the node when they take no part for a while.
                text +=
                    " (the node no longer knows this upload: run again without --resume to "
                    "start it anew)";
            }
            fail(text);
            return;
        }
        record.etag = std::move(*etag);
        std::lock_guard<std::mutex> lock(mutex);
        std::string error;
        if (!journal.append(record, error)) {
            if (failure.empty()) {
                failure = "part " + std::to_string(n) + ": " + error;
            }
            return;
        }
        acknowledged[n] = std::move(record);
        bytes_done += static_cast<std::int64_t>(bytes.size());
        ++parts_sent;
    }

    void work(net::Transport &transport, std::string &buffer) {
        try {
            while (const std::optional<long long> n = take()) {
                send(*n, transport, buffer);
            }
        } catch (const std::exception &error) {
            fail(error.what());
        }
        std::lock_guard<std::mutex> lock(mutex);
        --running;
        changed.notify_all();
    }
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

}  // namespace

FileReport upload_file(const NodeTarget &target, const FileUpload &file,
                       const std::atomic<bool> &stop, UploadProgress &progress) {
    const Clock::time_point start = Clock::now();
    FileReport report;
    const auto failed = [&](const std::string &text) {
        report.outcome = FileReport::Outcome::failed;
        report.message = file.path + ": " + text;
        report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return report;
    };

    // What is not a regular file is refused before it is opened: opening a FIFO for reading waits
    // for a writer, and opening a device may act on it. The open itself does not wait either, for
    // something put in the file's place in between.
    struct stat status {};
    if (::stat(file.path.c_str(), &status) != 0) {
        return failed(std::string("cannot open: ") + std::strerror(errno));
    }
    const Descriptor fd(S_ISREG(status.st_mode)
                            ? ::open(file.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                            : -1);
    if (S_ISREG(status.st_mode) && (fd.get() < 0 || ::fstat(fd.get(), &status) != 0)) {
        return failed(std::string("cannot open: ") + std::strerror(errno));
    }
    if (S_ISDIR(status.st_mode)) {
        return failed("is a directory");
    }
    if (!S_ISREG(status.st_mode)) {
        return failed("is not a regular file");
    }
    std::error_code code;
    const std::filesystem::path absolute = std::filesystem::absolute(file.path, code);
    JournalHeader want{target.account,
                       target.node,
                       target.port,
                       file.key,
                       absolute.lexically_normal().string(),
                       static_cast<std::int64_t>(status.st_size),
                       mtime_ns(status),
                       kPartSize,
                       {}};
    std::string error;
    if (!make_private_dir(file.journal_dir, error)) {
        return failed(error);
    }
    const std::string journal_file = journal_path(file.journal_dir, want);
    const long long part_count = chunk_plan::chunk_count(want.size, kPartSize);

    // One connection and one buffer per part in flight; the transports are made here, before any
    // thread, so that libcurl's set-up runs once on this thread.
    const int jobs =
        static_cast<int>(std::max<long long>(1, std::min<long long>(file.jobs, part_count)));
    std::vector<net::Transport> transports;
    std::vector<std::string> buffers(static_cast<std::size_t>(jobs));
    for (int i = 0; i < jobs; ++i) {
        transports.emplace_back(target.ca_bundle);
        buffers[static_cast<std::size_t>(i)].resize(
            static_cast<std::size_t>(std::min(kPartSize, std::max<std::int64_t>(want.size, 1))));
    }

    std::map<long long, JournalPart> acknowledged;
    std::optional<Journal> journal;
    try {
        if (file.resume) {
            const std::optional<std::string> text = read_journal(journal_file, error);
            if (!error.empty()) {
                return failed(error);
            }
            std::optional<JournalContent> content;
            if (!text) {
                progress.note(file.path + ": no interrupted upload to resume: starting a new one");
            } else if ((content =
                            resumable(want, *text, fd.get(), buffers[0], progress, file.path))) {
                acknowledged = std::move(content->parts);
                want.upload_id = content->header.upload_id;
                if (!(journal = Journal::reopen(journal_file, content->whole_bytes, error))) {
                    return failed(error);
                }
            }
        }
        if (!journal) {
            if (!file.resume && std::filesystem::exists(journal_file, code)) {
                progress.note(file.path +
                              ": an interrupted upload of this file is not resumed "
                              "(no --resume): starting a new one");
            }
            const net::Outcome outcome = transports[0].perform(node_requests::create(
                target.host, target.port, target.bearer, file.key, kContentType, kCreateLimit));
            const std::optional<UploadId> id = decide_create(outcome).value;
            if (!id) {
                return failed("create: " + exchange_failure(outcome, kNode));
            }
            if (!id->is_string()) {
                return failed("create: the node's upload id is not a text");
            }
            want.upload_id = id->get<std::string>();
            if (!(journal = Journal::create(journal_file, want, error))) {
                return failed(error);
            }
        }
    } catch (const std::exception &failure) {
        return failed(failure.what());
    }
    report.parts_resumed = static_cast<long long>(acknowledged.size());

    Sending sending(target, file, stop, fd.get(), want.size, want.upload_id, *journal,
                    acknowledged);
    sending.resumed = !acknowledged.empty();
    for (long long n = 1; n <= part_count; ++n) {
        if (acknowledged.count(n) == 0) {
            sending.todo.push_back(n);
        } else {
            sending.bytes_done += part_bytes(n, want.size);
        }
    }
    const std::int64_t already = sending.bytes_done;
    progress.started(want.size, already);
    std::vector<std::thread> workers;
    sending.running = static_cast<int>(std::min<std::size_t>(jobs, sending.todo.size()));
    workers.reserve(static_cast<std::size_t>(sending.running));
    for (int i = 0; i < sending.running; ++i) {
        workers.emplace_back([&sending, &transports, &buffers, i] {
            sending.work(transports[static_cast<std::size_t>(i)],
                         buffers[static_cast<std::size_t>(i)]);
        });
    }
    for (bool done = false; !done;) {
        std::int64_t bytes = 0;
        {
            std::unique_lock<std::mutex> lock(sending.mutex);
            done = sending.changed.wait_for(lock, std::chrono::milliseconds(250),
                                            [&] { return sending.running == 0; });
            bytes = sending.bytes_done;
        }
        progress.advanced(bytes);
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    progress.ended();
    report.parts_sent = sending.parts_sent;
    report.bytes_sent = sending.bytes_done - already;
    if (!sending.failure.empty()) {
        return failed(sending.failure);
    }
    if (static_cast<long long>(acknowledged.size()) != part_count) {
        report.outcome = FileReport::Outcome::interrupted;
        report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return report;
    }
    // What was sent is the file only if nothing wrote to it meanwhile.
    struct stat after {};
    if (::fstat(fd.get(), &after) != 0 || after.st_size != status.st_size ||
        mtime_ns(after) != want.mtime_ns) {
        return failed("the file changed while it was sent: no completion sent");
    }

    std::vector<PartRecord> parts;
    parts.reserve(acknowledged.size());
    for (const auto &[n, record] : acknowledged) {
        parts.push_back({n, record.etag});
    }
    try {
        const std::string body = to_ascii_json(completion_document(parts));
        const net::Outcome outcome = transports[0].perform(node_requests::completion(
            target.host, target.port, target.bearer, file.key, kContentType, want.upload_id, body));
        if (!decide_completion(outcome).value) {
            return failed("completion: " + exchange_failure(outcome, kNode));
        }
    } catch (const std::exception &failure) {
        return failed(failure.what());
    }
    if (!remove_synced(journal_file, error)) {
        progress.note(file.path + ": uploaded, but " + error);
    }
    report.outcome = FileReport::Outcome::done;
    report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return report;
}

}  // namespace cli
