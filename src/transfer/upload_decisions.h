#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/json.h"
#include "net/transport.h"
#include "transfer/journal.h"

// What the upload of one file does at each turn, decided from what is known then, without a
// network or a file: how it starts (a new upload, the interrupted one, or none at all), what a
// part's reply means for the part, and what a completion's reply means for the file. What is
// sent again, and when, is in retry.h.
namespace transfer {

// A journal an earlier run left of the file, as this run found it.
struct FoundRecord {
    bool exists = false;
    std::optional<JournalContent> content;  // nothing when it was not read, or is damaged
};

// How an upload starts, before any byte of the file is read.
struct StartPlan {
    enum class Step {
        upload_new,         // a new upload from the first part
        check_interrupted,  // the interrupted upload, if its parts' bytes are still the file's
        check_completed,    // nothing, if the completed upload's parts' bytes are still the file's
    };
    Step step = Step::upload_new;
    std::string note;  // what the user is told of the choice; empty: nothing
};

// `file` describes the file as it is now (no upload id). Without `resume` only whether an
// interrupted journal exists counts (the user is told it is not resumed); with it, the
// interrupted journal when there is one, else the completed one. A journal counts only for the
// same account, node, port, key, path and part size, and the file's size and modification time.
StartPlan plan_start(bool resume, const JournalHeader &file, const FoundRecord &interrupted,
                     const FoundRecord &completed);

// Whether the parts a journal names still hold the bytes that were sent (their digests, read
// from the file), or a stop came while they were read.
enum class PartsCheck { same, changed, stopped };

// How an upload starts after the check of the parts, or at once for a new upload.
struct Start {
    enum class Kind { upload_new, resume, already_uploaded, interrupted };
    Kind kind = Kind::upload_new;
    std::string note;  // empty: nothing to tell
};

// After the check that `step` asked for.
Start start_after_check(StartPlan::Step step, PartsCheck check);

// What a part's reply means for the part.
struct PartReading {
    enum class Verdict {
        held,            // the node holds the bytes sent: the part's record counts
        send_again,      // it failed on the way or arrived damaged: it may go again
        upload_unknown,  // the node does not know the interrupted upload this run goes on with
        failed,          // refused: the file fails
    };
    Verdict verdict = Verdict::failed;
    std::string why;  // unless held: "part N: " and what went wrong
};

// Part `number`, sent with `md5_hex` as its digest, came back with `outcome`, of which the part's
// decision made `etag`. `resumed`: the upload is the interrupted one of an earlier run.
PartReading read_part_reply(long long number, const net::Outcome &outcome,
                            const std::optional<Json> &etag, std::string_view md5_hex,
                            bool resumed);

// What a completion's reply means for the file.
struct CompletionReading {
    enum class Verdict {
        completed,
        upload_unknown,  // the node does not know the interrupted upload: start over
        failed,          // refused, or failed on the way (the node may have completed it)
    };
    Verdict verdict = Verdict::failed;
    std::string why;  // unless completed: "completion: " and what went wrong
};

// `completed`: the completion's decision. `resumed_untouched`: the upload is an earlier run's and
// this run sent none of its parts, so a node that does not know it lost it before this run.
CompletionReading read_completion_reply(bool completed, const net::Outcome &outcome,
                                        bool resumed_untouched, const std::string &node,
                                        const std::string &key);

}  // namespace transfer
