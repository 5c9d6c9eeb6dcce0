/*
 * Answers the login form and the list of nodes with JSON. A login is checked from the cheap to the
 * costly: content type, body size, form fields and bcrypt form come first, and only then does the
 * password check run through the gate. Bad input and overload leave as a RequestError with a
 * status, while a wrong password is an ordinary 200 reply. An accepted login is given a token tied
 * to the password generation it matched.
 */
#include "service/accounts/account_handlers.h"

#include <nlohmann/json.hpp>

#include "service/base/addresses.h"
#include "service/base/request_error.h"
#include "service/base/text.h"
#include "service/http/http_limits.h"

namespace wendrake::service {
namespace {

namespace http = boost::beast::http;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The one value of form field `name`; a missing or repeated field is refused.
const std::string &single_field(const Fields &fields, const std::string &name) {
    // Points into the caller's fields, so the returned reference is good only while they live. It
    // stays null until the name is found, which is how a second match is noticed.
    const std::string *value = nullptr;
    for (const auto &[key, text] : fields) {
        if (key == name && value) {
            throw RequestError(400, "the form repeats " + name);
        }
        value = key == name ? &text : value;
    }
    if (!value) {
        throw RequestError(400, "the form lacks " + name);
    }
    return *value;
}

}  // namespace

boost::asio::awaitable<void> login(AccountStore &accounts, TokenRegistry &tokens, LoginGate &gate,
                                   Exchange &exchange) {
    // rfind from position 0 tests the start only, so a value with "; charset=UTF-8" after the type
    // is accepted too.
    if (exchange.request[http::field::content_type].rfind("application/x-www-form-urlencoded", 0) !=
        0) {
        throw RequestError(415, "the login is a form");
    }
    const auto fields = parse_form(co_await exchange.body.text(http_limits::max_login_body_bytes));
    if (!fields) {
        throw RequestError(400, "malformed form body");
    }
    const std::string &email = single_field(*fields, "email");
    if (email.size() > max_email_bytes) {
        throw RequestError(400, "the mail address is too long");
    }
    const std::string &password = single_field(*fields, "password");
    if (!is_bcrypt_text(password)) {
        throw RequestError(400, "the password field must be a bcrypt text");
    }
    // The lambda holds references to locals; they stay valid across the wait because they live in
    // the suspended coroutine's frame. An empty result means the gate did not run the check.
    const auto checked = co_await gate.run([&] { return accounts.login(email, password); });
    if (!checked) {
        exchange.reply.set(http::field::retry_after, "1");
        throw RequestError(503, "too many logins at once; try again shortly");
    }
    const LoginCheck &check = *checked;
    if (check.kind == LoginCheck::Kind::throttled) {
        exchange.reply.set(http::field::retry_after, std::to_string(check.retry_after.count()));
        throw RequestError(429, "too many failed logins; try again later");
    }
    if (check.kind == LoginCheck::Kind::rejected) {
        reply_json(exchange.reply, 200,
                   {{"result", false}, {"message", "wrong mail address or password"}});
        co_return;
    }
    const std::string token = tokens.issue(email, check.generation);
    reply_json(exchange.reply, 200, {{"result", true}, {"data", {{"refresh_token", token}}}});
}

void list_nodes(unsigned node_count, Exchange &exchange) {
    nlohmann::json nodes = nlohmann::json::array();
    // Nodes are numbered from 1, so a count of 3 lists node_host(1) to node_host(3). A count of 0
    // gives an empty array, not null.
    for (unsigned i = 1; i <= node_count; ++i) {
        nodes.push_back({{"dedicatedip", node_host(i)}});
    }
    reply_json(exchange.reply, 200, {{"data", nodes}});
}

}  // namespace wendrake::service
