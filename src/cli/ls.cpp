/*
 * Fetches a node's keys in one exchange and prints them as JSON, a tree or plain lines. The
 * session check comes first, then the node operand is resolved to a host, and the reply is decoded
 * into a key list. An optional second operand narrows that list before the output form is chosen,
 * so it applies to all three.
 */
#include "cli/commands.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/context.h"
#include "cli/tree_text.h"
#include "core/client_state.h"
#include "net/exchange_failure.h"
#include "net/json.h"
#include "net/text_list.h"
#include "net/transport.h"
#include "storage/node_replies.h"
#include "storage/node_requests.h"

namespace cli {

int ls(const Context &context) {
    if (!session(context)) {
        return kFailed;
    }
    const std::string &node = context.options.operands[0];
    const std::optional<std::string> host = account_node(context, node);
    if (!host) {
        return kFailed;
    }
    const net::Outcome outcome =
        net::Transport(context.settings.ca_bundle)
            .perform(transfer::bounded(
                node_requests::listing(*host, context.settings.node_port, bearer_header()),
                context.policy));
    std::optional<TextList> keys = decide_listing(outcome).value;
    if (!keys) {
        return failure(node + ": listing: " + net::exchange_failure(outcome, "the node"));
    }
    if (context.options.operands.size() == 2) {
        const std::string &prefix = context.options.operands[1];
        TextList matching;
        for (const std::string_view key : *keys) {
            // substr stops at the key's end, so a key shorter than the prefix just fails to match;
            // "a/b" keeps "a/bc" as well as "a/b/c".
            if (key.substr(0, prefix.size()) == prefix) {
                matching.push_back(key);
            }
        }
        *keys = std::move(matching);
    }
    // A failed write ends the listing here; run() reports it.
    if (context.options.json) {
        std::fprintf(context.out, "%s\n", to_ascii_json(*keys).c_str());
    } else if (context.options.tree) {
        write_tree(*keys, context.terminal, context.out);
    } else {
        std::string shown;
        for (std::string_view key : *keys) {
            if (context.terminal) {
                // `key` is only a view, so `shown` owns the converted text and must outlive the
                // write below.
                shown = shown_on_terminal(key);
                key = shown;
            }
            if (std::fwrite(key.data(), 1, key.size(), context.out) != key.size() ||
                std::fputc('\n', context.out) == EOF) {
                break;
            }
        }
    }
    return kDone;
}

}  // namespace cli
