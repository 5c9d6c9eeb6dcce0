#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "service/log_sink.h"

namespace wendrake::service {

// The accounts file inside the data folder.
std::filesystem::path accounts_file(const std::filesystem::path &data_dir);

// Whether `text` has the form of a bcrypt text that a login may carry: variant 2a, 2b or 2y,
// cost 4 to 12, 60 characters. A higher cost would let a single login hold a thread for minutes.
bool is_bcrypt_text(std::string_view text);

// The accounts and their passwords. The login sends a bcrypt text made with the client's own
// salt, so checking it means hashing the password again with that salt: the password itself
// must be kept, and the file that keeps it is readable by its owner alone (mode 0600).
class AccountStore {
  public:
    static constexpr std::string_view demo_email = "demo@wendrake.local";

    // Loads `file`, or starts empty when it does not exist yet. A file that other users may
    // read gets mode 0600, with a warning in the log.
    AccountStore(std::filesystem::path file, LogSink log);

    // Adds the account, or gives an existing one the new password, and saves the file.
    // Throws std::invalid_argument for an empty or non-UTF-8 mail or password.
    void add(const std::string &email, const std::string &password);

    // The demo account's password; the account is made, with a random password, on first use.
    std::string ensure_demo();

    // Whether `bcrypt_text` is the bcrypt hash of `email`'s password with the salt it carries.
    bool verify(const std::string &email, const std::string &bcrypt_text) const;

  private:
    void save() const;

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> passwords_;  // by mail
};

}  // namespace wendrake::service
