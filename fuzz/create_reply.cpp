// The create decision on any reply: the status line first whatever it is, then the upload id of
// any object whose `upload_id` is not null, and a "request exception:" line for every failure
// but a null id.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "reply_target.h"
#include "storage/node_replies.h"

namespace {

using fuzzing::is_exception;
using fuzzing::kException;
using fuzzing::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const net::Outcome outcome = fuzzing::outcome_of(data, size);
    fuzzing::LineCatch lines_of;
    const net::Decision<std::optional<UploadId>> decision = decide_create(outcome);
    const std::optional<UploadId> &id = decision.value;
    const std::vector<std::string> lines = lines_of.lines();

    require(id.has_value() == (decision.kind == net::FailureKind::none),
            "an upload id with a failure, or none without");

    fuzzing::require_token_kept(lines, outcome);
    if (!outcome.reply) {
        require(!id, "an upload id without a reply");
        require(lines == std::vector<std::string>{kException + outcome.failure},
                "not the transport's failure line");
        return 0;
    }
    require(!lines.empty() && lines[0] == std::to_string(outcome.reply->status),
            "the status line is not first");
    const std::optional<Json> reply = parse_json(outcome.reply->body);
    const bool has_id = reply && reply->is_object() && reply->contains("upload_id");
    if (has_id && !reply->at("upload_id").is_null()) {
        require(id == reply->at("upload_id"), "not the reply's upload id");
        require(lines.size() == 1, "a line after the status of a usable reply");
    } else if (has_id) {
        require(!id && lines.size() == 1, "a null upload id taken or written about");
    } else {
        require(!id, "an upload id from a reply without one");
        require(lines.size() == 2 && is_exception(lines[1]), "no request exception line");
    }
    return 0;
}
