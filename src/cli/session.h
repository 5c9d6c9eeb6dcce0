#pragma once

#include <optional>
#include <string>

// The login kept for the session: the mail address and the token, in one file of mode 0600 in
// the runtime folder. The token never goes into a line the program prints.
namespace cli {

struct Session {
    std::string mail;
    std::string token;
};

// "mail\ntoken\n"
std::string session_text(const Session &session);
// Nothing when the text is not of that form.
std::optional<Session> parse_session(const std::string &text);

bool save_session(const std::string &dir, const Session &session, std::string &error);
// Nothing when there is no login (then `error` stays empty) or the file cannot be read.
std::optional<Session> load_session(const std::string &dir, std::string &error);
bool forget_session(const std::string &dir, std::string &error);

}  // namespace cli
