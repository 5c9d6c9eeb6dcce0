#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "service/accounts/login_holds.h"
#include "service/base/log_sink.h"
#include "service/store/database.h"

namespace wendrake::service {

// The accounts database inside the data folder.
std::filesystem::path accounts_file(const std::filesystem::path &data_dir);

// Whether `text` has the form of the bcrypt text that the client sends: variant 2a, 2b or 2y,
// cost 10, 60 characters. Other costs are refused: a lower one makes guessing cheap, a higher
// one lets a single login hold a thread for a long time.
bool is_bcrypt_text(std::string_view text);

// The longest mail address there can be (RFC 5321 leaves 254 bytes for it in a path); a longer
// one is refused before it is looked up or takes a place among the failed logins.
constexpr std::size_t max_email_bytes = 254;

// The outcome of a login: accepted, rejected, or not even tried because the account had too many
// failures lately; then `retry_after` tells when the next try is taken. An accepted login names
// the generation of the password it matched, which its token carries.
struct LoginCheck {
    enum class Kind { accepted, rejected, throttled } kind = Kind::rejected;
    std::chrono::seconds retry_after{0};
    std::int64_t generation = 0;
};

// The accounts and their passwords. The login sends a bcrypt text made with the client's own
// salt, so checking it means hashing the password again with that salt: the password itself
// must be kept, and the database that keeps it is readable by its owner alone (mode 0600).
class AccountStore {
  public:
    static constexpr std::string_view demo_email = "demo@wendrake.local";
    // Mail addresses whose failed logins are remembered at once.
    static constexpr std::size_t max_failure_entries = 10000;

    // Opens `file`, creating it when it does not exist yet, and brings its schema up to date
    // (the tokens' table included). A file that other users may read gets mode 0600, with a
    // warning in the log. A damaged file is set aside or refused as `on_damage` says.
    AccountStore(const std::filesystem::path &file, const LogSink &log,
                 OnDamage on_damage = OnDamage::set_aside);

    // Adds the account, or gives an existing one the new password, and saves it. A new password
    // starts a new generation, which ends the tokens issued for the old one.
    // Throws std::invalid_argument for an empty, overlong or non-UTF-8 mail, or an empty or
    // non-UTF-8 password.
    void add(const std::string &email, const std::string &password);

    // The demo account's password; the account is made, with a random password, on first use.
    std::string ensure_demo();

    // Whether `bcrypt_text` is the bcrypt hash of `email`'s password with the salt it carries,
    // unless `email` is held back after repeated failures. Holds are kept per mail address, so
    // one account's failures never slow another's logins.
    LoginCheck login(const std::string &email, const std::string &bcrypt_text);

    // How long a login for `email` must wait before it is checked, if it is held back; the
    // login is not counted. Cheap: no bcrypt, no database.
    std::optional<std::chrono::seconds> held(const std::string &email) const;

    // Whether `email` signed in with its right password: since the service started, or into a
    // session that the accounts file still kept when it started.
    bool signed_in_before(const std::string &email) const;

  private:
    // The generation of the matched password; none for no match.
    std::optional<std::int64_t> verify(const std::string &email, const std::string &bcrypt_text);

    std::mutex mutex_;  // guards db_
    Database db_;
    LoginHolds holds_{max_failure_entries};
    mutable std::mutex signed_in_mutex_;  // guards signed_in_
    // One entry per account at most: only a right password adds one.
    std::set<std::string> signed_in_;
};

}  // namespace wendrake::service
