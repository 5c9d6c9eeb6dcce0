// The listing decision on any reply: the keys of a well-formed 200 reply after one line with its
// `links` value, and failure without a line for everything else.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reply_target.h"
#include "storage/node_replies.h"

namespace {

using fuzzing::require;
using Keys = std::optional<TextList>;

// The listing table: the keys, and the line that shows the `links` value.
std::optional<std::pair<TextList, std::string>> expected_for(const net::Outcome &outcome) {
    if (!outcome.reply || outcome.reply->status != 200) {
        return std::nullopt;
    }
    const std::optional<Json> reply = parse_json(outcome.reply->body);
    if (!reply || !reply->is_object() || !reply->contains("links") ||
        !reply->at("links").is_array()) {
        return std::nullopt;
    }
    TextList keys;
    for (const Json &link : reply->at("links")) {
        if (!link.is_object() || !link.contains("key") || !link.at("key").is_string()) {
            return std::nullopt;
        }
        keys.push_back(link.at("key").get_ref<const std::string &>());
    }
    return std::make_pair(keys, to_ascii_json(reply->at("links")));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const net::Outcome outcome = fuzzing::outcome_of(data, size);
    fuzzing::LineCatch lines_of;
    const net::Decision<Keys> decision = decide_listing(outcome);
    const Keys &keys = decision.value;
    const std::vector<std::string> lines = lines_of.lines();

    require(keys.has_value() == (decision.kind == net::FailureKind::none),
            "keys with a failure, or none without");

    fuzzing::require_token_kept(lines, outcome);
    const auto expected = expected_for(outcome);
    if (!expected) {
        require(!keys && lines.empty(), "a listing or a line for a reply that fails");
        return 0;
    }
    require(keys == expected->first, "the keys differ from the reply's");
    require(lines == std::vector<std::string>{expected->second}, "not the one `links` line");
    return 0;
}
