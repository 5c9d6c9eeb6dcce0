/*
 * Looks up the kept session and forgets it; without one it returns kFailed and adds no message
 * here.
 */
#include "cli/commands.h"

#include <optional>
#include <string>

#include "cli/context.h"

namespace cli {

int logout(const Context &context) {
    std::string error;
    const std::optional<SessionPlace> place = kept_session(context);
    if (!place) {
        return kFailed;
    }
    if (!forget_session(*place, error)) {
        return failure(error);
    }
    return kDone;
}

}  // namespace cli
