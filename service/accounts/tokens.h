#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "service/store/database.h"

namespace wendrake::service {

struct TokenLimits {
    // A token unused this long ends, and so does any token this old.
    std::chrono::seconds idle{12 * 3600};
    std::chrono::seconds lifetime{7 * 24 * 3600};
    // Tokens one account holds at once; a login beyond it ends the account's oldest token.
    std::size_t per_account = 32;
};

// Access tokens handed out by logins, each naming the account it was issued to and the
// generation of the password that login matched. They are kept in the table `tokens` of the
// accounts database, so a session outlives a restart or a crash of the service; the table holds
// the SHA-256 of each token, never the token itself, so reading the file signs nobody in. The
// database is the only record: every check reads it (one lookup by the hash), so a token ended
// by another process (a password changed by --add-account) is refused at once.
class TokenRegistry {
  public:
    // The wall clock: tokens are judged by it across restarts.
    using Clock = std::chrono::system_clock;
    // The last use of a token is written when the recorded one is older than this, so a busy
    // token costs a write once a minute, not once a request; the idle limit is counted from
    // the last use to within this.
    static constexpr std::chrono::seconds use_granularity{60};

    // Opens the accounts database `accounts_file`, which AccountStore has brought up to date,
    // and removes the tokens that have ended since it was last used.
    explicit TokenRegistry(const std::filesystem::path &accounts_file, TokenLimits limits = {},
                           std::function<Clock::time_point()> clock = Clock::now);

    // A new token for `account`, whose password is of `generation`: 32 bytes from the secure
    // random source, as hex. Ends the account's ended tokens, and its oldest ones beyond the cap.
    std::string issue(const std::string &account, std::int64_t generation);

    // The account of an Authorization header value "Bearer " followed by a token issued here
    // that has not ended; none for any other value. A token ends when it was unused or held
    // for too long, or when its account's password is no longer the one its login matched, or
    // the account is gone.
    std::optional<std::string> account_of(const std::string &authorization) const;

  private:
    // A write that only keeps the table tidy: made when the write lock is free at once, else
    // left for later, so a request never waits for another process's transaction.
    void write_if_free(Statement &statement) const;

    const TokenLimits limits_;
    const std::function<Clock::time_point()> clock_;
    mutable std::mutex mutex_;  // guards db_ and the statements
    mutable Database db_;
    mutable Statement lookup_;
    mutable Statement touch_;
    mutable Statement forget_;
};

}  // namespace wendrake::service
