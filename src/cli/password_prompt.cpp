#include "cli/password_prompt.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <iterator>

#include "core/descriptor.h"
#include "net/secret.h"

namespace cli {
namespace {

// The terminal of a password prompt while it hides what is typed: put back as it was whenever
// the program stops or ends on a signal, and hidden again when it goes on, so that neither the
// shell after Ctrl-Z nor the rest of the password after `fg` is shown with echo in the wrong
// state.
struct HiddenPrompt {
    int tty;
    termios saved;
    termios silent;
};
std::atomic<const HiddenPrompt *> hidden_prompt{nullptr};
constexpr int kPromptSignals[] = {SIGTSTP, SIGCONT, SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void on_prompt_signal(int number) {
    const int saved_errno = errno;
    const HiddenPrompt *prompt = hidden_prompt.load();
    if (prompt == nullptr) {
        errno = saved_errno;
        return;
    }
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
    struct sigaction handler {};
    ::sigaction(number, &plain, &handler);
    ::raise(number);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, number);
    ::sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    ::sigaction(number, &handler, nullptr);
    errno = saved_errno;
}

}  // namespace

std::optional<std::string> read_password(bool from_stdin, std::string &error) {
    std::string password;
    if (from_stdin) {
        if (!std::getline(std::cin, password)) {
            error = "no password on standard input";
            return std::nullopt;
        }
        if (!password.empty() && password.back() == '\r') {
            password.pop_back();
        }
        return password;
    }
    Descriptor terminal(::open("/dev/tty", O_RDWR | O_CLOEXEC));
    const int tty = terminal.get();
    if (!terminal.is_open()) {
        error = "no terminal to ask for the password: use --password-stdin";
        return std::nullopt;
    }
    HiddenPrompt prompt{tty, {}, {}};
    const bool quiet = ::tcgetattr(tty, &prompt.saved) == 0;
    struct sigaction previous[std::size(kPromptSignals)] = {};
    if (quiet) {
        prompt.silent = prompt.saved;
        prompt.silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        hidden_prompt = &prompt;
        struct sigaction action {};
        action.sa_handler = on_prompt_signal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) {
            ::sigaction(kPromptSignals[i], &action, &previous[i]);
        }
        ::tcsetattr(tty, TCSAFLUSH, &prompt.silent);
    }
    static const char text[] = "Password: ";
    write_all(tty, text);
    char c = 0;
    ssize_t got = 0;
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
        hidden_prompt = nullptr;
    }
    write_all(tty, "\n");
    terminal.close();
    c = 0;
    if (got < 0) {
        wipe(password);
        error = "cannot read the password from the terminal";
        return std::nullopt;
    }
    return password;
}

}  // namespace cli
