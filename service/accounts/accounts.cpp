/*
 * Keeps accounts in a database and decides logins. A login first asks holds_ whether the mail may
 * try now, then verifies the bcrypt text against the stored password, and on a match clears its
 * way with holds_ and remembers the mail as signed in. mutex_ covers database use and
 * signed_in_mutex_ the set of mails; the two are never held together, and the slow hashing runs
 * under neither. Each password has a generation number, which an accepted login hands on for its
 * token.
 */
#include "service/accounts/accounts.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "service/base/secure_random.h"
#include "service/base/text.h"

namespace wendrake::service {
namespace {

constexpr std::size_t bcrypt_length = 60;
constexpr std::string_view bcrypt_cost = "10";
constexpr std::size_t demo_password_length = 16;

bool is_bcrypt_letter(char c) {
    return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= '0' && c <= '9');
}

// Embedded NULs are refused because the password later reaches crypt_rn as a C string, which would
// end at the first one.
void check_credential(const std::string &text, const char *what) {
    if (text.empty() || !is_valid_utf8(text) || text.find('\0') != std::string::npos) {
        throw std::invalid_argument(std::string("the ") + what + " must be non-empty UTF-8");
    }
}

// Hashes `password` with the salt and cost that `setting` carries; empty when crypt refuses.
std::string bcrypt_with_setting(const std::string &password, const std::string &setting) {
    // The work area is large, so it lives on the heap. It is zeroed as crypt_rn requires and wiped
    // afterwards, once the hash that points into it has been copied.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char *hash = crypt_rn(password.c_str(), setting.c_str(), data.get(),
                                static_cast<int>(sizeof(crypt_data)));
    std::string result = hash ? hash : "";
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return result;
}

// The mode is tightened before the database is opened. A file that does not exist fails the stat
// and goes straight to Database::open.
Database open_accounts(const std::filesystem::path &file, const LogSink &log, OnDamage on_damage) {
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
        if (::chmod(file.c_str(), 0600) != 0) {
            throw std::runtime_error("cannot restrict the mode of " + file.string());
        }
        log("warning: " + file.string() + " was open to other users; its mode is now 0600");
    }
    Database db = Database::open(file, log, nullptr, on_damage);
    // The order of the steps matters: the ALTER needs the accounts table. Its default gives rows
    // that already exist generation 0, without which a NOT NULL column could not be added to them.
    db.migrate({
        // Folders of earlier releases hold this table at version 0.
        "CREATE TABLE IF NOT EXISTS accounts(email TEXT PRIMARY KEY, password TEXT NOT NULL)",
        "ALTER TABLE accounts ADD COLUMN generation INTEGER NOT NULL DEFAULT 0",
        // The signed-in sessions (TokenRegistry): the SHA-256 of each token, never the token.
        "CREATE TABLE tokens(hash TEXT PRIMARY KEY, account TEXT NOT NULL, "
        "generation INTEGER NOT NULL, issued INTEGER NOT NULL, used INTEGER NOT NULL); "
        "CREATE INDEX tokens_by_account ON tokens(account, issued)",
    });
    return db;
}

}  // namespace

std::filesystem::path accounts_file(const std::filesystem::path &data_dir) {
    return data_dir / "accounts.db";
}

// The size test comes first, so the fixed positions read after it lie within the text. $2y$10$
// followed by 53 letters passes; $2y$12$ fails on its cost.
bool is_bcrypt_text(std::string_view text) {
    if (text.size() != bcrypt_length || text.substr(0, 2) != "$2" || text[3] != '$' ||
        text.substr(4, 2) != bcrypt_cost || text[6] != '$') {
        return false;
    }
    if (text[2] != 'a' && text[2] != 'b' && text[2] != 'y') {
        return false;
    }
    for (const char c : text.substr(7)) {
        if (!is_bcrypt_letter(c)) {
            return false;
        }
    }
    return true;
}

// Opening the database runs the migrations, so the tokens table exists by the time the body reads
// it.
AccountStore::AccountStore(const std::filesystem::path &file, const LogSink &log,
                           OnDamage on_damage)
    : db_(open_accounts(file, log, on_damage)) {
    // A mail with a session kept from before a restart signed in with its right password.
    Statement sessions = db_.prepare("SELECT DISTINCT account FROM tokens");
    while (sessions.step()) {
        signed_in_.insert(sessions.text(0));
    }
    const auto old_file = file.parent_path() / "accounts.json";
    if (std::filesystem::exists(old_file)) {
        log("warning: " + old_file.string() + " of an older version is not read; add its " +
            "accounts again with --add-account");
    }
}

void AccountStore::add(const std::string &email, const std::string &password) {
    check_credential(email, "mail address");
    check_credential(password, "password");
    if (email.size() > max_email_bytes) {
        throw std::invalid_argument("the mail address must be at most " +
                                    std::to_string(max_email_bytes) + " bytes");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A new mail starts at generation 0 by the column's default. Adding it again raises the number
    // to 1, even when the password is the same.
    db_.prepare(
           "INSERT INTO accounts(email, password) VALUES(?, ?) ON CONFLICT(email) DO UPDATE "
           "SET password = excluded.password, generation = generation + 1")
        .bind(1, email)
        .bind(2, password)
        .run();
}

// The lock is held from the lookup to the insertion; otherwise two first callers could both find
// no row, and the second insert would break the primary key.
std::string AccountStore::ensure_demo() {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string email(demo_email);
    Statement select = db_.prepare("SELECT password FROM accounts WHERE email = ?");
    select.bind(1, email);
    if (select.step()) {
        return select.text(0);
    }
    std::string password = random_password(demo_password_length);
    db_.prepare("INSERT INTO accounts(email, password) VALUES(?, ?)")
        .bind(1, email)
        .bind(2, password)
        .run();
    return password;
}

// A throttled mail returns before any bcrypt or database work. After a mismatch nothing more is
// told to holds_; only a match calls succeeded.
LoginCheck AccountStore::login(const std::string &email, const std::string &bcrypt_text) {
    if (const auto wait = holds_.admit(email, LoginHolds::Clock::now())) {
        return {LoginCheck::Kind::throttled, *wait};
    }
    const auto generation = verify(email, bcrypt_text);
    if (!generation) {
        return {LoginCheck::Kind::rejected, {}};
    }
    holds_.succeeded(email);
    {
        std::lock_guard<std::mutex> lock(signed_in_mutex_);
        signed_in_.insert(email);
    }
    return {LoginCheck::Kind::accepted, {}, *generation};
}

std::optional<std::chrono::seconds> AccountStore::held(const std::string &email) const {
    return holds_.held(email, LoginHolds::Clock::now());
}

// No method takes a mail out of the set, so it stays true for the life of the store, even after a
// password change.
bool AccountStore::signed_in_before(const std::string &email) const {
    std::lock_guard<std::mutex> lock(signed_in_mutex_);
    return signed_in_.count(email) != 0;
}

std::optional<std::int64_t> AccountStore::verify(const std::string &email,
                                                 const std::string &bcrypt_text) {
    if (!is_bcrypt_text(bcrypt_text)) {
        return std::nullopt;
    }
    std::string password;
    std::int64_t generation = 0;
    bool known = false;
    {
        // The block ends the statement and the lock before the hashing, so a slow bcrypt does not
        // keep other threads from the database.
        std::lock_guard<std::mutex> lock(mutex_);
        // Password and generation come from one row read, so they belong together: if add changes
        // the password during the hashing, a match still names the old generation.
        Statement select = db_.prepare("SELECT password, generation FROM accounts WHERE email = ?");
        select.bind(1, email);
        if (select.step()) {
            password = select.text(0);
            generation = select.number(1);
            known = true;
        }
    }
    // An unknown mail still costs one bcrypt, so the answer time does not tell which mails
    // have accounts.
    const std::string hash = bcrypt_with_setting(known ? password : "no such account", bcrypt_text);
    OPENSSL_cleanse(password.data(), password.size());
    // known is part of the test because a bcrypt text made from the placeholder password would
    // otherwise match for a mail with no account. The sizes must agree before CRYPTO_memcmp reads
    // both texts.
    const bool match = known && hash.size() == bcrypt_text.size() &&
                       CRYPTO_memcmp(hash.data(), bcrypt_text.data(), hash.size()) == 0;
    return match ? std::optional<std::int64_t>(generation) : std::nullopt;
}

}  // namespace wendrake::service
