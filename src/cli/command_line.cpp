/*
 * Turns the program's arguments into an Options record and merges it with the build's settings and
 * the environment. A Line registers the options against the fields of an Options that its caller
 * owns, so parsing fills them directly. parse_command_line then checks what the parser does not:
 * the command's name, options of other commands, the operand count and pairs that exclude each
 * other. resolve_settings works on that result and checks the address and the port that come out
 * of the merge. usage builds a Line only to print its options, so the help and the parser share
 * one set of declarations.
 */
#include "cli/command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <map>

#include "transfer/rate_limit.h"

namespace cli {
namespace {

// There is no entry for help: typed as a command it is refused as unknown, and Command::help comes
// from the --help flag.
const std::map<std::string, Command> kCommands = {{"login", Command::login},
                                                  {"logout", Command::logout},
                                                  {"nodes", Command::nodes},
                                                  {"ls", Command::ls},
                                                  {"upload", Command::upload}};

// An option that belongs to some commands only; the others refuse it.
struct Owned {
    // Owned by the CLI::App of the same Line, so it is valid only as long as that Line.
    const CLI::Option *option;
    std::vector<Command> commands;
};

// A whole number from `least` to `most`, said the same way for every such option.
CLI::Validator number_from(int least, int most) {
    // An empty result accepts the text, any other is the refusal. The validator's own description
    // stays empty because CLI11 would append it to the type name that option_lines prints.
    return CLI::Validator(
        [least, most](std::string &text) -> std::string {
            int value = 0;
            // from_chars stops at the first character that does not fit, so the end has to be
            // compared too: "4x" yields 4 with the end at "x" and is refused. An empty text or a
            // number too large for int comes back as an error code.
            const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (code != std::errc() || end != text.data() + text.size() || value < least ||
                value > most) {
                return "takes a number from " + std::to_string(least) + " to " +
                       std::to_string(most);
            }
            return {};
        },
        "", "");
}

// Bytes per second as --limit-rate takes them.
CLI::Validator rate() {
    // Only checks the text; the option's callback parses it a second time to store the number.
    return CLI::Validator(
        [](std::string &text) -> std::string {
            if (!transfer::parse_rate(text)) {
                return "takes bytes per second, a whole number above 0, with k, M or G for "
                       "1024, 1024^2 or 1024^3";
            }
            return {};
        },
        "", "");
}

// The whole command line: every option, in the order --help lists them, each writing its field
// of `options`, the command and its operands. Options may come before or after the command.
class Line {
  public:
    // `options` is bound by reference and must outlive the Line. The defaults are set before the
    // first option because CLI11 copies them into an option when it is added.
    explicit Line(Options &options) : app_("", "wendrake-cli") {
        // A later value wins, as scripts that add an option to a fixed command line expect.
        app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

        app_.add_option("--account-url", options.account_url,
                        "the account service (WENDRAKE_ACCOUNT_URL)")
            ->type_name("URL");
        app_.add_option("--node-port", options.node_port,
                        "the nodes' upload port (WENDRAKE_NODE_PORT)")
            ->type_name("PORT");
        app_.add_option("--ca-bundle", options.ca_bundle,
                        "the only certificates trusted (WENDRAKE_CA_BUNDLE); empty: the system's")
            ->type_name("FILE");
        app_.add_option("--session", options.session,
                        "the file that keeps the login (WENDRAKE_SESSION)")
            ->type_name("FILE");
        // The default in the text and the limits in the check come from the header's constants, so
        // the help follows them when they change.
        app_.add_option("--timeout", options.timeout,
                        "the longest wait for the peer with nothing moving (default " +
                            std::to_string(kDefaultTimeout) + ")")
            ->type_name("SECONDS")
            ->check(number_from(1, kMaxTimeout));
        app_.add_flag("-v,--verbose", options.verbose,
                      "the exchanges' diagnostic lines on standard error");
        app_.add_flag("-q,--quiet", options.quiet, "no progress and no notes, only failures");

        // The options above go with every command. From here on each one is passed through of()
        // with the commands that take it, and one registered without it would be accepted
        // everywhere.
        of({Command::login}, app_.add_flag("--password-stdin", options.password_stdin,
                                           "read the password as one line from standard input"));
        of({Command::ls},
           app_.add_flag("--tree", options.tree, "list the keys as an indented tree"));
        of({Command::ls, Command::upload},
           app_.add_flag("--json", options.json,
                         "ls: the keys as a JSON array; upload: one JSON object per file"));
        of({Command::upload},
           app_.add_option("-j,--jobs", options.jobs,
                           "parts in flight at once (default " + std::to_string(kDefaultJobs) + ")")
               ->type_name("N")
               ->check(number_from(1, kMaxJobs)));
        of({Command::upload},
           app_.add_option("--retries", options.retries,
                           "attempts more for a part that failed on the way, 0: none (default " +
                               std::to_string(kDefaultRetries) + ")")
               ->type_name("N")
               ->check(number_from(0, kMaxRetries)));
        of({Command::upload}, app_.add_flag("--resume", options.resume,
                                            "continue an interrupted upload of the same file"));
        of({Command::upload},
           app_.add_option("--as", options.as_key,
                           "the key of the one file uploaded (with -r: the key prefix)")
               ->type_name("KEY"));
        of({Command::upload},
           app_.add_flag("-r,--recursive", options.recursive,
                         "upload folders; links and special files are skipped, with a note"));
        // CLI11 runs the check before this callback, so parse_rate has already accepted the text
        // when its result is stored.
        of({Command::upload},
           app_.add_option_function<std::string>(
                   "--limit-rate",
                   [&options](const std::string &text) {
                       options.limit_rate = transfer::parse_rate(text);
                   },
                   "bytes per second over all parts in flight; k, M, G: 1024-based")
               ->type_name("RATE")
               ->check(rate()));

        app_.set_help_flag("-h,--help", "this text");
        // Positionals fill in the order they are added: `upload n1 a b` gives the command "upload"
        // and the operands n1, a and b. Neither is marked required, so a missing command gets its
        // message from parse_command_line.
        app_.add_option("command", command_);
        app_.add_option("operands", options.operands);
    }

    // Throws CLI::ParseError, and CLI::CallForHelp for --help.
    void parse(const std::vector<std::string> &arguments) {
        // CLI11 takes the arguments last first.
        app_.parse(std::vector<std::string>(arguments.rbegin(), arguments.rend()));
    }

    const std::string &command() const { return command_; }

    // The first option given that `command` does not take.
    std::optional<std::string> foreign_option(Command command) const {
        // First in the order of registration, not of the command line: `login --jobs 2 --tree`
        // names --tree. The count tells an option that was given from one that merely holds its
        // default.
        for (const Owned &owned : owned_) {
            if (owned.option->count() > 0 && std::find(owned.commands.begin(), owned.commands.end(),
                                                       command) == owned.commands.end()) {
                return owned.option->get_name();
            }
        }
        return std::nullopt;
    }

    // "  -j, --jobs N        parts in flight..." for each option.
    std::string option_lines() const {
        std::string text;
        for (const CLI::Option *option : app_.get_options()) {
            // The command and its operands are described by the text in usage.
            if (option->get_positional()) {
                continue;
            }
            std::string names = option->get_name(false, true);
            // CLI11 joins the names as "-j,--jobs". A blank goes in after each comma, and the
            // search resumes two characters on, behind that blank.
            for (std::size_t comma = names.find(','); comma != std::string::npos;
                 comma = names.find(',', comma + 2)) {
                names.insert(comma + 1, " ");
            }
            if (!option->get_type_name().empty()) {
                names += " " + option->get_type_name();
            }
            text += "  " + names;
            // Descriptions line up after 20 columns of names: "-j, --jobs N" has 12 characters and
            // gets 8 blanks. Names of 20 or more still get two blanks, so they do not run into the
            // description.
            text += names.size() < 20 ? std::string(20 - names.size(), ' ') : "  ";
            text += option->get_description() + "\n";
        }
        return text;
    }

  private:
    void of(std::vector<Command> commands, const CLI::Option *option) {
        owned_.push_back({option, std::move(commands)});
    }

    CLI::App app_;
    // Written by app_ through a reference taken in the constructor, so a Line has to stay where it
    // was built.
    std::string command_;
    std::vector<Owned> owned_;
};

// Callers recognise a failure by the missing options, not by the text.
Parsed fail(std::string error) {
    return {std::nullopt, std::move(error)};
}

// How many operands each command takes: at least, at most (-1: no limit).
std::pair<int, int> operand_range(Command command) {
    // The operands exclude the command itself; for ls and upload the node is the first of them.
    // Commands not named here take none.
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

// The checks run from general to specific and the first failure is the one reported. The operand
// count and the option checks depend on the command, so its name is looked up before them.
Parsed parse_command_line(const std::vector<std::string> &arguments) {
    Options options;
    Line line(options);
    try {
        line.parse(arguments);
    } catch (const CLI::CallForHelp &) {
        // CallForHelp is itself a ParseError, so this handler must come first or --help would be
        // reported as a failure. A fresh Options drops whatever was parsed before the flag, and no
        // later check runs.
        Options help;
        help.command = Command::help;
        return {help, {}};
    } catch (const CLI::ParseError &error) {
        return fail(error.what());
    }
    if (line.command().empty()) {
        return fail("no command given");
    }
    const auto found = kCommands.find(line.command());
    if (found == kCommands.end()) {
        return fail("unknown command: " + line.command());
    }
    options.command = found->second;
    if (const std::optional<std::string> foreign = line.foreign_option(options.command)) {
        return fail(*foreign + " does not go with this command");
    }
    const auto [least, most] = operand_range(options.command);
    // For upload, `n1` alone counts 1 and is refused, while `n1 a b` counts 3 and passes because a
    // negative maximum sets no limit.
    const int count = static_cast<int>(options.operands.size());
    if (count < least || (most >= 0 && count > most)) {
        return fail("wrong number of arguments");
    }
    // Only ls can get here with --tree, since foreign_option has refused it for the other
    // commands.
    if (options.tree && options.json) {
        return fail("--tree and --json do not go together");
    }
    // Two operands are the node and one file or folder. With `n1 a b` the count is 3, and both
    // files would end up under the same key.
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
        // The option wins over the variable, and the variable over the build. A variable that is
        // set but empty still replaces the build's value, which lets an empty WENDRAKE_CA_BUNDLE
        // select the system's certificates.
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
    // Without this, the same service written with and without a final slash would give two
    // different account texts in upload, which joins this address and the mail.
    while (settings.account_url.size() > 8 && settings.account_url.back() == '/') {
        settings.account_url.pop_back();
    }
    // The number serves the check only, and the setting stays the text as given. "443x" fails
    // because the end is not reached, "70000" because of the range, "-1" because an unsigned
    // number takes no sign.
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
    // Only gives the Line fields to bind to; nothing is parsed into it.
    Options options;
    return R"(Usage: wendrake-cli [OPTION]... COMMAND [ARGUMENT]...
The command line of the Wendrake storage client.

Commands:
  login [--password-stdin] MAIL   log in; the token is kept for the session
  logout                          forget the token
  nodes                           the account's node addresses, one a line
  ls [--tree | --json] NODE [PREFIX]
                                  the keys on NODE (those starting with PREFIX)
  upload [--jobs N] [--retries N] [--resume] [--limit-rate RATE] [--json]
         [--as KEY] NODE FILE...
                                  upload each FILE under its base name (or KEY)
  upload -r [--jobs N] [--retries N] [--resume] [--limit-rate RATE] [--json]
            [--as PREFIX] NODE DIR...
                                  upload every regular file below each DIR under
                                  DIR's name (or PREFIX), "/", its path below DIR

Options, before or after the command:
)" + Line(options).option_lines() +
           R"(
Exit status: 0 all done, 1 a failure, 2 bad usage, 130 interrupted.
)";
}

}  // namespace cli
