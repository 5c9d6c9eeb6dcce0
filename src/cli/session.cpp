#include "cli/session.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cli/private_dirs.h"

namespace cli {
namespace {

std::string session_file(const std::string &dir) {
    return dir + "/session";
}

// A value that stays on its line and cannot add a header line of its own.
bool one_line(const std::string &text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string session_text(const Session &session) {
    return session.mail + "\n" + session.token + "\n";
}

std::optional<Session> parse_session(const std::string &text) {
    const std::size_t first = text.find('\n');
    if (first == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t second = text.find('\n', first + 1);
    if (second == std::string::npos || second + 1 != text.size()) {
        return std::nullopt;
    }
    Session session{text.substr(0, first), text.substr(first + 1, second - first - 1)};
    if (!one_line(session.mail) || !one_line(session.token) || session.token.empty()) {
        return std::nullopt;
    }
    return session;
}

bool save_session(const std::string &dir, const Session &session, std::string &error) {
    if (!one_line(session.mail) || !one_line(session.token) || session.token.empty()) {
        error = "the account service sent a token that cannot be kept";
        return false;
    }
    return make_private_dir(dir, error) &&
           replace_file(session_file(dir), session_text(session), error);
}

std::optional<Session> load_session(const std::string &dir, std::string &error) {
    std::ifstream file(session_file(dir), std::ios::binary);
    if (!file) {
        if (errno != ENOENT) {
            error = "cannot read " + session_file(dir) + ": " + std::strerror(errno);
        }
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    std::optional<Session> session = parse_session(text.str());
    if (!session) {
        error = session_file(dir) + " is damaged: log in again";
    }
    return session;
}

bool forget_session(const std::string &dir, std::string &error) {
    return remove_synced(session_file(dir), error);
}

}  // namespace cli
