// wendrake-storage-service: the account service and storage nodes on loopback, for trying and
// testing the client end to end. Options: see usage_text().

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "service/accounts/accounts.h"
#include "service/base/private_files.h"
#include "service/command_line.h"
#include "service/storage_service.h"

namespace {

using namespace wendrake::service;

// One line from standard input, without echo when it is a terminal.
std::string read_password(const std::string &email) {
    termios saved{};
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        std::cerr << "password for " << email << ": " << std::flush;
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string password;
    const bool read = static_cast<bool>(std::getline(std::cin, password));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::cerr << "\n";
    }
    if (!read) {
        throw std::runtime_error("no password on standard input");
    }
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    return password;
}

int run(const CommandLine &line) {
    // One thread writes the log, so that a standard error nobody reads stalls no request.
    LogWriter writer(STDERR_FILENO);
    const LogSink log = writer.sink();
    if (line.add_account) {
        ensure_private_dir(line.config.data_dir);
        AccountStore accounts(accounts_file(line.config.data_dir), log);
        accounts.add(*line.add_account, read_password(*line.add_account));
        std::cout << "saved the account " << *line.add_account << std::endl;
        return 0;
    }

    // The listeners' threads inherit this mask, so only sigwait below sees the signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    StorageService service(line.config, log);
    const std::string demo_password = line.demo ? service.accounts().ensure_demo() : "";
    service.start();
    if (const auto &authority = service.tls_files().authority) {
        std::cout << "ca: " << authority->string()
                  << " (build the client to trust it: cmake -DCA_BUNDLE=" << authority->string()
                  << " ...)\n";
    }
    if (line.demo) {
        // The one place the password is shown, on purpose, for the person running the demo.
        std::cout << "demo account: " << AccountStore::demo_email << " password: " << demo_password
                  << "\n";
    }
    std::cout << service.ready_line() << std::endl;

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    log(std::string("stopping on ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM"));
    service.stop();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    CommandLine line;
    try {
        line = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::invalid_argument &error) {
        std::cerr << "wendrake-storage-service: " << error.what() << "\n\n" << usage_text();
        return 2;
    }
    if (line.help) {
        std::cout << usage_text();
        return 0;
    }
    if (line.version) {
        std::cout << version_text();
        return 0;
    }
    try {
        return run(line);
    } catch (const std::exception &error) {
        std::cerr << "wendrake-storage-service: " << error.what() << "\n";
        return 1;
    }
}
