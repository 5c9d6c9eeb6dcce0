/*
 * Runs one wendrake-cli command from its arguments to its exit status. run turns exceptions into
 * failures around run_command, which parses, resolves the settings, moves the diagnostic lines off
 * standard output and passes a Context to the command's function. nodes, ls and upload load the
 * kept session first, because its token must be in the client state before a request is built; ls
 * and upload then check the node against the account's list. Helpers that return nothing after a
 * message leave their callers only the status to return. Two atomics connect the signal handlers
 * to the code they interrupt.
 */
#include "cli/commands.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>

#include "account/account_client.h"
#include "account/account_replies.h"
#include "account/account_requests.h"
#include "cli/command_line.h"
#include "cli/exchange_failure.h"
#include "cli/folder_walk.h"
#include "cli/journal.h"
#include "cli/parallel_upload.h"
#include "cli/progress.h"
#include "cli/rate_limit.h"
#include "cli/retry.h"
#include "cli/session.h"
#include "cli/tree_text.h"
#include "core/client_state.h"
#include "core/settings.h"
#include "net/json.h"
#include "net/secret.h"
#include "net/transport.h"
#include "storage/node_address.h"
#include "storage/node_replies.h"
#include "storage/node_requests.h"

namespace cli {
namespace {

// Set by the SIGINT handler, then read by upload's loops and handed to upload_file for each file.
// It is not set back, so one Ctrl-C stops the whole run and not just the current file.
std::atomic<bool> interrupted{false};

// The first Ctrl-C lets the parts in flight finish and be journaled; a second one ends at once,
// which loses nothing either, since every journal record is written before it counts.
void on_interrupt(int) {
    // exchange returns the previous value: false on the first Ctrl-C, which goes on to the
    // message, and true on the second, which leaves through _exit without running destructors or
    // flushing streams.
    if (interrupted.exchange(true)) {
        ::_exit(kInterrupted);
    }
    // sizeof counts the closing NUL as well, hence the one less in the write.
    static const char text[] =
        "\nwendrake-cli: finishing the parts in flight; Ctrl-C again stops at once\n";
    // Only write() may be called here; a failed write changes nothing.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, sizeof text - 1);
}

// What a command works with, built once in run_command and passed on as const.
struct Context {
    Options options;
    Settings settings;
    Environment environment;
    // A stream on a duplicate of the original standard output, because run_command points
    // descriptor 1 elsewhere. Output meant for the user must go here and not to stdout.
    std::FILE *out;  // the commands' own output
    ExchangePolicy policy;
    bool terminal;  // `out` is a terminal: keys are shown escaped
};

bool stderr_is_terminal() {
    // Asked once and kept: run_command redirects standard output only, so the answer does not
    // change during the run.
    static const bool terminal = ::isatty(STDERR_FILENO) == 1;
    return terminal;
}

// Writes "wendrake-cli: TEXT" on standard error.
void tell(const std::string &text) {
    // Messages can carry paths and node names, so they go through shown_on with the kind of
    // standard error, not that of the command's output.
    std::fprintf(stderr, "wendrake-cli: %s\n", shown_on(text, stderr_is_terminal()).c_str());
}

// Returns the status so that a command can report and leave in one statement, and upload can
// record it and go on.
int failure(const std::string &text) {
    tell(text);
    return kFailed;
}

// The terminal of a password prompt while it hides what is typed: put back as it was whenever
// the program stops or ends on a signal, and hidden again when it goes on, so that neither the
// shell after Ctrl-Z nor the rest of the password after `fg` is shown with echo in the wrong
// state.
struct HiddenPrompt {
    int tty;
    // The settings as tcgetattr found them, restored when the prompt ends, stops or is killed by a
    // handled signal.
    termios saved;
    // The saved settings without ECHO; line editing and the signal keys stay as they were.
    termios silent;
};
// Points to a local of read_password while the prompt's handlers are installed, as a handler can
// be given no argument of its own. It is atomic because a signal can arrive between any two steps.
std::atomic<const HiddenPrompt *> hidden_prompt{nullptr};
constexpr int kPromptSignals[] = {SIGTSTP, SIGCONT, SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void on_prompt_signal(int number) {
    // read_password tests errno after read, and the calls below could change it if the signal came
    // between the two. Each return therefore puts it back.
    const int saved_errno = errno;
    const HiddenPrompt *prompt = hidden_prompt.load();
    if (prompt == nullptr) {
        errno = saved_errno;
        return;
    }
    // The program has been continued, for example by `fg`: echo goes off again before more of the
    // password is typed.
    if (number == SIGCONT) {
        ::tcsetattr(prompt->tty, TCSANOW, &prompt->silent);
        errno = saved_errno;
        return;
    }
    ::tcsetattr(prompt->tty, TCSANOW, &prompt->saved);
    // Stop or end as the signal does without this handler; on a stop, the run goes on here once
    // continued (SIGCONT hides the typing again) and the handler is put back.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    // Receives this handler's own registration while the default action replaces it, so that it
    // can be put back after a stop.
    struct sigaction handler {};
    ::sigaction(number, &plain, &handler);
    ::raise(number);
    // A signal is blocked while its own handler runs, so raise only leaves it pending, and
    // unblocking is what delivers it. For SIGTSTP the process stops at that point and later
    // carries on with the next line; for SIGINT or SIGTERM it ends there.
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, number);
    ::sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    ::sigaction(number, &handler, nullptr);
    errno = saved_errno;
}

// The password, read without echo from the terminal, or as one line from standard input.
std::optional<std::string> read_password(bool from_stdin, std::string &error) {
    std::string password;
    if (from_stdin) {
        // getline fails only when there is nothing at all to read. A last line without a newline
        // counts, and so does an empty line, which gives an empty password.
        if (!std::getline(std::cin, password)) {
            error = "no password on standard input";
            return std::nullopt;
        }
        // Input with CRLF line ends leaves the CR behind: "abc\r\n" arrives as "abc\r".
        if (!password.empty() && password.back() == '\r') {
            password.pop_back();
        }
        return password;
    }
    // The terminal is opened by name, so the prompt works even when standard input or output is
    // redirected.
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) {
        error = "no terminal to ask for the password: use --password-stdin";
        return std::nullopt;
    }
    HiddenPrompt prompt{tty, {}, {}};
    const bool quiet = ::tcgetattr(tty, &prompt.saved) == 0;
    struct sigaction previous[std::size(kPromptSignals)] = {};
    if (quiet) {
        prompt.silent = prompt.saved;
        prompt.silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // Set before the handlers are installed, since they restore the terminal through it.
        hidden_prompt = &prompt;
        struct sigaction action {};
        action.sa_handler = on_prompt_signal;
        // A read interrupted by a handled signal is resumed and what was typed is kept. The read
        // loop accepts EINTR as well, for the cases where it is not.
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        // The handlers are in place before echo goes off, so a signal that arrives with the
        // terminal already silent finds its handler. The earlier actions are kept by index to be
        // restored below.
        for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) {
            ::sigaction(kPromptSignals[i], &action, &previous[i]);
        }
        ::tcsetattr(tty, TCSAFLUSH, &prompt.silent);
    }
    static const char text[] = "Password: ";
    write_all(tty, text);
    char c = 0;
    ssize_t got = 0;
    // One byte at a time, so nothing behind the newline is consumed. End of input (0) ends the
    // loop with what has been typed so far, EINTR (-1) goes round again without adding a
    // character, and any other error leaves `got` negative for the check below.
    while (((got = ::read(tty, &c, 1)) == 1 && c != '\n') || (got < 0 && errno == EINTR)) {
        if (got == 1) {
            password += c;
        }
    }
    if (quiet) {
        for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) {
            ::sigaction(kPromptSignals[i], &previous[i], nullptr);
        }
        ::tcsetattr(tty, TCSAFLUSH, &prompt.saved);
        // Cleared after the handlers that read it are gone and before the prompt it points to goes
        // out of scope.
        hidden_prompt = nullptr;
    }
    // With echo off the Enter key does not show, so the line is ended here.
    write_all(tty, "\n");
    ::close(tty);
    c = 0;
    if (got < 0) {
        // Part of the password may have been read before the error.
        wipe(password);
        error = "cannot read the password from the terminal";
        return std::nullopt;
    }
    return password;
}

// Where the session is kept; nothing after a message.
std::optional<SessionPlace> kept_session(const Context &context) {
    std::string error;
    std::optional<SessionPlace> place =
        session_place(context.options.session, context.environment, error);
    if (!place) {
        // Reported here, so the callers return their failure without a second message.
        failure(error);
    }
    return place;
}

int login(const Context &context) {
    const std::string &mail = context.options.operands[0];
    std::string error;
    // Found before the password is asked for, so nobody types one that could not lead to a kept
    // session.
    const std::optional<SessionPlace> place = kept_session(context);
    if (!place) {
        return kFailed;
    }
    std::optional<std::string> password = read_password(context.options.password_stdin, error);
    if (!password) {
        return failure(error);
    }
    SecretText form;
    net::Outcome outcome;
    try {
        // The form carries the bcrypt text in place of the password itself, which is wiped as soon
        // as the form is built and so before the exchange starts.
        account_requests::login_form(mail, bcrypt_text(*password).str(), form);
        wipe(*password);
        outcome = net::Transport(context.settings.ca_bundle)
                      .perform(bounded(account_requests::login(
                                           settings::login_url(context.settings.account_url), form),
                                       context.policy));
    } catch (const std::exception &exception) {
        // Needed when bcrypt_text or login_form throws, because the wipe above has not run then.
        wipe(*password);
        return failure(std::string("login: ") + exception.what());
    }
    LoginOutcome result = decide_login(outcome).value;
    // A refusal by the service is told apart from an exchange that failed, so that a network error
    // does not read as a wrong password.
    if (result.kind == LoginOutcome::Kind::rejected) {
        return failure("Authentication wrong");
    }
    if (result.kind == LoginOutcome::Kind::failed) {
        return failure("login: " + exchange_failure(outcome, "the account service"));
    }
    const bool saved = save_session(*place, {mail, result.token}, error);
    // The token is wiped before the result of saving is looked at, so both ways out leave this
    // copy cleared.
    wipe(result.token);
    if (!saved) {
        return failure(error);
    }
    std::fprintf(context.out, "logged in as %s\n", mail.c_str());
    return kDone;
}

// Removes the kept login only; no request is made from here to the account service. The session is
// not loaded first, so logging out does not depend on its being readable.
int logout(const Context &context) {
    std::string error;
    const std::optional<SessionPlace> place = kept_session(context);
    if (!place) {
        return kFailed;
    }
    if (!forget_session(*place, error)) {
        return failure(error);
    }
    return kDone;
}

// The login of the session, set as the client state's token; nothing after a message.
std::optional<Session> session(const Context &context) {
    std::string error;
    const std::optional<SessionPlace> place = kept_session(context);
    if (!place) {
        return std::nullopt;
    }
    std::optional<Session> found = load_session(*place, error);
    if (!found) {
        // No session with an empty error means that none is kept; a text means that it could not
        // be read.
        failure(error.empty() ? "not logged in" : error);
        return std::nullopt;
    }
    // Nothing passes the token along as a parameter, so this has to happen before the first
    // bearer_header() of a command.
    client_state().gl_access_token = found->token;
    return found;
}

std::optional<std::vector<std::string>> node_list(const Context &context) {
    // Asked anew on each call, so ls and upload check against the account's current nodes and not
    // a stored list.
    const net::Outcome outcome =
        net::Transport(context.settings.ca_bundle)
            .perform(
                bounded(account_requests::node_list(
                            settings::node_list_url(context.settings.account_url), bearer_header()),
                        context.policy));
    std::optional<std::vector<std::string>> nodes = decide_node_list(outcome).value;
    if (!nodes) {
        failure("node list: " + exchange_failure(outcome, "the account service"));
    }
    return nodes;
}

// The node as it stands in an address, when it is one of the account's nodes.
std::optional<std::string> account_node(const Context &context, const std::string &node) {
    const std::optional<std::vector<std::string>> nodes = node_list(context);
    if (!nodes) {
        return std::nullopt;
    }
    // The node must match an entry of the list exactly. Since the requests carry the bearer
    // header, this check comes before anything is sent to the node.
    if (std::find(nodes->begin(), nodes->end(), node) == nodes->end()) {
        failure(node + " is not one of the account's nodes (see: wendrake-cli nodes)");
        return std::nullopt;
    }
    // Requests use this form of the node, while messages and summaries keep the one the user
    // typed.
    std::optional<std::string> host = node_address::url_host(node);
    if (!host || host->empty()) {
        failure(node + " is not a plain host name or IP address");
        return std::nullopt;
    }
    return host;
}

int nodes(const Context &context) {
    // Only the side effect on the client state is needed here; session has already reported a
    // failure.
    if (!session(context)) {
        return kFailed;
    }
    const std::optional<std::vector<std::string>> list = node_list(context);
    if (!list) {
        return kFailed;
    }
    for (const std::string &node : *list) {
        std::fprintf(context.out, "%s\n", shown_on(node, context.terminal).c_str());
    }
    return kDone;
}

int ls(const Context &context) {
    if (!session(context)) {
        return kFailed;
    }
    const std::string &node = context.options.operands[0];
    const std::optional<std::string> host = account_node(context, node);
    if (!host) {
        return kFailed;
    }
    const net::Outcome outcome =
        net::Transport(context.settings.ca_bundle)
            .perform(
                bounded(node_requests::listing(*host, context.settings.node_port, bearer_header()),
                        context.policy));
    std::optional<TextList> keys = decide_listing(outcome).value;
    if (!keys) {
        return failure(node + ": listing: " + exchange_failure(outcome, "the node"));
    }
    // PREFIX is optional, and without it the list stays as the node gave it. The filter runs here
    // after the whole listing has arrived, so a prefix does not shorten the exchange.
    if (context.options.operands.size() == 2) {
        const std::string &prefix = context.options.operands[1];
        TextList matching;
        for (const std::string_view key : *keys) {
            // A key shorter than the prefix yields a shorter piece and does not match: "docs/"
            // keeps "docs/a" and drops "doc". An empty prefix keeps all keys.
            if (key.substr(0, prefix.size()) == prefix) {
                matching.push_back(key);
            }
        }
        *keys = std::move(matching);
    }
    // A failed write ends the listing here; run() reports it.
    if (context.options.json) {
        std::fprintf(context.out, "%s\n", to_ascii_json(*keys).c_str());
    } else if (context.options.tree) {
        write_tree(*keys, context.terminal, context.out);
    } else {
        // Declared outside the loop body because `key` is only a view: on a terminal it points
        // into this string until the write is done.
        std::string shown;
        for (std::string_view key : *keys) {
            if (context.terminal) {
                shown = shown_on_terminal(key);
                key = shown;
            }
            // Written by length, not as a C string, so a key that contains a NUL byte comes out
            // whole.
            if (std::fwrite(key.data(), 1, key.size(), context.out) != key.size() ||
                std::fputc('\n', context.out) == EOF) {
                break;
            }
        }
    }
    return kDone;
}

// These words are the "outcome" values in the --json output, so changing one changes what scripts
// read.
const char *outcome_name(FileReport::Outcome outcome) {
    switch (outcome) {
        case FileReport::Outcome::done:
            return "uploaded";
        case FileReport::Outcome::already_uploaded:
            return "already uploaded";
        case FileReport::Outcome::interrupted:
            return "interrupted";
        case FileReport::Outcome::failed:
            break;
    }
    return "failed";
}

// One line of JSON for a file, for scripts to read.
std::string file_json(const std::string &path, const std::string &key, const FileReport &report) {
    Json object = Json::object();
    object["file"] = path;
    object["key"] = key;
    object["size"] = report.size;
    object["parts"] = report.parts;
    object["parts_resumed"] = report.parts_resumed;
    object["retries"] = report.retries;
    // Rounded to milliseconds: 1.23456 becomes 1235 / 1000, which is 1.235.
    object["seconds"] = std::round(report.seconds * 1000) / 1000;
    object["outcome"] = outcome_name(report.outcome);
    // The "error" member exists for failed files only; an interrupted one is told by its outcome.
    if (report.outcome == FileReport::Outcome::failed) {
        object["error"] = report.message;
    }
    return to_ascii_json(object);
}

// Journals of uploads a week old: the node has long dropped those uploads.
void prune_old_journals(const Context &context, const std::string &dir) {
    const int removed = prune_journals(dir, std::chrono::hours(24 * 7));
    // --quiet hides the note, not the pruning, which runs at each upload whether or not --resume
    // is given.
    if (removed > 0 && !context.options.quiet) {
        tell("removed " + std::to_string(removed) + " upload journal file" +
             (removed == 1 ? "" : "s") + " older than a week from " + dir);
    }
}

int upload(const Context &context) {
    const std::optional<Session> login = session(context);
    if (!login) {
        return kFailed;
    }
    std::string error;
    // Found before the node is asked for anything, as every file's upload is given this folder for
    // its journal.
    const std::optional<std::string> journals = state_dir(context.environment, error);
    if (!journals) {
        return failure(error);
    }
    prune_old_journals(context, *journals);
    const std::string &node = context.options.operands[0];
    const std::optional<std::string> host = account_node(context, node);
    if (!host) {
        return kFailed;
    }
    // Installed only now, so Ctrl-C during the checks above still ends the program at once. The
    // flags stay 0, without SA_RESTART, so a blocking call that the signal interrupts can return
    // with EINTR.
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);

    // The last field joins the service's address and the mail, so the same node under another
    // login or service gives a different text.
    const NodeTarget target{node,
                            *host,
                            context.settings.node_port,
                            bearer_header(),
                            context.settings.ca_bundle,
                            context.settings.account_url + " " + login->mail};
    // One bucket for the whole run, created outside the loops: the limit holds across files and
    // does not start afresh with each. Without --limit-rate the uploads get a null pointer.
    std::optional<TokenBucket> rate;
    if (context.options.limit_rate) {
        rate.emplace(*context.options.limit_rate);
    }
    // One file: its summary, or why it failed; false when it was interrupted.
    int status = kDone;
    // Counts for one folder's summary, reset for each DIR. Uploads without -r add to it too, but
    // nothing prints it then.
    FileTally tally;
    // Returns false for an interruption only. A failed file returns true, so the files after it
    // still get their turn and the failure survives in `status`.
    const auto send = [&](const std::string &path, const std::string &key, bool follow_link) {
        FileUpload file{path,
                        key,
                        context.options.jobs,
                        context.options.resume,
                        *journals,
                        context.policy,
                        rate ? &*rate : nullptr,
                        follow_link};
        PrintedProgress progress(stderr, stderr_is_terminal(), context.options.quiet, path);
        const FileReport report = upload_file(target, file, interrupted, progress);
        // Written for each outcome, failures included, and flushed so that a script reading a pipe
        // sees the line when the file is finished.
        if (context.options.json) {
            std::fprintf(context.out, "%s\n", file_json(path, file.key, report).c_str());
            std::fflush(context.out);
        }
        switch (report.outcome) {
            case FileReport::Outcome::done:
                if (!context.options.quiet && !context.options.json) {
                    const std::string summary = file_summary(path, node, file.key, report);
                    std::fprintf(context.out, "%s\n", shown_on(summary, context.terminal).c_str());
                    std::fflush(context.out);
                }
                ++tally.done;
                tally.bytes_sent += report.bytes_sent;
                return true;
            case FileReport::Outcome::already_uploaded:
                if (!context.options.quiet && !context.options.json) {
                    const std::string line = path + " -> " + node + " " + file.key;
                    std::fprintf(context.out, "%s: already uploaded\n",
                                 shown_on(line, context.terminal).c_str());
                    std::fflush(context.out);
                }
                // Counts as done in the summary but adds no bytes, as the figure is for what this
                // run sent.
                ++tally.done;
                return true;
            case FileReport::Outcome::failed:
                // Later successes do not reset this, so one failed file is enough for a failing
                // exit status.
                status = failure(report.message);
                ++tally.failed;
                tally.bytes_sent += report.bytes_sent;
                return true;
            case FileReport::Outcome::interrupted:
                // The returned status is not used: the callers answer false with kInterrupted.
                failure(path + ": interrupted; run the same command with --resume to go on");
                return false;
        }
        return true;
    };
    // Operand 0 is the node. The flag is tested before each operand, so no new file or folder is
    // begun after a Ctrl-C.
    for (std::size_t i = 1; i < context.options.operands.size() && !interrupted; ++i) {
        const std::string &path = context.options.operands[i];
        if (!context.options.recursive) {
            // The default key is what follows the last slash: "a/b.txt" gives "b.txt". Without a
            // slash rfind returns npos, and adding 1 wraps to 0, which takes the whole name. A
            // link named directly is followed, unlike those met inside a folder.
            if (!send(path, context.options.as_key.value_or(path.substr(path.rfind('/') + 1)),
                      true)) {
                return kInterrupted;
            }
            continue;
        }
        struct stat folder {};
        // stat follows links, so a link to a folder is accepted as DIR. A wrong operand fails on
        // its own and the next one is still tried.
        if (::stat(path.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
            status = failure(path + ": not a folder");
            continue;
        }
        const std::optional<std::string> prefix =
            folder_key_prefix(path, context.options.as_key, error);
        if (!prefix) {
            status = failure(error);
            continue;
        }
        const FolderContent content = walk_folder(path, *prefix);
        // Reset before the skipped and failed entries of the walk are counted, so that they show
        // in this folder's summary along with the uploads.
        tally = {};
        tally.skipped = static_cast<long long>(content.skipped.size());
        if (!context.options.quiet) {
            for (const std::string &note : content.skipped) {
                tell(note);
            }
        }
        // Entries that could not be read are reported even with --quiet and make the exit status a
        // failure; skipped ones do neither.
        for (const std::string &note : content.failed) {
            status = failure(note);
            ++tally.failed;
        }
        for (const FolderFile &file : content.files) {
            // The flag is tested first, so a Ctrl-C during the walk or between two files starts no
            // further upload. Leaving here prints no summary for the folder.
            if (interrupted || !send(file.path, file.key, false)) {
                return kInterrupted;
            }
        }
        if (!context.options.quiet && !context.options.json) {
            const std::string summary = folder_summary(path, node, *prefix, tally);
            std::fprintf(context.out, "%s\n", shown_on(summary, context.terminal).c_str());
            std::fflush(context.out);
        }
    }
    // An interruption outranks failures. It is reported even if the Ctrl-C came during the last
    // file and that file was still completed.
    return interrupted ? kInterrupted : status;
}

int run_command(const std::vector<std::string> &arguments, const Environment &environment) {
    const Parsed parsed = parse_command_line(arguments);
    // Bad usage is reported before any setting is read or descriptor changed.
    if (!parsed.options) {
        std::fprintf(stderr, "wendrake-cli: %s\nTry 'wendrake-cli --help'.\n",
                     parsed.error.c_str());
        return kBadUsage;
    }
    // Answered before the settings are resolved, so a bad WENDRAKE_NODE_PORT cannot block the
    // help, and while stdout still leads to the user.
    if (parsed.options->command == Command::help) {
        std::fputs(usage().c_str(), stdout);
        return kDone;
    }
    // Every other command reads a password or a token: no core dump and no ptrace of this process
    // by the user's other processes may show them.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // A reader that went away is a failed write (status 1), not the end of the process.
    ::signal(SIGPIPE, SIG_IGN);
    std::string error;
    const std::optional<Settings> resolved =
        resolve_settings({std::string(settings::account_base_url), std::string(Config::ipfs_port),
                          std::string(settings::ca_bundle)},
                         *parsed.options, environment, error);
    if (!resolved) {
        tell(error);
        return kBadUsage;
    }
    // The exchanges write their diagnostic lines to standard output, where the commands' own
    // output goes: the commands keep standard output for themselves on a descriptor of their
    // own, and the lines go to standard error with --verbose, and nowhere otherwise.
    std::fflush(stdout);
    // Taken before dup2 replaces descriptor 1, since afterwards the original output could not be
    // reached. The flush comes first so that buffered text does not land in the new target.
    const int out_fd = ::dup(STDOUT_FILENO);
    const int lines =
        parsed.options->verbose ? ::dup(STDERR_FILENO) : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::FILE *out = out_fd >= 0 ? ::fdopen(out_fd, "w") : nullptr;
    // After this dup2, everything written to std::cout, diag::write_line included, goes to
    // standard error or /dev/null.
    if (out == nullptr || lines < 0 || ::dup2(lines, STDOUT_FILENO) < 0) {
        return failure("cannot set up standard output");
    }
    ::close(lines);
    const Context context{
        *parsed.options,
        *resolved,
        environment,
        out,
        ExchangePolicy{parsed.options->retries, std::chrono::seconds(parsed.options->timeout)},
        ::isatty(out_fd) == 1};
    // Stays a failure unless a command sets it; help has already returned above and is listed only
    // to complete the switch.
    int status = kFailed;
    switch (context.options.command) {
        case Command::login:
            status = login(context);
            break;
        case Command::logout:
            status = logout(context);
            break;
        case Command::nodes:
            status = nodes(context);
            break;
        case Command::ls:
            status = ls(context);
            break;
        case Command::upload:
            status = upload(context);
            break;
        case Command::help:
            break;
    }
    // Output is buffered, so a full disk may show up only here. ferror also catches a write that
    // failed earlier, such as the one that ended the listing in ls, and either turns a successful
    // command into a failure.
    if (std::fflush(out) != 0 || std::ferror(out) != 0) {
        status = failure(std::string("cannot write standard output: ") + std::strerror(errno));
    }
    // Closes the duplicated descriptor along with the stream.
    std::fclose(out);
    return status;
}

}  // namespace

int run(const std::vector<std::string> &arguments, const Environment &environment) {
    // The last stop for exceptions, so that they end as a message and a status. bad_alloc is
    // itself a std::exception and has to be caught first to get its own wording.
    try {
        return run_command(arguments, environment);
    } catch (const std::bad_alloc &) {
        return failure("out of memory");
    } catch (const std::exception &exception) {
        return failure(exception.what());
    }
}

}  // namespace cli
