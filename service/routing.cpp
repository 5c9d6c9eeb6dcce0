/*
 * Chooses the handler for a request by its method and path, for the account service and for a
 * storage node. Both routers are closures wrapped by `responding`, which turns what a handler
 * throws into a reply, so handlers refuse by throwing RequestError. The closures keep references
 * to the stores, the tokens, the gate and the log, which must therefore outlive the routers.
 */
#include "service/routing.h"

#include <string_view>

#include "service/accounts/account_handlers.h"
#include "service/http/request_error.h"
#include "service/nodes/node_handlers.h"

namespace wendrake::service {
namespace {

namespace http = boost::beast::http;
using boost::asio::awaitable;

std::string_view path_of(std::string_view target) {
    // Without a '?' find gives npos and substr keeps the whole target; "/nixls?x=1" gives
    // "/nixls". The result is a view into the request's target, not a copy.
    return target.substr(0, target.find('?'));
}

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr clamps to the text's length, so a text shorter than the prefix compares unequal
    // instead of reading past its end.
    return text.substr(0, prefix.size()) == prefix;
}

// Runs `decide`, turning a refusal into its status and anything else into 500 and a log line.
// A lost connection goes on up: there is nobody to answer.
Router responding(const LogSink &log, Router decide) {
    // The coroutine reads `log` and `decide` through this closure, so the returned Router must
    // stay alive until the awaitable has finished.
    return [&log, decide = std::move(decide)](Exchange &exchange) -> awaitable<void> {
        try {
            co_await decide(exchange);
        } catch (const ConnectionLost &) {
            // Handlers are tried in order, so this one stands ahead of the broader one that would
            // write a reply.
            throw;
        } catch (const RequestError &refusal) {
            reply_error(exchange.reply, refusal.status(), refusal.what());
        } catch (const std::exception &failure) {
            // The cause goes to the log only; the client gets a fixed text.
            log(std::string("error: ") + failure.what());
            reply_error(exchange.reply, 500, "internal error");
        }
    };
}

}  // namespace

std::string require_token(const TokenRegistry &tokens, const http::request_header<> &request) {
    // The whole header value, scheme included, goes to the registry. With no header or two of them
    // the lookup is skipped, ending in the same 401 as an unknown token.
    const auto account = request.count(http::field::authorization) == 1
                             ? tokens.account_of(std::string(request[http::field::authorization]))
                             : std::nullopt;
    if (!account) {
        throw RequestError(401, "a valid bearer token is required");
    }
    return *account;
}

Router account_router(AccountStore &accounts, TokenRegistry &tokens, LoginGate &gate,
                      unsigned node_count, const LogSink &log) {
    return responding(
        log, [&accounts, &tokens, &gate, node_count](Exchange &exchange) -> awaitable<void> {
            const auto method = exchange.request.method();
            const auto path = path_of(exchange.request.target());
            if (method == http::verb::post && path == "/api/accounts/login") {
                co_await login(accounts, tokens, gate, exchange);
            } else if (method == http::verb::get && path == "/api/vps/get_activation_quarn") {
                // Checked inside the branch, since the login has to be reachable without a token.
                require_token(tokens, exchange.request);
                list_nodes(node_count, exchange);
            } else {
                throw RequestError(404, "no such resource");
            }
        });
}

Router node_router(NodeStore &store, const TokenRegistry &tokens, const LogSink &log) {
    return responding(log, [&store, &tokens](Exchange &exchange) -> awaitable<void> {
        // Whatever is asked for, only a token holder learns whether it exists; what it finds
        // is its own account's.
        const std::string account = require_token(tokens, exchange.request);
        // Comes after the token check, so a request refused with 401 never gets here.
        exchange.body.vouch();
        const auto method = exchange.request.method();
        const auto path = path_of(exchange.request.target());
        if (method == http::verb::get && path == "/nixls") {
            co_await list_keys(store, account, exchange);
        } else if (method == http::verb::post && starts_with(path, "/mp/")) {
            co_await open_or_complete(store, account, exchange);
        } else if (method == http::verb::put && starts_with(path, "/mp/")) {
            co_await put_part(store, account, exchange);
        } else if (method == http::verb::put && starts_with(path, "/raw/")) {
            // Gets neither the store nor the account, though the token was still required.
            co_await put_raw(exchange);
        } else {
            throw RequestError(404, "no such resource");
        }
    });
}

}  // namespace wendrake::service
