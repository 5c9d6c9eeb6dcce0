/*
 * Keeps mail addresses and their passwords in memory, loaded from a JSON file at construction and
 * written back whole after a change. Adding an account and making the demo account both change the
 * entries and save them under one hold of mutex_. A login check copies the password out under the
 * same lock, then hashes it with the salt and cost found in the client's bcrypt text and compares
 * the two texts.
 */
#include "service/accounts.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "service/private_files.h"
#include "service/secure_random.h"
#include "service/text.h"

namespace wendrake::service {
namespace {

// A bcrypt text is a 7-character prefix such as $2b$10$, then 22 characters of salt and 31 of
// hash: 7 + 22 + 31 = 60.
constexpr std::size_t bcrypt_length = 60;
constexpr std::size_t demo_password_length = 16;

bool is_bcrypt_letter(char c) {
    return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= '0' && c <= '9');
}

// A NUL is refused because crypt_rn reads a C string: a password of "a", NUL, "b" would be hashed
// as "a" alone.
void check_credential(const std::string &text, const char *what) {
    if (text.empty() || !is_valid_utf8(text) || text.find('\0') != std::string::npos) {
        throw std::invalid_argument(std::string("the ") + what + " must be non-empty UTF-8");
    }
}

// Hashes `password` with the salt and cost that `setting` carries; empty when crypt refuses.
std::string bcrypt_with_setting(const std::string &password, const std::string &setting) {
    auto data = std::make_unique<crypt_data>();
    // crypt_rn expects a zeroed work area on its first use.
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char *hash = crypt_rn(password.c_str(), setting.c_str(), data.get(),
                                static_cast<int>(sizeof(crypt_data)));
    // The hash points into the work area, so it is copied before the area is wiped.
    std::string result = hash ? hash : "";
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return result;
}

}  // namespace

std::filesystem::path accounts_file(const std::filesystem::path &data_dir) {
    return data_dir / "accounts.json";
}

bool is_bcrypt_text(std::string_view text) {
    if (text.size() != bcrypt_length || text.substr(0, 2) != "$2" || text[3] != '$' ||
        text[6] != '$') {
        return false;
    }
    if (text[2] != 'a' && text[2] != 'b' && text[2] != 'y') {
        return false;
    }
    if (text[4] < '0' || text[4] > '9' || text[5] < '0' || text[5] > '9') {
        return false;
    }
    // Both characters are known to be digits by now: '1' and '0' give 1 * 10 + 0 = 10. Each step
    // of cost doubles the work, so 12 takes four times as long as 10.
    const int cost = (text[4] - '0') * 10 + (text[5] - '0');
    if (cost < 4 || cost > 12) {
        return false;
    }
    for (const char c : text.substr(7)) {
        if (!is_bcrypt_letter(c)) {
            return false;
        }
    }
    return true;
}

AccountStore::AccountStore(std::filesystem::path file, LogSink log) : file_(std::move(file)) {
    struct stat info {};
    // With no file yet the store starts empty; the first save writes one.
    if (::stat(file_.c_str(), &info) != 0) {
        return;
    }
    // The mask picks out the group and other bits: 0640 & 077 is 040, so the mode is tightened,
    // while 0600 gives 0 and is left alone.
    if ((info.st_mode & 077) != 0) {
        if (::chmod(file_.c_str(), 0600) != 0) {
            throw std::runtime_error("cannot restrict the mode of " + file_.string());
        }
        log("warning: " + file_.string() + " was open to other users; its mode is now 0600");
    }
    // With exceptions turned off, a parse error gives a discarded value, which is not an object
    // and so ends in the malformed error below.
    const auto content = nlohmann::json::parse(read_file(file_), nullptr, false);
    const auto malformed = std::runtime_error(file_.string() + " is not a valid accounts file");
    if (!content.is_object() || !content.contains("accounts") || !content["accounts"].is_array()) {
        throw malformed;
    }
    for (const auto &entry : content["accounts"]) {
        if (!entry.is_object() || !entry.contains("email") || !entry["email"].is_string() ||
            !entry.contains("password") || !entry["password"].is_string()) {
            throw malformed;
        }
        // If the file lists a mail twice, the later entry wins.
        passwords_[entry["email"].get<std::string>()] = entry["password"].get<std::string>();
    }
}

void AccountStore::add(const std::string &email, const std::string &password) {
    check_credential(email, "mail address");
    check_credential(password, "password");
    std::lock_guard<std::mutex> lock(mutex_);
    passwords_[email] = password;
    save();
}

// The lock covers both the lookup and the insertion, so two callers at once get the same password
// instead of each making one.
std::string AccountStore::ensure_demo() {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string email(demo_email);
    const auto found = passwords_.find(email);
    if (found != passwords_.end()) {
        return found->second;
    }
    const std::string password = random_password(demo_password_length);
    passwords_[email] = password;
    save();
    return password;
}

bool AccountStore::verify(const std::string &email, const std::string &bcrypt_text) const {
    if (!is_bcrypt_text(bcrypt_text)) {
        return false;
    }
    std::string password;
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = passwords_.find(email);
        if (found != passwords_.end()) {
            password = found->second;
            known = true;
        }
    }
    // An unknown mail still costs one bcrypt, so the answer time does not tell which mails
    // have accounts.
    const std::string hash = bcrypt_with_setting(known ? password : "no such account", bcrypt_text);
    OPENSSL_cleanse(password.data(), password.size());
    // The sizes are compared first because CRYPTO_memcmp reads hash.size() bytes from both texts;
    // an empty hash from a refused setting fails there.
    return known && hash.size() == bcrypt_text.size() &&
           CRYPTO_memcmp(hash.data(), bcrypt_text.data(), hash.size()) == 0;
}

// Takes no lock itself: add and ensure_demo call it while holding mutex_, and locking a std::mutex
// again on the same thread is undefined.
void AccountStore::save() const {
    nlohmann::json accounts = nlohmann::json::array();
    for (const auto &[email, password] : passwords_) {
        accounts.push_back({{"email", email}, {"password", password}});
    }
    const nlohmann::json content = {{"accounts", accounts}};
    write_file_atomic(file_, content.dump(2) + "\n", 0600);
}

}  // namespace wendrake::service
