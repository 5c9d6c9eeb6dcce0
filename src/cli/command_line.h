#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What wendrake-cli is asked to do, read from its arguments without touching anything.
namespace cli {

enum class Command { help, login, logout, nodes, ls, upload };

// Parts in flight at once during an upload, each on a connection of its own.
inline constexpr int kDefaultJobs = 4;
inline constexpr int kMaxJobs = 32;
// Attempts after the first that a part which failed on the way (not by the node's refusal) gets.
inline constexpr int kDefaultRetries = 5;
inline constexpr int kMaxRetries = 100;
// The longest single wait of an exchange with no byte moving, in seconds.
inline constexpr int kDefaultTimeout = 60;
inline constexpr int kMaxTimeout = 86400;

struct Options {
    Command command = Command::help;
    // The settings given on the command line, before or after the command.
    std::optional<std::string> account_url;
    std::optional<std::string> node_port;
    std::optional<std::string> ca_bundle;
    std::optional<std::string> session;  // the session's file
    bool verbose = false;
    bool quiet = false;
    int timeout = kDefaultTimeout;

    bool password_stdin = false;             // login
    bool tree = false;                       // ls
    bool json = false;                       // ls, upload
    int jobs = kDefaultJobs;                 // upload
    int retries = kDefaultRetries;           // upload
    bool resume = false;                     // upload
    std::optional<std::string> as_key;       // upload: the file's key, or the folder's key prefix
    bool recursive = false;                  // upload: the operands after NODE are folders
    std::optional<std::int64_t> limit_rate;  // upload: bytes per second over all parts
    // The command's own arguments: MAIL; NODE [PREFIX]; NODE FILE...
    std::vector<std::string> operands;
};

// The options, or why the command line cannot be used (exit status 2).
struct Parsed {
    std::optional<Options> options;
    std::string error;
};

// `arguments` without the program's name.
Parsed parse_command_line(const std::vector<std::string> &arguments);

// The addresses and the trust anchors the exchanges use.
struct Settings {
    std::string account_url;
    std::string node_port;
    std::string ca_bundle;
};

// The build's settings, overridden by WENDRAKE_ACCOUNT_URL, WENDRAKE_NODE_PORT and
// WENDRAKE_CA_BUNDLE as `environment` gives them (nullptr: not set), and those by the options.
// Nothing, with the reason in `error`, when the result cannot be used.
std::optional<Settings> resolve_settings(
    const Settings &built, const Options &options,
    const std::function<const char *(const char *)> &environment, std::string &error);

// The usage text of --help.
std::string usage();

}  // namespace cli
