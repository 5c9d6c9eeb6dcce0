/*
 * Keeps the login session, a mail address and a token, in a small file that only its owner may
 * access. session_place chooses the path, and the other functions take that place to save, load or
 * forget the session. Those three first pass the folder through open_folder, which refuses links,
 * other owners and access by others. An absent session is no error: load_session then returns
 * nothing with `error` empty, so callers should pass in an empty `error` and look at it
 * afterwards.
 */
#include "cli/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/descriptor.h"

namespace cli {
namespace {

// Far above a mail address and a token: a longer file is not a session.
constexpr std::size_t kMostSessionBytes = std::size_t{64} * 1024;

// A value that stays on its line and cannot add a header line of its own.
bool one_line(const std::string &text) {
    // Compared as unsigned, so the bytes of UTF-8 letters, negative where char is signed, are not
    // taken for control characters.
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

std::string folder_of(const std::string &file) {
    // A bare file name has no parent path; "." makes it the current folder, as open needs a name.
    const std::string folder = std::filesystem::path(file).parent_path().string();
    return folder.empty() ? "." : folder;
}

std::string octal_mode(const struct stat &status) {
    char text[8];
    // Masked to the permission bits and the set-id and sticky bits, at most four octal digits:
    // "0640".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return text;
}

// Why `what` cannot hold the session: another owner, or access that `others` (the mode's bits for
// group and others) forbids. Empty when it can.
std::string not_private(const struct stat &status, const std::string &what, mode_t others) {
    if (status.st_uid != ::geteuid()) {
        return what + " belongs to another user (uid " + std::to_string(status.st_uid) +
               "): refused";
    }
    // A file of mode 0640 checked against the bits 077 leaves 040 and is refused; 0600 leaves 0
    // and passes.
    if ((status.st_mode & others) != 0) {
        return "group or others may read or write " + what + " (mode " + octal_mode(status) +
               "): refused";
    }
    return {};
}

// The session's folder, opened without following a link and checked. A folder that is not there
// gives -1 with `error` empty.
Descriptor open_folder(const std::string &dir, std::string &error) {
    const std::string what = "the session folder " + dir;
    // O_NOFOLLOW guards the last component of the path only; links further up are followed. The
    // checks below use the open descriptor, so they concern the very folder that was opened.
    Descriptor folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (folder.get() < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
            // A link named with O_DIRECTORY and O_NOFOLLOW gives either, as the kernel has it.
            struct stat link {};
            // errno alone cannot tell a link from a plain file here, so lstat, which does not
            // follow links, picks the message.
            const bool is_link = ::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
            error = what + (is_link ? " is a symbolic link: refused" : " is not a folder: refused");
        } else if (errno != ENOENT) {
            error = "cannot open " + what + ": " + std::strerror(errno);
        }
    } else if (::fstat(folder.get(), &status) != 0) {
        error = "cannot read " + what + ": " + std::strerror(errno);
    } else {
        // Searching it is harmless: the file itself admits no one else.
        error = not_private(status, what, S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH);
    }
    // On a refusal the folder's descriptor is closed on return. ENOENT leaves `error` as the
    // caller passed it, which is why it must come in empty.
    return error.empty() ? std::move(folder) : Descriptor(-1);
}

}  // namespace

std::string session_text(const Session &session) {
    return session.mail + "\n" + session.token + "\n";
}

// Accepts just what session_text writes: two lines, each ended by a newline, and nothing after
// them. In "m\nT\n" the newlines are at 1 and 3 and the size is 4, so the mail is "m" and the
// token "T". The mail may be empty, the token may not.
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

std::optional<SessionPlace> session_place(const std::optional<std::string> &chosen,
                                          const transfer::Environment &environment,
                                          std::string &error) {
    // The first match wins: the caller's choice, then WENDRAKE_SESSION, then the runtime folder,
    // then the state folder. A file named by the user gets own_folder false, so save_session
    // leaves the folder around it as it is if it exists.
    if (chosen) {
        return SessionPlace{*chosen, false};
    }
    if (const char *named = environment("WENDRAKE_SESSION"); named != nullptr && named[0] != 0) {
        return SessionPlace{named, false};
    }
    // A relative path is passed over, since it would make the session depend on the current
    // folder.
    if (const char *runtime = environment("XDG_RUNTIME_DIR");
        runtime != nullptr && runtime[0] == '/') {
        return SessionPlace{std::string(runtime) + "/wendrake/session", true};
    }
    // No runtime folder: the folder of the upload journals, which lasts until logout.
    const std::optional<std::string> state = transfer::state_dir(environment, error);
    if (!state) {
        return std::nullopt;
    }
    return SessionPlace{*state + "/session", true};
}

bool save_session(const SessionPlace &place, const Session &session, std::string &error) {
    // The same conditions as in parse_session, so that what is written can be read back. A newline
    // in either value would shift the lines.
    if (!one_line(session.mail) || !one_line(session.token) || session.token.empty()) {
        error = "the account service sent a token that cannot be kept";
        return false;
    }
    const std::string dir = folder_of(place.file);
    struct stat status {};
    // The program's own folder goes through make_private_dir on every save; one the user named
    // does so only when it does not exist yet.
    if ((place.own_folder || (::lstat(dir.c_str(), &status) != 0 && errno == ENOENT)) &&
        !transfer::make_private_dir(dir, error)) {
        return false;
    }
    // Checked even after make_private_dir, since a folder that was already there may be a link or
    // open to others. The token is written only after this passes.
    if (open_folder(dir, error).get() < 0) {
        if (error.empty()) {
            error = "the session folder " + dir + " is gone";
        }
        return false;
    }
    return transfer::replace_file(place.file, session_text(session), error);
}

std::optional<Session> load_session(const SessionPlace &place, std::string &error) {
    // The folder stays open while the file is opened relative to it, so swapping the folder's path
    // in between cannot lead to another file.
    const Descriptor folder = open_folder(folder_of(place.file), error);
    if (folder.get() < 0) {
        return std::nullopt;
    }
    const std::string name = std::filesystem::path(place.file).filename().string();
    const std::string what = "the session file " + place.file;
    // Not blocking: a FIFO planted in its place is refused below instead of waited on.
    const Descriptor file(
        ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (file.get() < 0) {
        if (errno == ELOOP) {
            error = what + " is a symbolic link: refused (log in again to replace it)";
        } else if (errno != ENOENT) {
            error = "cannot read " + what + ": " + std::strerror(errno);
        }
        // With ENOENT `error` is still empty: there is no session, and nothing went wrong.
        return std::nullopt;
    }
    // Asks the open descriptor and not the path, so the type, owner and mode are those of the file
    // read below.
    if (::fstat(file.get(), &status) != 0) {
        error = "cannot read " + what + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        error = what + " is not a regular file: refused";
        return std::nullopt;
    }
    error = not_private(status, what, S_IRWXG | S_IRWXO);
    if (!error.empty()) {
        error += " (log in again to replace it)";
        return std::nullopt;
    }
    std::string text(kMostSessionBytes + 1, '\0');
    std::size_t done = 0;
    // A read may return less than asked for or be interrupted by a signal, so it is repeated until
    // the end of the file or a full buffer.
    while (done < text.size()) {
        const ssize_t got = ::read(file.get(), text.data() + done, text.size() - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = "cannot read " + what + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    text.resize(done);
    std::optional<Session> session = parse_session(text);
    if (!session) {
        error = place.file + " is damaged: log in again";
    }
    return session;
}

bool forget_session(const SessionPlace &place, std::string &error) {
    const std::string dir = folder_of(place.file);
    if (open_folder(dir, error).get() < 0) {
        // No folder means no session to forget, which counts as success; a folder that was refused
        // or could not be opened has set `error` and gives false.
        return error.empty();
    }
    return transfer::remove_synced(place.file, error);
}

}  // namespace cli
