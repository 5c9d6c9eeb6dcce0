/*
 * Gives the commands their shared lookups, which tell the user why they failed and then return an
 * empty optional, so a caller only has to stop with a failed status. session finds where the login
 * is kept, loads it and puts its token in the client state. node_list asks the account service for
 * the nodes, and account_node checks one name against that list. Call session before these two, as
 * neither is handed a token.
 */
#include "cli/context.h"

#include <unistd.h>

#include <algorithm>

#include "account/account_replies.h"
#include "account/account_requests.h"
#include "cli/commands.h"
#include "cli/tree_text.h"
#include "core/client_state.h"
#include "core/settings.h"
#include "net/exchange_failure.h"
#include "net/transport.h"
#include "storage/node_address.h"

namespace cli {

bool stderr_is_terminal() {
    static const bool terminal = ::isatty(STDERR_FILENO) == 1;
    return terminal;
}

// Goes by the terminal state of standard error, not by context.terminal, which describes `out`:
// the two can be redirected separately.
void tell(const std::string &text) {
    std::fprintf(stderr, "wendrake-cli: %s\n", shown_on(text, stderr_is_terminal()).c_str());
}

int failure(const std::string &text) {
    tell(text);
    return kFailed;
}

std::optional<SessionPlace> kept_session(const Context &context) {
    std::string error;
    std::optional<SessionPlace> place =
        session_place(context.options.session, context.environment, error);
    if (!place) {
        failure(error);
    }
    return place;
}

std::optional<Session> session(const Context &context) {
    std::string error;
    const std::optional<SessionPlace> place = kept_session(context);
    if (!place) {
        return std::nullopt;
    }
    std::optional<Session> found = load_session(*place, error);
    if (!found) {
        // load_session leaves the error empty when it has no fault to report, which is told as a
        // missing login.
        failure(error.empty() ? "not logged in" : error);
        return std::nullopt;
    }
    client_state().gl_access_token = found->token;
    return found;
}

std::optional<std::vector<std::string>> node_list(const Context &context) {
    const net::Outcome outcome =
        net::Transport(context.settings.ca_bundle)
            .perform(transfer::bounded(
                account_requests::node_list(settings::node_list_url(context.settings.account_url),
                                            bearer_header()),
                context.policy));
    std::optional<std::vector<std::string>> nodes = decide_node_list(outcome).value;
    if (!nodes) {
        failure("node list: " + net::exchange_failure(outcome, "the account service"));
    }
    return nodes;
}

std::optional<std::string> account_node(const Context &context, const std::string &node) {
    const std::optional<std::vector<std::string>> nodes = node_list(context);
    if (!nodes) {
        return std::nullopt;
    }
    // The comparison is exact, letter case included: "Node1" is refused when the list holds
    // "node1".
    if (std::find(nodes->begin(), nodes->end(), node) == nodes->end()) {
        failure(node + " is not one of the account's nodes (see: wendrake-cli nodes)");
        return std::nullopt;
    }
    std::optional<std::string> host = node_address::url_host(node);
    if (!host || host->empty()) {
        failure(node + " is not a plain host name or IP address");
        return std::nullopt;
    }
    return host;
}

}  // namespace cli
