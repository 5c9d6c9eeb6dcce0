#include "service/tokens.h"

#include <string_view>

#include "service/secure_random.h"

namespace wendrake::service {

std::string TokenRegistry::issue() {
    std::string token = random_hex(32);
    std::lock_guard<std::mutex> lock(mutex_);
    tokens_.insert(token);
    return token;
}

bool TokenRegistry::accepts(const std::string &authorization) const {
    constexpr std::string_view scheme = "Bearer ";
    if (authorization.compare(0, scheme.size(), scheme) != 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return tokens_.count(authorization.substr(scheme.size())) != 0;
}

}  // namespace wendrake::service
