#include "cli/commands.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/context.h"
#include "core/descriptor.h"
#include "core/settings.h"

namespace cli {
namespace {

int run_command(const std::vector<std::string> &arguments,
                const transfer::Environment &environment) {
    const Parsed parsed = parse_command_line(arguments);
    if (!parsed.options) {
        std::fprintf(stderr, "wendrake-cli: %s\nTry 'wendrake-cli --help'.\n",
                     parsed.error.c_str());
        return kBadUsage;
    }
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
    Descriptor out_fd(::dup(STDOUT_FILENO));
    Descriptor lines(parsed.options->verbose ? ::dup(STDERR_FILENO)
                                             : ::open("/dev/null", O_WRONLY | O_CLOEXEC));
    std::FILE *out = out_fd.is_open() ? ::fdopen(out_fd.get(), "w") : nullptr;
    if (out != nullptr) {
        out_fd.release();  // the stream closes it
    }
    if (out == nullptr || !lines.is_open() || ::dup2(lines.get(), STDOUT_FILENO) < 0) {
        return failure("cannot set up standard output");
    }
    lines.close();
    const Context context{*parsed.options,
                          *resolved,
                          environment,
                          out,
                          transfer::ExchangePolicy{parsed.options->retries,
                                                   std::chrono::seconds(parsed.options->timeout)},
                          ::isatty(::fileno(out)) == 1};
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
    if (std::fflush(out) != 0 || std::ferror(out) != 0) {
        status = failure(std::string("cannot write standard output: ") + std::strerror(errno));
    }
    std::fclose(out);
    return status;
}

}  // namespace

int run(const std::vector<std::string> &arguments, const transfer::Environment &environment) {
    try {
        return run_command(arguments, environment);
    } catch (const std::bad_alloc &) {
        return failure("out of memory");
    } catch (const std::exception &exception) {
        return failure(exception.what());
    }
}

}  // namespace cli
