#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace wendrake::service {

// Access tokens handed out by logins, each naming the account it was issued to. They live in
// memory only: a restart signs everyone out.
class TokenRegistry {
  public:
    // A new token for `account`: 32 bytes from the secure random source, as hex.
    std::string issue(const std::string &account);

    // The account of an Authorization header value "Bearer " followed by a token issued here;
    // none for any other value.
    std::optional<std::string> account_of(const std::string &authorization) const;

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::string> accounts_;  // by token
};

}  // namespace wendrake::service
