#pragma once

#include <mutex>
#include <string>
#include <unordered_set>

namespace wendrake::service {

// Access tokens handed out by logins. They live in memory only: a restart signs everyone out.
class TokenRegistry {
  public:
    // A new token: 32 bytes from the secure random source, as hex.
    std::string issue();

    // Whether an Authorization header value is "Bearer " followed by a token issued here.
    bool accepts(const std::string &authorization) const;

  private:
    mutable std::mutex mutex_;
    std::unordered_set<std::string> tokens_;
};

}  // namespace wendrake::service
