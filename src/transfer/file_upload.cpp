#include "transfer/file_upload.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "net/exchange_failure.h"
#include "net/transport.h"
#include "storage/chunk_plan.h"
#include "storage/node_client.h"
#include "storage/node_replies.h"
#include "storage/node_requests.h"
#include "transfer/file_journals.h"
#include "transfer/journal.h"
#include "transfer/node_exchanges.h"
#include "transfer/part_sending.h"
#include "transfer/source_file.h"
#include "transfer/upload_decisions.h"

namespace transfer {
namespace {

using Clock = std::chrono::steady_clock;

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
            failure = journals_->lock();
        }
        if (!failure) {
            failure = start();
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
    void tell(const std::string &note) {
        if (!note.empty()) {
            progress_.note(file_.path + ": " + note);
        }
    }

    // Ends the file's steps with `outcome`.
    std::optional<std::string> end(FileReport::Outcome outcome) {
        report_.outcome = outcome;
        ended_ = true;
        return std::nullopt;
    }

    // The file, when it is a regular one, and its journals; one connection per part in flight,
    // and one buffer more than them, so that a part is read and hashed while the others go. The
    // transports are made here, before any thread, so that libcurl's set-up runs once on this
    // thread.
    std::optional<std::string> open() {
        if (std::optional<std::string> refused = source_.open(file_.path, file_.follow_link)) {
            return refused;
        }
        std::error_code code;
        const std::filesystem::path absolute = std::filesystem::absolute(file_.path, code);
        want_ = JournalHeader{target_.account,
                              target_.node,
                              target_.port,
                              file_.key,
                              absolute.lexically_normal().string(),
                              source_.size(),
                              source_.mtime_ns(),
                              chunk_plan::kChunkSize,
                              {}};
        std::string error;
        journals_ = FileJournals::in(file_.journal_dir, want_, error);
        if (!journals_) {
            return error;
        }
        part_count_ = chunk_plan::chunk_count(want_.size, chunk_plan::kChunkSize);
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
                std::min(chunk_plan::kChunkSize, std::max<std::int64_t>(want_.size, 1))));
        }
        return std::nullopt;
    }

    // A new upload, the interrupted one, or none (the file is already uploaded), as the journals
    // and the bytes of their parts decide.
    std::optional<std::string> start() {
        try {
            FoundRecord interrupted;
            FoundRecord completed;
            if (!file_.resume) {
                interrupted.exists = journals_->interrupted_exists();
            } else {
                std::string error;
                interrupted = journals_->read_interrupted(error);
                if (!error.empty()) {
                    return error;
                }
                if (!interrupted.exists) {
                    completed = journals_->read_completed();
                }
            }
            const StartPlan plan = plan_start(file_.resume, want_, interrupted, completed);
            tell(plan.note);
            if (plan.step == StartPlan::Step::upload_new) {
                return start_new();
            }
            JournalContent &record = plan.step == StartPlan::Step::check_interrupted
                                         ? *interrupted.content
                                         : *completed.content;
            const Start start = start_after_check(
                plan.step, check_recorded_parts(source_, record, buffers_[0], stop_, progress_));
            tell(start.note);
            switch (start.kind) {
                case Start::Kind::upload_new:
                    return start_new();
                case Start::Kind::resume:
                    return go_on_with(record);
                case Start::Kind::already_uploaded:
                    return end(FileReport::Outcome::already_uploaded);
                case Start::Kind::interrupted:
                    return end(FileReport::Outcome::interrupted);
            }
        } catch (const std::exception &failure) {
            return std::string(failure.what());
        }
        return std::nullopt;
    }

    // The interrupted upload goes on: its parts count, and new records follow its last whole one.
    std::optional<std::string> go_on_with(JournalContent &record) {
        acknowledged_ = std::move(record.parts);
        report_.parts_resumed = static_cast<long long>(acknowledged_.size());
        want_.upload_id = record.header.upload_id;
        resumed_ = true;
        std::string error;
        if (!(journal_ = journals_->go_on(record, error))) {
            return error;
        }
        return std::nullopt;
    }

    std::optional<std::string> start_new() {
        const std::optional<net::Outcome> outcome =
            exchange(Exchange::create, "create",
                     node_requests::create(target_.host, target_.port, target_.bearer, file_.key,
                                           node_requests::kContentType, kCreateLimit));
        if (!outcome) {
            return end(FileReport::Outcome::interrupted);
        }
        const std::optional<UploadId> id = decide_create(*outcome).value;
        if (!id) {
            return "create: " + net::exchange_failure(*outcome, "the node");
        }
        if (!id->is_string()) {
            return std::string("create: the node's upload id is not a text");
        }
        want_.upload_id = id->get<std::string>();
        std::string error;
        if (!(journal_ = journals_->begin(want_, error))) {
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
        const std::optional<std::string> aside = journals_->set_aside(error);
        if (!aside) {
            return error;
        }
        tell("the node no longer knows the interrupted upload; its journal is set aside as " +
             *aside + ": starting a new one");
        acknowledged_.clear();
        report_.parts_resumed = 0;
        try {
            return start_new();
        } catch (const std::exception &failure) {
            return std::string(failure.what());
        }
    }

    // The create or the completion on the first connection, sent again as retry.h allows;
    // nothing when a stop came during a wait.
    std::optional<net::Outcome> exchange(Exchange kind, const std::string &name,
                                         const net::Request &request) {
        return send_exchange(transports_[0], kind, name, request, file_.policy, stop_,
                             [this](const std::string &note) {
                                 ++report_.retries;
                                 tell(note);
                             });
    }

    std::optional<std::string> send() {
        const PartUpload upload{target_,      file_.key,  want_.upload_id,
                                file_.policy, file_.rate, resumed_};
        PartSending sending(upload, source_, file_.path, stop_, *journal_, acknowledged_);
        const std::int64_t already = sending.bytes_before();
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
            return end(FileReport::Outcome::interrupted);
        }
        return std::nullopt;
    }

    // The completion, once every part is acknowledged and the file is as it was; the journal is
    // kept as the completed one only after the node has completed the upload.
    std::optional<std::string> complete() {
        if (!source_.unchanged_since_open()) {
            return std::string("the file changed while it was sent: no completion sent");
        }
        std::vector<PartRecord> parts;
        parts.reserve(acknowledged_.size());
        for (const auto &[n, record] : acknowledged_) {
            parts.push_back({n, record.etag});
        }
        try {
            const std::string body = to_ascii_json(completion_document(parts));
            const std::optional<net::Outcome> outcome = exchange(
                Exchange::completion, "completion",
                node_requests::completion(target_.host, target_.port, target_.bearer, file_.key,
                                          node_requests::kContentType, want_.upload_id, body));
            if (!outcome) {
                return end(FileReport::Outcome::interrupted);
            }
            const CompletionReading reading =
                read_completion_reply(decide_completion(*outcome).value, *outcome,
                                      resumed_ && report_.parts_sent == 0, target_.node, file_.key);
            switch (reading.verdict) {
                case CompletionReading::Verdict::completed:
                    break;
                case CompletionReading::Verdict::upload_unknown:
                    forgotten_ = true;
                    return reading.why;
                case CompletionReading::Verdict::failed:
                    return reading.why;
            }
        } catch (const std::exception &failure) {
            return std::string(failure.what());
        }
        std::string error;
        if (!journals_->mark_completed(error)) {
            tell("uploaded, but " + error);
        }
        return end(FileReport::Outcome::done);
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

    SourceFile source_;
    JournalHeader want_;
    std::optional<FileJournals> journals_;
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

}  // namespace transfer
