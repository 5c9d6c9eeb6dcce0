#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace wendrake::service {

struct TokenLimits {
    // A token unused this long ends, and so does any token this old.
    std::chrono::seconds idle{12 * 3600};
    std::chrono::seconds lifetime{7 * 24 * 3600};
    // Tokens one account holds at once; a login beyond it ends the account's oldest token.
    std::size_t per_account = 32;
};

// Access tokens handed out by logins, each naming the account it was issued to and the
// generation of the password that login matched. They live in memory only: a restart signs
// everyone out.
class TokenRegistry {
  public:
    using Clock = std::chrono::steady_clock;
    // The current generation of an account's password; none when the account is gone.
    using GenerationOf = std::function<std::optional<std::int64_t>(const std::string &account)>;

    // Without `generation_of`, tokens end only by age and by the cap.
    explicit TokenRegistry(GenerationOf generation_of = {}, TokenLimits limits = {},
                           std::function<Clock::time_point()> clock = Clock::now);

    // A new token for `account`, whose password is of `generation`: 32 bytes from the secure
    // random source, as hex.
    std::string issue(const std::string &account, std::int64_t generation = 0);

    // The account of an Authorization header value "Bearer " followed by a token issued here
    // that has not ended; none for any other value. A token ends when it was unused or held
    // for too long, or when its account's password changed since it was issued.
    std::optional<std::string> account_of(const std::string &authorization) const;

  private:
    struct Token {
        std::string account;
        std::int64_t generation;
        Clock::time_point issued;
        Clock::time_point used;
    };
    using Tokens = std::unordered_map<std::string, Token>;

    bool expired(const Token &token, Clock::time_point now) const;
    // Ends `account`'s expired tokens, then its oldest ones until a new one fits.
    void make_room(const std::string &account, Clock::time_point now);
    void forget(Tokens::iterator token) const;

    const GenerationOf generation_of_;
    const TokenLimits limits_;
    const std::function<Clock::time_point()> clock_;
    mutable std::mutex mutex_;
    mutable Tokens tokens_;
    // Each account's tokens by the time they were issued, oldest first.
    mutable std::map<std::string, std::multimap<Clock::time_point, std::string>> by_account_;
};

}  // namespace wendrake::service
