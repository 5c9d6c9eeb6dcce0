/*
 * Hands out random tokens at login and turns an Authorization header back into its account, both
 * through one map guarded by one mutex.
 */
#include "service/tokens.h"

#include <string_view>

#include "service/secure_random.h"

namespace wendrake::service {

std::string TokenRegistry::issue(const std::string &account) {
    std::string token = random_hex(32);
    std::lock_guard<std::mutex> lock(mutex_);
    accounts_[token] = account;
    return token;
}

std::optional<std::string> TokenRegistry::account_of(const std::string &authorization) const {
    constexpr std::string_view scheme = "Bearer ";
    // compare cuts the range at the header's end, so a shorter or empty value simply does not
    // match.
    if (authorization.compare(0, scheme.size(), scheme) != 0) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = accounts_.find(authorization.substr(scheme.size()));
    if (found == accounts_.end()) {
        return std::nullopt;
    }
    return found->second;
}

}  // namespace wendrake::service
