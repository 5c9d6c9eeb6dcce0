/*
 * Prints the node list one name per line, after checking the session; an empty list prints nothing
 * and still returns kDone.
 */
#include "cli/commands.h"

#include <optional>
#include <string>
#include <vector>

#include "cli/context.h"
#include "cli/tree_text.h"

namespace cli {

int nodes(const Context &context) {
    if (!session(context)) {
        return kFailed;
    }
    const std::optional<std::vector<std::string>> list = node_list(context);
    if (!list) {
        return kFailed;
    }
    for (const std::string &node : *list) {
        std::fprintf(context.out, "%s\n", shown_on(node, context.terminal).c_str());
    }
    return kDone;
}

}  // namespace cli
