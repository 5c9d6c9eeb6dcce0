#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "service/database.h"
#include "service/log_sink.h"

namespace wendrake::service {

// The accounts database inside the data folder.
std::filesystem::path accounts_file(const std::filesystem::path &data_dir);

// Whether `text` has the form of the bcrypt text that the client sends: variant 2a, 2b or 2y,
// cost 10, 60 characters. Other costs are refused: a lower one makes guessing cheap, a higher
// one lets a single login hold a thread for a long time.
bool is_bcrypt_text(std::string_view text);

// The outcome of a login: accepted, rejected, or not even tried because the account had too many
// failures lately; then `retry_after` tells when the next try is taken.
struct LoginCheck {
    enum class Kind { accepted, rejected, throttled } kind = Kind::rejected;
    std::chrono::seconds retry_after{0};
};

// The accounts and their passwords. The login sends a bcrypt text made with the client's own
// salt, so checking it means hashing the password again with that salt: the password itself
// must be kept, and the database that keeps it is readable by its owner alone (mode 0600).
class AccountStore {
  public:
    static constexpr std::string_view demo_email = "demo@wendrake.local";
    // Failed logins an account may have before the next ones are held back, and how long the
    // hold lasts at most; it doubles with each failure beyond the free ones.
    static constexpr unsigned free_failures = 5;
    static constexpr std::chrono::seconds max_hold{300};

    // Opens `file`, creating it when it does not exist yet. A file that other users may read
    // gets mode 0600, with a warning in the log.
    AccountStore(const std::filesystem::path &file, LogSink log);

    // Adds the account, or gives an existing one the new password, and saves it.
    // Throws std::invalid_argument for an empty or non-UTF-8 mail or password.
    void add(const std::string &email, const std::string &password);

    // The demo account's password; the account is made, with a random password, on first use.
    std::string ensure_demo();

    // Whether `bcrypt_text` is the bcrypt hash of `email`'s password with the salt it carries,
    // unless `email` is held back after repeated failures. Holds are kept per mail address, so
    // one account's failures never slow another's logins.
    LoginCheck login(const std::string &email, const std::string &bcrypt_text);

  private:
    struct Failures {
        unsigned count = 0;
        std::chrono::steady_clock::time_point last;
        std::chrono::steady_clock::time_point held_until;
    };

    bool verify(const std::string &email, const std::string &bcrypt_text);
    void note_failure(const std::string &email);

    std::mutex mutex_;  // guards db_
    Database db_;
    std::mutex failures_mutex_;
    std::map<std::string, Failures> failures_;  // by mail
};

}  // namespace wendrake::service
