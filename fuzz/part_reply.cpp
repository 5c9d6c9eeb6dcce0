// The part decision on any reply: the status line, then "failed" for any status but 200; the
// etag of any JSON kind from a 200 object that has one; a "request exception:" line otherwise.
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
    // The catch stands before decide_part, so that lines holds what the decision wrote.
    fuzzing::LineCatch lines_of;
    const net::Decision<std::optional<Json>> decision = decide_part(outcome);
    const std::optional<Json> &etag = decision.value;
    const std::vector<std::string> lines = lines_of.lines();

    // An etag of JSON null still counts as a value here: the optional is filled and holds null,
    // which is not the same as an empty optional.
    require(etag.has_value() == (decision.kind == net::FailureKind::none),
            "an etag with a failure, or none without");

    fuzzing::require_token_kept(lines, outcome);
    if (!outcome.reply) {
        require(!etag, "an etag without a reply");
        // Without a reply there is no status to write, so the failure line must be the whole
        // output.
        require(lines == std::vector<std::string>{kException + outcome.failure},
                "not the transport's failure line");
        return 0;
    }
    const std::string status = std::to_string(outcome.reply->status);
    if (outcome.reply->status != 200) {
        require(!etag, "an etag from a reply whose status is not 200");
        require(lines == std::vector<std::string>{status, "failed"}, "not the status and failed");
        return 0;
    }
    require(!lines.empty() && lines[0] == status, "the status line is not first");
    const std::optional<Json> reply = parse_json(outcome.reply->body);
    if (reply && reply->is_object() && reply->contains("etag")) {
        // An empty optional never equals a Json value, so a missing etag fails here even when the
        // reply's etag is null.
        require(etag == reply->at("etag"), "not the reply's etag");
        require(lines.size() == 1, "a line after the status of a usable reply");
    } else {
        require(!etag, "an etag from a reply without one");
        // The size is tested first because lines[1] exists only when there are two lines; the
        // wording of the exception is left open.
        require(lines.size() == 2 && is_exception(lines[1]), "no request exception line");
    }
    return 0;
}
