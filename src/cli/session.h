#pragma once

#include <optional>
#include <string>

#include "transfer/private_dirs.h"

// The login kept for the session: the mail address and the token, in one file of mode 0600 in a
// folder of the user's own. The token never goes into a line the program prints.
namespace cli {

struct Session {
    std::string mail;
    std::string token;
};

// "mail\ntoken\n"
std::string session_text(const Session &session);
// Nothing when the text is not of that form.
std::optional<Session> parse_session(const std::string &text);

// Where the session is kept, first found: `chosen` (--session), WENDRAKE_SESSION,
// $XDG_RUNTIME_DIR/wendrake/session, then $XDG_STATE_HOME/wendrake/session or
// ~/.local/state/wendrake/session for a run without a runtime folder (cron, sudo -u, containers).
struct SessionPlace {
    std::string file;
    // The folder is wendrake-cli's own (made with mode 0700), not one the user named.
    bool own_folder = false;
};
std::optional<SessionPlace> session_place(const std::optional<std::string> &chosen,
                                          const transfer::Environment &environment,
                                          std::string &error);

// A session file is used only when neither it nor its folder is a link, both are the user's, no
// one else may read or write the file and no one else may read or write the folder; otherwise
// the error says which of these fails.
bool save_session(const SessionPlace &place, const Session &session, std::string &error);
// Nothing when there is no login (then `error` stays empty) or the file cannot be used.
std::optional<Session> load_session(const SessionPlace &place, std::string &error);
bool forget_session(const SessionPlace &place, std::string &error);

}  // namespace cli
