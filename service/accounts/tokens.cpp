/*
 * Stores each token twice: by its text, for lookups, and under its account by time of issue, for
 * the cap. Issuing makes room first and then adds to both maps; forget removes from both, and the
 * two must stay in step because make_room and forget use what they find without checking. A lookup
 * tests age under the mutex, then the password generation outside it.
 */
#include "service/accounts/tokens.h"

#include <string_view>
#include <vector>

#include "service/base/secure_random.h"

namespace wendrake::service {

TokenRegistry::TokenRegistry(GenerationOf generation_of, TokenLimits limits,
                             std::function<Clock::time_point()> clock)
    : generation_of_(std::move(generation_of)), limits_(limits), clock_(std::move(clock)) {}

std::string TokenRegistry::issue(const std::string &account, std::int64_t generation) {
    std::string token = random_hex(32);
    const auto now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    make_room(account, now);
    tokens_[token] = Token{account, generation, now, now};
    by_account_[account].emplace(now, token);
    return token;
}

std::optional<std::string> TokenRegistry::account_of(const std::string &authorization) const {
    constexpr std::string_view scheme = "Bearer ";
    // The match is exact, case included; a value shorter than the scheme compares unequal and
    // gives none.
    if (authorization.compare(0, scheme.size(), scheme) != 0) {
        return std::nullopt;
    }
    std::optional<std::string> account;
    std::int64_t generation = 0;
    {
        const auto now = clock_();
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = tokens_.find(authorization.substr(scheme.size()));
        if (found == tokens_.end()) {
            return std::nullopt;
        }
        if (expired(found->second, now)) {
            forget(found);
            return std::nullopt;
        }
        found->second.used = now;
        account = found->second.account;
        generation = found->second.generation;
    }
    // Asked outside the lock: the answer comes from the accounts database, which another
    // process may be changing.
    if (generation_of_ && generation_of_(*account) != generation) {
        // The lock was released in between, so another thread may have ended the token; it is
        // looked up again rather than reached through the old iterator. An account that is gone
        // has an empty generation, which also compares unequal and leads here.
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = tokens_.find(authorization.substr(scheme.size()));
        if (found != tokens_.end()) {
            forget(found);
        }
        return std::nullopt;
    }
    return account;
}

bool TokenRegistry::expired(const Token &token, Clock::time_point now) const {
    // Use renews only the idle limit: with the defaults, a token used every hour still ends seven
    // days after its issue.
    return now - token.used >= limits_.idle || now - token.issued >= limits_.lifetime;
}

void TokenRegistry::make_room(const std::string &account, Clock::time_point now) {
    const auto held = by_account_.find(account);
    if (held == by_account_.end()) {
        return;
    }
    // Tokens are collected first because forget erases from the very multimap the loop walks. With
    // 32 unexpired tokens and a cap of 32, the oldest is taken, kept falls to 31 and the others
    // stay, leaving one place.
    std::vector<Tokens::iterator> ending;
    std::size_t kept = held->second.size();
    for (const auto &entry : held->second) {
        const auto token = tokens_.find(entry.second);
        if (expired(token->second, now) || kept >= limits_.per_account) {
            ending.push_back(token);
            --kept;
        }
    }
    for (const auto token : ending) {
        forget(token);
    }
}

// Needs mutex_ held by the caller. Tokens issued at the same instant share a key, so the token
// text picks the right entry.
void TokenRegistry::forget(Tokens::iterator token) const {
    auto held = by_account_.find(token->second.account);
    auto &issued = held->second;
    const auto range = issued.equal_range(token->second.issued);
    for (auto entry = range.first; entry != range.second; ++entry) {
        if (entry->second == token->first) {
            issued.erase(entry);
            break;
        }
    }
    if (issued.empty()) {
        by_account_.erase(held);
    }
    // Comes last because the steps above read the record through this iterator.
    tokens_.erase(token);
}

}  // namespace wendrake::service
