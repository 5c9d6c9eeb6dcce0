/*
 * Turns what is known at each point of an upload into the next step and the text the user sees.
 * plan_start picks a step from the journals; when it asks for a check, start_after_check turns the
 * check's result into the real start. read_part_reply and read_completion_reply sort replies into
 * verdicts. Nothing is kept between calls, and the order of the tests matters, since the first
 * that fits decides.
 */
#include "transfer/upload_decisions.h"

#include "net/exchange_failure.h"
#include "storage/node_replies.h"
#include "transfer/retry.h"

namespace transfer {
namespace {

const std::string kNode = "the node";

constexpr char kChangedSinceInterrupted[] =
    "the file changed since the interrupted upload: starting again from the first part";
constexpr char kChangedSinceCompleted[] =
    "the file changed since it was uploaded: uploading it again";

// Whether the journal was written for this file as it is now.
bool same_file(const JournalContent &record, const JournalHeader &file) {
    return record.header.same_target(file) && record.header.size == file.size &&
           record.header.mtime_ns == file.mtime_ns;
}

}  // namespace

// An interrupted journal hides a completed one: with `resume`, when it exists, `completed` is not
// looked at, even if the interrupted one turns out unusable.
StartPlan plan_start(bool resume, const JournalHeader &file, const FoundRecord &interrupted,
                     const FoundRecord &completed) {
    using Step = StartPlan::Step;
    if (!resume) {
        if (interrupted.exists) {
            return {Step::upload_new,
                    "an interrupted upload of this file is not resumed (no --resume): starting a "
                    "new one"};
        }
        return {Step::upload_new, {}};
    }
    if (interrupted.exists) {
        if (!interrupted.content || !interrupted.content->header.same_target(file)) {
            return {Step::upload_new,
                    "the journal of the interrupted upload cannot be used: starting again from "
                    "the first part"};
        }
        if (!same_file(*interrupted.content, file)) {
            return {Step::upload_new, kChangedSinceInterrupted};
        }
        return {Step::check_interrupted, {}};
    }
    if (completed.exists) {
        if (!completed.content || !same_file(*completed.content, file)) {
            return {Step::upload_new, kChangedSinceCompleted};
        }
        return {Step::check_completed, {}};
    }
    return {Step::upload_new, "no interrupted upload to resume: starting a new one"};
}

// A stop or a change settles the start without a look at the journals; only unchanged parts go on
// to the second switch, where the step tells resuming from having nothing to send.
Start start_after_check(StartPlan::Step step, PartsCheck check) {
    using Kind = Start::Kind;
    switch (check) {
        case PartsCheck::stopped:
            return {Kind::interrupted, {}};
        case PartsCheck::changed:
            return {Kind::upload_new, step == StartPlan::Step::check_completed
                                          ? kChangedSinceCompleted
                                          : kChangedSinceInterrupted};
        case PartsCheck::same:
            break;
    }
    switch (step) {
        case StartPlan::Step::check_interrupted:
            return {Kind::resume, {}};
        case StartPlan::Step::check_completed:
            return {Kind::already_uploaded, {}};
        case StartPlan::Step::upload_new:
            break;
    }
    return {Kind::upload_new, {}};
}

PartReading read_part_reply(long long number, const net::Outcome &outcome,
                            const std::optional<Json> &etag, std::string_view md5_hex,
                            bool resumed) {
    using Verdict = PartReading::Verdict;
    const std::string part = "part " + std::to_string(number) + ": ";
    // With an etag the outcome is not looked at: the part is held unless the etag contradicts the
    // MD5.
    if (etag) {
        if (!etag_contradicts(*etag, md5_hex)) {
            return {Verdict::held, {}};
        }
        return {Verdict::send_again, part + "the node's etag " + to_ascii_json(*etag) +
                                         " is not the MD5 of the part (" + std::string(md5_hex) +
                                         "): it was damaged on the way"};
    }
    if (digest_refused(outcome)) {
        return {Verdict::send_again,
                part + "the node found that the part was damaged on the way (400)"};
    }
    const std::string why = part + net::exchange_failure(outcome, kNode);
    // Only a resumed upload can be given up as unknown here; for a new one the same reply goes
    // through the general retry rule below.
    if (resumed && upload_unknown(outcome)) {
        return {Verdict::upload_unknown, why + " (the node no longer knows this upload)"};
    }
    if (!may_send_again(Exchange::part, outcome)) {
        return {Verdict::failed, why};
    }
    return {Verdict::send_again, why};
}

CompletionReading read_completion_reply(bool completed, const net::Outcome &outcome,
                                        bool resumed_untouched, const std::string &node,
                                        const std::string &key) {
    using Verdict = CompletionReading::Verdict;
    if (completed) {
        return {Verdict::completed, {}};
    }
    std::string why = "completion: " + net::exchange_failure(outcome, kNode);
    // For a new upload, or once this run has sent a part, the same reply does not give
    // upload_unknown but ends as failed.
    if (resumed_untouched && upload_unknown(outcome)) {
        return {Verdict::upload_unknown, why};
    }
    // The verdict stays failed, as this outcome does not settle whether the file is there; the
    // added text tells the user how to find out and go on.
    if (transient(outcome)) {
        // The node may have completed it all the same.
        why += "; every part is sent and the upload is kept: see with `wendrake-cli ls " + node +
               "` whether " + key + " is there, and run the same command with --resume otherwise";
    }
    return {Verdict::failed, why};
}

}  // namespace transfer
