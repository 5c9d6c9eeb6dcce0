#include "cli/command_line.h"

#include <charconv>
#include <map>

#include "cli/rate_limit.h"

namespace cli {
namespace {

const std::map<std::string, Command> kCommands = {{"login", Command::login},
                                                  {"logout", Command::logout},
                                                  {"nodes", Command::nodes},
                                                  {"ls", Command::ls},
                                                  {"upload", Command::upload}};

// Options that take a value, and which command each belongs to (none: every command).
struct ValueOption {
    std::optional<Command> command;
    std::optional<std::string> Options::*field;
};
const std::map<std::string, ValueOption> kValueOptions = {
    {"--account-url", {std::nullopt, &Options::account_url}},
    {"--node-port", {std::nullopt, &Options::node_port}},
    {"--ca-bundle", {std::nullopt, &Options::ca_bundle}},
    {"--as", {Command::upload, &Options::as_key}},
};

struct FlagOption {
    std::optional<Command> command;
    bool Options::*field;
};
const std::map<std::string, FlagOption> kFlags = {
    {"--verbose", {std::nullopt, &Options::verbose}},
    {"-v", {std::nullopt, &Options::verbose}},
    {"--password-stdin", {Command::login, &Options::password_stdin}},
    {"--tree", {Command::ls, &Options::tree}},
    {"--json", {Command::ls, &Options::json}},
    {"--resume", {Command::upload, &Options::resume}},
    {"--recursive", {Command::upload, &Options::recursive}},
    {"-r", {Command::upload, &Options::recursive}},
};

std::optional<int> parse_jobs(const std::string &text) {
    int value = 0;
    const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (code != std::errc() || end != text.data() + text.size() || value < 1 || value > kMaxJobs) {
        return std::nullopt;
    }
    return value;
}

Parsed fail(std::string error) {
    return {std::nullopt, std::move(error)};
}

// How many operands each command takes: at least, at most (-1: no limit).
std::pair<int, int> operand_range(Command command) {
    switch (command) {
        case Command::login:
            return {1, 1};
        case Command::ls:
            return {1, 2};
        case Command::upload:
            return {2, -1};
        default:
            return {0, 0};
    }
}

}  // namespace

Parsed parse_command_line(const std::vector<std::string> &arguments) {
    Options options;
    std::optional<Command> command;
    // Options of a command may come before it; they are checked against it at the end.
    std::vector<std::pair<std::string, Command>> command_options;
    bool help = false;
    bool operands_only = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        if (operands_only || argument == "-" || argument.empty() || argument[0] != '-') {
            if (!command && !operands_only) {
                const auto found = kCommands.find(argument);
                if (found == kCommands.end()) {
                    return fail("unknown command: " + argument);
                }
                command = found->second;
            } else {
                options.operands.push_back(argument);
            }
            continue;
        }
        if (argument == "--") {
            operands_only = true;
            continue;
        }
        if (argument == "--help" || argument == "-h") {
            help = true;
            continue;
        }
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        std::optional<std::string> value;
        if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
        }
        if (const auto flag = kFlags.find(name); flag != kFlags.end()) {
            if (value) {
                return fail(name + " takes no value");
            }
            options.*(flag->second.field) = true;
            if (flag->second.command) {
                command_options.emplace_back(name, *flag->second.command);
            }
            continue;
        }
        const auto valued = kValueOptions.find(name);
        const bool jobs_option = name == "--jobs" || name == "-j";
        if (valued == kValueOptions.end() && !jobs_option && name != "--limit-rate") {
            return fail("unknown option: " + name);
        }
        if (!value) {
            if (i + 1 == arguments.size()) {
                return fail(name + " needs a value");
            }
            value = arguments[++i];
        }
        if (name == "--limit-rate") {
            options.limit_rate = parse_rate(*value);
            if (!options.limit_rate) {
                return fail(name +
                            " takes bytes per second, a whole number above 0, with k, M or G "
                            "for 1024, 1024^2 or 1024^3");
            }
            command_options.emplace_back(name, Command::upload);
            continue;
        }
        if (valued == kValueOptions.end()) {
            const std::optional<int> jobs = parse_jobs(*value);
            if (!jobs) {
                return fail(name + " takes a number from 1 to " + std::to_string(kMaxJobs));
            }
            options.jobs = *jobs;
            command_options.emplace_back(name, Command::upload);
            continue;
        }
        options.*(valued->second.field) = *value;
        if (valued->second.command) {
            command_options.emplace_back(name, *valued->second.command);
        }
    }
    if (help) {
        options.command = Command::help;
        return {options, {}};
    }
    if (!command) {
        return fail("no command given");
    }
    options.command = *command;
    for (const auto &[name, owner] : command_options) {
        if (owner != *command) {
            return fail(name + " does not go with this command");
        }
    }
    const auto [least, most] = operand_range(*command);
    const int count = static_cast<int>(options.operands.size());
    if (count < least || (most >= 0 && count > most)) {
        return fail("wrong number of arguments");
    }
    if (options.tree && options.json) {
        return fail("--tree and --json do not go together");
    }
    if (options.as_key && count != 2) {
        return fail(options.recursive ? "--as names the key prefix of one folder only"
                                      : "--as names the key of one file only");
    }
    return {options, {}};
}

std::optional<Settings> resolve_settings(
    const Settings &built, const Options &options,
    const std::function<const char *(const char *)> &environment, std::string &error) {
    Settings settings = built;
    const auto pick = [&](std::string &setting, const char *variable,
                          const std::optional<std::string> &option) {
        if (option) {
            setting = *option;
        } else if (const char *value = environment(variable); value != nullptr) {
            setting = value;
        }
    };
    pick(settings.account_url, "WENDRAKE_ACCOUNT_URL", options.account_url);
    pick(settings.node_port, "WENDRAKE_NODE_PORT", options.node_port);
    pick(settings.ca_bundle, "WENDRAKE_CA_BUNDLE", options.ca_bundle);
    // Certificates are verified on every exchange, so only HTTPS is ever spoken.
    if (settings.account_url.rfind("https://", 0) != 0 || settings.account_url.size() <= 8) {
        error = "the account service's address must start with https:// and name a host";
        return std::nullopt;
    }
    while (settings.account_url.size() > 8 && settings.account_url.back() == '/') {
        settings.account_url.pop_back();
    }
    unsigned port = 0;
    const std::string &text = settings.node_port;
    const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (code != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
        error = "the node port must be a number from 1 to 65535";
        return std::nullopt;
    }
    return settings;
}

std::string usage() {
    return R"(Usage: wendrake-cli [OPTION]... COMMAND [ARGUMENT]...
The command line of the Wendrake storage client.

Commands:
  login [--password-stdin] MAIL   log in; the token is kept for the session
  logout                          forget the token
  nodes                           the account's node addresses, one a line
  ls [--tree | --json] NODE [PREFIX]
                                  the keys on NODE (those starting with PREFIX)
  upload [--jobs N] [--resume] [--limit-rate RATE] [--as KEY] NODE FILE...
                                  upload each FILE under its base name (or KEY)
  upload -r [--jobs N] [--resume] [--limit-rate RATE] [--as PREFIX] NODE DIR...
                                  upload every regular file below each DIR under
                                  DIR's name (or PREFIX), "/", its path below DIR

Options, before or after the command:
  --account-url URL   the account service (WENDRAKE_ACCOUNT_URL)
  --node-port PORT    the nodes' upload port (WENDRAKE_NODE_PORT)
  --ca-bundle FILE    the only certificates trusted (WENDRAKE_CA_BUNDLE); empty: the system's
  --password-stdin    read the password as one line from standard input
  --tree, --json      list the keys as an indented tree, or as a JSON array
  -j, --jobs N        parts in flight at once, 1 to 32 (default 4)
  --resume            continue an interrupted upload of the same file
  --as KEY            the key of the one file uploaded (with -r: the key prefix)
  -r, --recursive     upload folders: links and special files are skipped, with a note
  --limit-rate RATE   bytes per second over all parts in flight; k, M, G: 1024-based
  -v, --verbose       the exchanges' diagnostic lines on standard error
  -h, --help          this text

Exit status: 0 all done, 1 a failure, 2 bad usage, 130 interrupted.
)";
}

}  // namespace cli
