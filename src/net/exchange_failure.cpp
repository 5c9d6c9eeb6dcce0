/*
 * Words a failed exchange for a user, looking for a missing reply before it reads the status, as
 * there is none to read without one.
 */
#include "net/exchange_failure.h"

namespace net {

std::string exchange_failure(const Outcome &outcome, const std::string &peer) {
    if (!outcome.reply) {
        return "no reply (" + outcome.failure + ")";
    }
    const long status = outcome.reply->status;
    if (status == 401) {
        return peer + " refused the token (401): log in again";
    }
    if (status == 200) {
        return peer + "'s reply could not be read";
    }
    return peer + " answered " + std::to_string(status);
}

}  // namespace net
