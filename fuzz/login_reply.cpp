// The login decision on any reply. Its lines are the transport's description or one of the fixed
// descriptions, never a byte of the reply, and a reply in UTF-8 is decided as the login table
// says.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/account_replies.h"
#include "reply_target.h"

namespace {

using fuzzing::require;
using Kind = LoginOutcome::Kind;

const std::array<std::string, 7> kDescriptions = {
    "the reply body is not JSON text",
    "the reply body is not a JSON object",
    "'result'",
    "'data'",
    "'data' is not an object",
    "'refresh_token'",
    "'refresh_token' is not a text",
};

// The login table for a 200 reply whose body is UTF-8 text.
LoginOutcome expected_for(const std::string &body) {
    const std::optional<Json> reply = parse_json(body);
    if (!reply || !reply->is_object() || !reply->contains("result")) {
        return {Kind::failed, {}};
    }
    if (!is_truthy(reply->at("result"))) {
        return {Kind::rejected, {}};
    }
    const auto data = reply->find("data");
    if (data == reply->end() || !data->is_object()) {
        return {Kind::failed, {}};
    }
    const auto token = data->find("refresh_token");
    if (token == data->end() || !token->is_string()) {
        return {Kind::failed, {}};
    }
    return {Kind::accepted, token->get<std::string>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const net::Outcome outcome = fuzzing::outcome_of(data, size);
    fuzzing::LineCatch lines_of;
    const net::Decision<LoginOutcome> decision = decide_login(outcome);
    const LoginOutcome &login = decision.value;
    require((login.kind == LoginOutcome::Kind::failed) == (decision.kind != net::FailureKind::none),
            "a failed login without a failure kind, or an answer with one");
    const std::vector<std::string> lines = lines_of.lines();

    for (const std::string &line : lines) {
        const bool fixed =
            std::find(kDescriptions.begin(), kDescriptions.end(), line) != kDescriptions.end();
        require(fixed || (!outcome.reply && line == outcome.failure),
                "a login line that is not a fixed description: " + line);
    }
    fuzzing::require_token_kept(lines, outcome);
    require(login.kind == Kind::accepted || login.token.empty(), "a token without acceptance");
    const bool described =
        login.kind == Kind::failed && (!outcome.reply || outcome.reply->status == 200);
    require(lines.size() == (described ? 1u : 0u),
            "not one line for a failure without reply or with status 200, and none otherwise");
    if (!outcome.reply || outcome.reply->status != 200) {
        require(login.kind == Kind::failed, "a login without a 200 reply that did not fail");
        return 0;
    }
    // A charset parameter has the body converted first; the table is checked on UTF-8 bodies.
    if (outcome.reply->content_type.find(';') == std::string::npos) {
        const LoginOutcome expected = expected_for(outcome.reply->body);
        require(login.kind == expected.kind && login.token == expected.token,
                "the login outcome differs from the table");
    }
    return 0;
}
