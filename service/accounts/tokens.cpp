#include "service/accounts/tokens.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <string_view>

#include "service/base/secure_random.h"
#include "service/base/text.h"

namespace wendrake::service {
namespace {

constexpr std::size_t token_bytes = 32;

std::int64_t milliseconds(TokenRegistry::Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::int64_t milliseconds(std::chrono::seconds span) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
}

// What the table keeps of a token: its SHA-256, as hex.
std::string token_hash(std::string_view token) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(token.data(), token.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return to_hex(digest, size);
}

bool has_token_form(std::string_view text) {
    return text.size() == 2 * token_bytes &&
           text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Database open_tokens(const std::filesystem::path &accounts_file) {
    // AccountStore opened, checked and set aside the file already; this second connection only
    // reads and writes the tokens' table.
    return Database::open(
        accounts_file, [](const std::string &) {}, nullptr, OnDamage::refuse);
}

}  // namespace

TokenRegistry::TokenRegistry(const std::filesystem::path &accounts_file, TokenLimits limits,
                             std::function<Clock::time_point()> clock)
    : limits_(limits),
      clock_(std::move(clock)),
      db_(open_tokens(accounts_file)),
      // The token's row and its account's generation in one indexed read.
      lookup_(db_.prepare("SELECT tokens.account, tokens.generation = accounts.generation, "
                          "tokens.issued, tokens.used FROM tokens LEFT JOIN accounts "
                          "ON accounts.email = tokens.account WHERE tokens.hash = ?")),
      touch_(db_.prepare("UPDATE tokens SET used = ? WHERE hash = ?")),
      forget_(db_.prepare("DELETE FROM tokens WHERE hash = ?")) {
    const std::int64_t now = milliseconds(clock_());
    db_.prepare(
           "DELETE FROM tokens WHERE used <= ? OR issued <= ? OR NOT EXISTS (SELECT 1 FROM "
           "accounts WHERE email = tokens.account AND generation = tokens.generation)")
        .bind(1, now - milliseconds(limits_.idle))
        .bind(2, now - milliseconds(limits_.lifetime))
        .run();
}

std::string TokenRegistry::issue(const std::string &account, std::int64_t generation) {
    std::string token = random_hex(token_bytes);
    const std::int64_t now = milliseconds(clock_());
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction transaction(db_);
    db_.prepare("DELETE FROM tokens WHERE account = ? AND (used <= ? OR issued <= ?)")
        .bind(1, account)
        .bind(2, now - milliseconds(limits_.idle))
        .bind(3, now - milliseconds(limits_.lifetime))
        .run();
    // Room for the new one: the account keeps its newest per_account - 1 tokens.
    db_.prepare(
           "DELETE FROM tokens WHERE account = ?1 AND rowid NOT IN (SELECT rowid FROM tokens "
           "WHERE account = ?1 ORDER BY issued DESC, rowid DESC LIMIT ?2)")
        .bind(1, account)
        .bind(2, static_cast<std::int64_t>(limits_.per_account) - 1)
        .run();
    db_.prepare("INSERT INTO tokens(hash, account, generation, issued, used) VALUES(?, ?, ?, ?, ?)")
        .bind(1, token_hash(token))
        .bind(2, account)
        .bind(3, generation)
        .bind(4, now)
        .bind(5, now)
        .run();
    transaction.commit();
    return token;
}

std::optional<std::string> TokenRegistry::account_of(const std::string &authorization) const {
    constexpr std::string_view scheme = "Bearer ";
    if (authorization.compare(0, scheme.size(), scheme) != 0 ||
        !has_token_form(std::string_view(authorization).substr(scheme.size()))) {
        return std::nullopt;
    }
    const std::string hash = token_hash(std::string_view(authorization).substr(scheme.size()));
    const std::int64_t now = milliseconds(clock_());
    std::lock_guard<std::mutex> lock(mutex_);
    lookup_.reset();
    lookup_.bind(1, hash);
    if (!lookup_.step()) {
        return std::nullopt;
    }
    std::string account = lookup_.text(0);
    const bool same_password = lookup_.number(1) == 1;
    const std::int64_t issued = lookup_.number(2);
    const std::int64_t used = lookup_.number(3);
    lookup_.reset();
    if (!same_password || now - used >= milliseconds(limits_.idle) ||
        now - issued >= milliseconds(limits_.lifetime)) {
        // Gone for good: a password set back to an old one does not revive it.
        forget_.reset();
        forget_.bind(1, hash);
        write_if_free(forget_);
        return std::nullopt;
    }
    if (now - used >= milliseconds(use_granularity)) {
        touch_.reset();
        touch_.bind(1, now).bind(2, hash);
        write_if_free(touch_);
    }
    return account;
}

void TokenRegistry::write_if_free(Statement &statement) const {
    db_.busy_timeout(std::chrono::milliseconds(0));
    try {
        statement.run();
    } catch (const DatabaseError &) {
        // Busy, or the disk is full: the row stays as it was and the next use tries again.
    }
    db_.busy_timeout(Database::default_busy_timeout);
    statement.reset();
}

}  // namespace wendrake::service
