// The node-list decision on any reply, against the node-list table for replies in UTF-8.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/account_replies.h"
#include "core/diag.h"
#include "net/json_diag.h"
#include "reply_target.h"

namespace {

using fuzzing::is_exception;
using fuzzing::kException;
using fuzzing::require;
using NodeList = std::optional<std::vector<std::string>>;

struct Expected {
    NodeList list;
    std::vector<std::string> lines;  // a request exception line stands for any of them
};

// The node-list table for a 200 reply whose body is UTF-8 text.
Expected expected_for(const std::string &body) {
    const std::optional<Json> reply = parse_json(body);
    if (!reply || !reply->is_object() || !reply->contains("data")) {
        return {std::vector<std::string>{}, {kException}};
    }
    const Json &data = reply->at("data");
    // A text `data` is written as it is, its line breaks included.
    Expected expected{std::vector<std::string>{}, fuzzing::split_lines(diag::render(data))};
    if (!is_truthy(data)) {
        return expected;
    }
    if (!data.is_array()) {
        expected.lines.push_back(kException);
        return expected;
    }
    bool all_texts = true;
    for (const Json &record : data) {
        if (!record.is_object() || !record.contains("dedicatedip")) {
            expected.lines.push_back(kException);
            break;
        }
        const Json &address = record.at("dedicatedip");
        if (address.is_string()) {
            expected.list->push_back(address.get<std::string>());
        } else {
            all_texts = false;
        }
    }
    if (!all_texts) {
        expected.list.reset();
    }
    return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const net::Outcome outcome = fuzzing::outcome_of(data, size);
    fuzzing::LineCatch lines_of;
    const NodeList list = decide_node_list(outcome).value;
    const std::vector<std::string> lines = lines_of.lines();

    fuzzing::require_token_kept(lines, outcome);
    if (!outcome.reply || outcome.reply->status != 200) {
        require(!list && lines.empty(), "a node list or a line without a 200 reply");
        return 0;
    }
    // A charset parameter has the body converted first; the table is checked on UTF-8 bodies.
    if (outcome.reply->content_type.find(';') != std::string::npos) {
        return 0;
    }
    const Expected expected = expected_for(outcome.reply->body);
    require(list == expected.list, "the node list differs from the table");
    require(lines.size() == expected.lines.size(), "not the node-list lines of the table");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        require(expected.lines[i] == kException ? is_exception(lines[i])
                                                : lines[i] == expected.lines[i],
                "a node-list line differs from the table: " + lines[i]);
    }
    return 0;
}
