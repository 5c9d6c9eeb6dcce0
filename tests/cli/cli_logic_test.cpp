/*
 * Checks the client's logic in process, calling its functions directly instead of starting the
 * executable. Most checks are tables: a row struct holds the input and the expected result, a
 * PrintTo names the row in failure messages, and the instantiation turns the row's name into the
 * test's name. Environment variables come from a lookup function that each test passes in, so rows
 * state their own and the real environment plays no part. The tree tests write to a stream in
 * memory or to /dev/full, and the last test calls the whole program's entry function with standard
 * error redirected.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/progress.h"
#include "cli/session.h"
#include "cli/tree_text.h"

namespace {

using cli::Command;

// ---- the command line ----

struct LineCase {
    // Becomes part of the GoogleTest name, so it may hold only letters, digits and underscores and
    // must be unique in its table.
    const char *name;
    std::vector<std::string> arguments;
    // False for a line that must be refused; the two fields below are then not compared and only
    // fill the row.
    bool usable;
    Command command;
    // The words left once the command and the options with their values are taken out, in the
    // order given.
    std::vector<std::string> operands;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// row type; without it a failure would print the struct's raw bytes.
void PrintTo(const LineCase &row, std::ostream *out) {
    *out << row.name;
}

class CommandLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(CommandLine, ReadsTheCommandItsOptionsAndOperands) {
    const LineCase &c = GetParam();
    const cli::Parsed parsed = cli::parse_command_line(c.arguments);
    // An ASSERT, because the lines below dereference the options, which is undefined when a line
    // that should parse was refused.
    ASSERT_EQ(parsed.options.has_value(), c.usable) << parsed.error;
    if (!c.usable) {
        EXPECT_FALSE(parsed.error.empty());
        return;
    }
    EXPECT_EQ(parsed.options->command, c.command);
    EXPECT_EQ(parsed.options->operands, c.operands);
}

// The rows come in pairs around each rule: 8 and 2 jobs pass while 0, 33 and 4x do not, and
// --retries takes 0 where --timeout does not. Options may stand before the command, so whether one
// belongs to it can be judged only once the command is known: "--resume -j 2 upload n1 a" passes,
// "nodes --resume" fails. After "--" even "--resume" is an operand. "upload --help" lacks its
// operands and still succeeds, as the help command.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommandLine,
    ::testing::Values(
        LineCase{"login", {"login", "a@b.c"}, true, Command::login, {"a@b.c"}},
        LineCase{"login_stdin_after",
                 {"login", "a@b.c", "--password-stdin"},
                 true,
                 Command::login,
                 {"a@b.c"}},
        LineCase{"login_without_mail", {"login"}, false, Command::login, {}},
        LineCase{"ls_prefix", {"ls", "--tree", "n1", "dir/"}, true, Command::ls, {"n1", "dir/"}},
        LineCase{"ls_tree_and_json", {"ls", "--tree", "--json", "n1"}, false, Command::ls, {}},
        LineCase{"upload_files",
                 {"upload", "-j", "8", "n1", "a", "b"},
                 true,
                 Command::upload,
                 {"n1", "a", "b"}},
        LineCase{"upload_jobs_equals",
                 {"upload", "--jobs=2", "n1", "a"},
                 true,
                 Command::upload,
                 {"n1", "a"}},
        LineCase{
            "upload_jobs_zero", {"upload", "--jobs", "0", "n1", "a"}, false, Command::upload, {}},
        LineCase{"upload_jobs_too_many",
                 {"upload", "--jobs", "33", "n1", "a"},
                 false,
                 Command::upload,
                 {}},
        LineCase{"upload_jobs_not_a_number",
                 {"upload", "--jobs", "4x", "n1", "a"},
                 false,
                 Command::upload,
                 {}},
        LineCase{"upload_without_file", {"upload", "n1"}, false, Command::upload, {}},
        LineCase{"as_with_two_files",
                 {"upload", "--as", "k", "n1", "a", "b"},
                 false,
                 Command::upload,
                 {}},
        LineCase{"dash_dash_file",
                 {"upload", "n1", "--", "--resume"},
                 true,
                 Command::upload,
                 {"n1", "--resume"}},
        LineCase{"option_of_another_command", {"nodes", "--resume"}, false, Command::nodes, {}},
        LineCase{
            "settings_before_command", {"--node-port", "8444", "nodes"}, true, Command::nodes, {}},
        LineCase{"setting_without_value", {"nodes", "--ca-bundle"}, false, Command::nodes, {}},
        LineCase{"unknown_command", {"push", "x"}, false, Command::help, {}},
        LineCase{"unknown_option", {"nodes", "--fast"}, false, Command::nodes, {}},
        LineCase{"no_command", {}, false, Command::help, {}},
        LineCase{"help_wins", {"upload", "--help"}, true, Command::help, {}},
        LineCase{"logout_with_operand", {"logout", "x"}, false, Command::logout, {}},
        LineCase{"command_option_before_command",
                 {"--resume", "-j", "2", "upload", "n1", "a"},
                 true,
                 Command::upload,
                 {"n1", "a"}},
        LineCase{"retries_off",
                 {"upload", "--retries", "0", "n1", "a"},
                 true,
                 Command::upload,
                 {"n1", "a"}},
        LineCase{"retries_negative",
                 {"upload", "--retries", "-1", "n1", "a"},
                 false,
                 Command::upload,
                 {}},
        LineCase{"timeout_zero", {"nodes", "--timeout", "0"}, false, Command::nodes, {}},
        LineCase{"timeout_and_quiet_anywhere",
                 {"--timeout", "5", "ls", "-q", "n1"},
                 true,
                 Command::ls,
                 {"n1"}},
        LineCase{
            "json_of_upload", {"upload", "--json", "n1", "a"}, true, Command::upload, {"n1", "a"}},
        LineCase{"json_of_nodes", {"nodes", "--json"}, false, Command::nodes, {}},
        LineCase{"retries_of_ls", {"ls", "--retries", "2", "n1"}, false, Command::ls, {}},
        LineCase{"folders",
                 {"upload", "-r", "n1", "d1", "d2"},
                 true,
                 Command::upload,
                 {"n1", "d1", "d2"}},
        LineCase{"folder_as",
                 {"upload", "--recursive", "--as", "p", "n1", "d"},
                 true,
                 Command::upload,
                 {"n1", "d"}},
        LineCase{"as_with_two_folders",
                 {"upload", "-r", "--as", "p", "n1", "d1", "d2"},
                 false,
                 Command::upload,
                 {}},
        LineCase{"recursive_ls", {"ls", "-r", "n1"}, false, Command::ls, {}},
        LineCase{"limit_rate",
                 {"upload", "--limit-rate", "4M", "n1", "f"},
                 true,
                 Command::upload,
                 {"n1", "f"}},
        LineCase{"limit_rate_equals",
                 {"upload", "--limit-rate=512k", "n1", "f"},
                 true,
                 Command::upload,
                 {"n1", "f"}},
        LineCase{"limit_rate_zero",
                 {"upload", "--limit-rate", "0", "n1", "f"},
                 false,
                 Command::upload,
                 {}},
        LineCase{"limit_rate_unit",
                 {"upload", "--limit-rate", "4MB/s", "n1", "f"},
                 false,
                 Command::upload,
                 {}},
        LineCase{"limit_rate_without_value",
                 {"upload", "n1", "f", "--limit-rate"},
                 false,
                 Command::upload,
                 {}},
        LineCase{"limit_rate_for_ls", {"ls", "--limit-rate", "1M", "n1"}, false, Command::ls, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// The table above compares only command and operands; this test covers the values that the options
// leave behind, in both spellings, "--name value" and "--name=value".
TEST(CommandLineValues, KeepsTheOptionsValues) {
    const cli::Parsed parsed = cli::parse_command_line(
        {"upload", "--resume", "--as", "k/v", "-j", "7", "n1", "f", "--account-url=https://x"});
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_TRUE(parsed.options->resume);
    EXPECT_EQ(parsed.options->as_key, "k/v");
    EXPECT_EQ(parsed.options->jobs, 7);
    EXPECT_EQ(parsed.options->account_url, "https://x");
    // Without -j the number of jobs is the named default, so a change of that constant needs no
    // change here.
    EXPECT_EQ(cli::parse_command_line({"upload", "n1", "f"}).options->jobs, cli::kDefaultJobs);
    EXPECT_EQ(cli::parse_command_line({"--session", "s1", "nodes"}).options->session, "s1");
    EXPECT_EQ(cli::parse_command_line({"logout", "--session=s2"}).options->session, "s2");
    EXPECT_FALSE(cli::parse_command_line({"ls", "n1"}).options->session);
    // --timeout stands before the command and --retries is given twice, 0 and then 3, so the
    // parser must neither refuse the repetition nor keep the first value.
    const cli::Parsed later = cli::parse_command_line(
        {"--timeout", "7", "upload", "--retries", "0", "--quiet", "n1", "f", "--retries", "3"});
    ASSERT_TRUE(later.options) << later.error;
    EXPECT_EQ(later.options->timeout, 7);
    EXPECT_EQ(later.options->retries, 3) << "a later value wins";
    EXPECT_TRUE(later.options->quiet);
    // Options that were not given must read as their defaults, not as zero: zero retries is a
    // valid choice of its own and has to stay distinct from no choice.
    const cli::Options defaults = *cli::parse_command_line({"upload", "n1", "f"}).options;
    EXPECT_EQ(defaults.retries, cli::kDefaultRetries);
    EXPECT_EQ(defaults.timeout, cli::kDefaultTimeout);
    EXPECT_FALSE(defaults.quiet);
    // --help lists every option with its words.
    for (const char *option : {"--account-url URL", "--timeout SECONDS", "-q, --quiet",
                               "-j, --jobs N", "--retries N", "--as KEY", "-h, --help"}) {
        // Each text holds the option together with its value's placeholder, so rewording the help
        // breaks this check even when the option itself still works.
        EXPECT_NE(cli::usage().find(option), std::string::npos) << option;
    }
    // This looks back at the first line parsed above, which named neither option: no limit reads
    // as false, not as some very large rate.
    EXPECT_FALSE(parsed.options->limit_rate);
    EXPECT_FALSE(parsed.options->recursive);
    const cli::Parsed limited =
        cli::parse_command_line({"upload", "-r", "--limit-rate", "3k", "n1", "d"});
    ASSERT_TRUE(limited.options) << limited.error;
    // The unit is binary: 3k is 3 * 1024 = 3072 bytes, not 3000.
    EXPECT_EQ(limited.options->limit_rate, 3072);
    EXPECT_TRUE(limited.options->recursive);
}

// ---- the settings: build < variable < option ----

struct SettingsCase {
    const char *name;
    std::vector<std::string> arguments;
    // A name missing here makes the lookup return null, while a name with an empty value returns
    // an empty string; the resolver treats the two differently.
    std::map<std::string, std::string> environment;
    bool usable;
    // In a row that is not usable this stays empty and is never read.
    cli::Settings expected;
};

void PrintTo(const SettingsCase &row, std::ostream *out) {
    *out << row.name;
}

class SettingsOrder : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsOrder, TakesTheOptionOverTheVariableOverTheBuild) {
    const SettingsCase &c = GetParam();
    const cli::Parsed parsed = cli::parse_command_line(c.arguments);
    // Refused rows must get through the parser too: the http URL and the port 44x are turned down
    // by resolve_settings, not by parse_command_line.
    ASSERT_TRUE(parsed.options) << parsed.error;
    std::string error;
    // The first argument stands for the values set at build time, in the order account URL, node
    // port, CA bundle. A row that expects one of them back shows that neither a variable nor an
    // option replaced it.
    const std::optional<cli::Settings> settings = cli::resolve_settings(
        {"https://built:1", "443", "/built.pem"}, *parsed.options,
        [&](const char *name) -> const char * {
            // The returned pointer refers into the row's map, which outlives the call, so nothing
            // needs copying here.
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        },
        error);
    ASSERT_EQ(settings.has_value(), c.usable) << error;
    if (settings) {
        EXPECT_EQ(settings->account_url, c.expected.account_url);
        EXPECT_EQ(settings->node_port, c.expected.node_port);
        EXPECT_EQ(settings->ca_bundle, c.expected.ca_bundle);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SettingsOrder,
    ::testing::Values(
        SettingsCase{"built", {"nodes"}, {}, true, {"https://built:1", "443", "/built.pem"}},
        SettingsCase{"variables",
                     {"nodes"},
                     {{"WENDRAKE_ACCOUNT_URL", "https://env:2/"},
                      {"WENDRAKE_NODE_PORT", "8444"},
                      {"WENDRAKE_CA_BUNDLE", ""}},
                     true,
                     {"https://env:2", "8444", ""}},
        SettingsCase{"options_over_variables",
                     {"--node-port", "9", "nodes", "--ca-bundle", "/o.pem"},
                     {{"WENDRAKE_NODE_PORT", "8444"}, {"WENDRAKE_CA_BUNDLE", "/env.pem"}},
                     true,
                     {"https://built:1", "9", "/o.pem"}},
        SettingsCase{"plain_http_refused", {"nodes", "--account-url", "http://x"}, {}, false, {}},
        SettingsCase{"port_out_of_range", {"nodes"}, {{"WENDRAKE_NODE_PORT", "65536"}}, false, {}},
        SettingsCase{"port_not_a_number", {"nodes", "--node-port", "44x"}, {}, false, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- progress and session texts ----

TEST(ProgressText, WritesSizesDurationsAndTheBar) {
    EXPECT_EQ(cli::size_text(512), "512 bytes");
    EXPECT_EQ(cli::size_text(std::int64_t{3} * 1024), "3.0 KiB");
    // 1536 KiB is 1.5 MiB: the unit changes at each power of 1024 and one decimal is kept, but
    // plain bytes have none.
    EXPECT_EQ(cli::size_text(std::int64_t{1536} * 1024), "1.5 MiB");
    EXPECT_EQ(cli::size_text(std::int64_t{1} << 30), "1.0 GiB");
    EXPECT_EQ(cli::duration_text(7), "0:07");
    // 3723 seconds are 1 * 3600 + 2 * 60 + 3; the hours appear only when there are some, as the
    // 0:07 above shows.
    EXPECT_EQ(cli::duration_text(3723), "1:02:03");
    // A negative duration stands for an unknown one.
    EXPECT_EQ(cli::duration_text(-1), "--:--");
    const std::int64_t mib = 1 << 20;
    // 512 of 1024 MiB is 50%, so five of the ten cells are filled and the arrow takes the sixth.
    // The rate comes from the third and fourth arguments, 500 MiB in 5 s = 100 MiB/s, not from the
    // 512 MiB done. The 512 MiB left at that rate take 5.12 s, shown as 0:05.
    EXPECT_EQ(cli::progress_bar(512 * mib, 1024 * mib, 500 * mib, 5, 10),
              "[=====>    ]  50%  512.0 MiB / 1.0 GiB  100.0 MiB/s  0:05 left");
    // An empty file has a total of 0 and counts as complete; no elapsed time gives a rate of 0,
    // and from that no remaining time can be told. None of the three may divide by zero.
    EXPECT_EQ(cli::progress_bar(0, 0, 0, 0, 4),
              "[====] 100%  0 bytes / 0 bytes  0 bytes/s  --:-- left");
}

// One report is changed step by step, so each expectation also depends on the fields set before
// it. At first 12 MiB in 1.5 s give 8.0 MiB/s, and the resumed and retry notes are left out
// because their counts are zero.
TEST(ProgressText, SumsUpAFile) {
    transfer::FileReport report;
    report.parts_sent = 3;
    report.bytes_sent = 12 << 20;
    report.seconds = 1.5;
    EXPECT_EQ(cli::file_summary("d/f", "n", "k", report),
              "d/f -> n k: 3 parts, 12.0 MiB in 1.5 s, 8.0 MiB/s");
    report.parts_resumed = 2;
    // Zero seconds must print a rate of 0 bytes/s instead of dividing by it.
    report.seconds = 0;
    EXPECT_EQ(
        cli::file_summary("f", "n", "f", report),
        "f -> n f: 3 parts, 12.0 MiB in 0.0 s, 0 bytes/s, 2 parts sent by the interrupted upload");
    // Back to zero, so that the retry note is seen alone, without the one on resumed parts.
    report.parts_resumed = 0;
    report.retries = 2;
    EXPECT_EQ(cli::file_summary("f", "n", "f", report),
              "f -> n f: 3 parts, 12.0 MiB in 0.0 s, 0 bytes/s, 2 exchanges sent again");
}

TEST(ProgressText, FitsTheLineInTheTerminal) {
    EXPECT_EQ(cli::fit_line("abcdef", 80), "abcdef");
    // One column of the width stays free: 5 columns hold four letters, and 7 are enough for all
    // six.
    EXPECT_EQ(cli::fit_line("abcdef", 5), "abcd");
    EXPECT_EQ(cli::fit_line("abcdef", 7), "abcdef");
    // Two-byte letters count as one cell and are never cut in half.
    EXPECT_EQ(cli::fit_line("\xC3\xBC\xC3\xBC\xC3\xBCx", 3), "\xC3\xBC\xC3\xBC");
    // Width 0 has no column to leave free; the result is empty and the subtraction must not go
    // below zero.
    EXPECT_EQ(cli::fit_line("abc", 0), "");
}

// Writing and reading back must agree, and the reader must refuse whatever the writer would not
// produce.
TEST(SessionText, KeepsMailAndTokenOnALineEach) {
    const cli::Session session{"a@b.c", "0f0f"};
    const std::optional<cli::Session> back = cli::parse_session(cli::session_text(session));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->mail, "a@b.c");
    EXPECT_EQ(back->token, "0f0f");
    // The token's line is there but empty.
    EXPECT_FALSE(cli::parse_session("a@b.c\n\n"));
    // Without the closing line break the file may have been cut short, so "tok" is not taken for a
    // whole token.
    EXPECT_FALSE(cli::parse_session("a@b.c\ntok"));
    // A carriage return within the token is refused as well, not trimmed away.
    EXPECT_FALSE(cli::parse_session("a@b.c\nto\rk\n"));
    std::string error;
    // A line break in the token would break the form of one line each for mail and token. Saving
    // reports failure by its result and puts the reason in the error text.
    EXPECT_FALSE(cli::save_session({"/nonexistent-dir-for-test/session", true},
                                   {"a", "t\nX-Injected: 1"}, error));
    EXPECT_FALSE(error.empty());
}

// ---- where the session is kept: the first one given ----

struct PlaceCase {
    const char *name;
    // Empty optional: --session was not given, and the environment decides.
    std::optional<std::string> chosen;  // --session
    std::map<std::string, std::string> environment;
    std::string file;  // empty: no place
    // True where the path was built from a base folder and ends in wendrake/session; false where
    // the user named the file outright.
    bool own_folder;
};

void PrintTo(const PlaceCase &row, std::ostream *out) {
    *out << row.name;
}

class SessionPlace : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(SessionPlace, TakesTheFirstPlaceGiven) {
    const PlaceCase &c = GetParam();
    std::string error;
    const std::optional<cli::SessionPlace> place = cli::session_place(
        c.chosen,
        [&](const char *name) -> const char * {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        },
        error);
    // With no place to use, the function must say why, as the caller has nothing else to show.
    if (c.file.empty()) {
        EXPECT_FALSE(place);
        EXPECT_FALSE(error.empty());
        return;
    }
    ASSERT_TRUE(place) << error;
    EXPECT_EQ(place->file, c.file);
    EXPECT_EQ(place->own_folder, c.own_folder);
}

// Sets every variable at once, so a row that uses it shows which source wins over the rest.
const std::map<std::string, std::string> kEveryPlace = {{"WENDRAKE_SESSION", "/w/s"},
                                                        {"XDG_RUNTIME_DIR", "/run/user/7"},
                                                        {"XDG_STATE_HOME", "/h/state"},
                                                        {"HOME", "/h"}};

// The option wins over WENDRAKE_SESSION, and that over the folders. An empty WENDRAKE_SESSION is
// passed over, unlike the empty CA bundle among the settings. Base folders must be absolute:
// XDG_RUNTIME_DIR "relative" is skipped in favour of /h/.local/state, and with HOME "h" alone no
// place is left. The path of --session may be relative, as "my/session" shows.
INSTANTIATE_TEST_SUITE_P(
    Rows, SessionPlace,
    ::testing::Values(
        PlaceCase{"option_first", "my/session", kEveryPlace, "my/session", false},
        PlaceCase{"variable", std::nullopt, kEveryPlace, "/w/s", false},
        PlaceCase{"runtime_folder",
                  std::nullopt,
                  {{"WENDRAKE_SESSION", ""}, {"XDG_RUNTIME_DIR", "/run/user/7"}, {"HOME", "/h"}},
                  "/run/user/7/wendrake/session",
                  true},
        PlaceCase{"state_folder_without_runtime_folder",
                  std::nullopt,
                  {{"XDG_STATE_HOME", "/h/state"}, {"HOME", "/h"}},
                  "/h/state/wendrake/session",
                  true},
        PlaceCase{"home_as_cron_gives_it",
                  std::nullopt,
                  {{"XDG_RUNTIME_DIR", "relative"}, {"HOME", "/h"}},
                  "/h/.local/state/wendrake/session",
                  true},
        PlaceCase{"nowhere", std::nullopt, {{"HOME", "h"}}, "", false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the tree of ls --tree, and keys on a terminal ----

std::string tree_of(const std::vector<std::string> &keys, bool terminal) {
    // open_memstream allocates the buffer and stores its address and size in these two variables,
    // which are only up to date after a flush or a close.
    char *text = nullptr;
    std::size_t size = 0;
    std::FILE *out = ::open_memstream(&text, &size);
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns a string.
    EXPECT_TRUE(cli::write_tree(TextList(keys), terminal, out));
    // Closing comes before the copy, so that text and size are final; the buffer stays allocated
    // and is the caller's to free.
    std::fclose(out);
    std::string tree(text, size);
    std::free(text);
    return tree;
}

TEST(TreeText, IndentsEachLevelBelowItsParentAsTheWindowPlacesIt) {
    // The root line is written even when there are no keys.
    EXPECT_EQ(tree_of({}, false), "local\n");
    // a/b/e comes after x and a/d, yet e lands under the b that a/b/c opened: a folder appears
    // once, however its keys are scattered.
    EXPECT_EQ(tree_of({"a/b/c", "x", "a/d", "a/b/e"}, false),
              "local\n  a\n    b\n      c\n      e\n    d\n  x\n");
    // With the terminal flag set, the escape byte within a name is written as four visible
    // characters.
    EXPECT_EQ(tree_of({"a/\x1b[0m"}, true), "local\n  a\n    \\x1b[0m\n");
}

TEST(TreeText, StopsIndentingBelowTheDeepestIndentedLevel) {
    // Three levels more than are indented, so the last three lines must keep the indentation of
    // the deepest indented one.
    const std::size_t levels = cli::kMostIndentedLevels + 3;
    std::string key = "k0";
    std::string expected = "local\n  k0\n";
    for (std::size_t level = 1; level < levels; ++level) {
        key += "/k" + std::to_string(level);
        // The root line has no indentation and k0 has two spaces, so the name at index level
        // stands at depth level + 1: k1 gets 2 * 2 = 4 spaces, until the minimum holds the number
        // steady.
        expected += std::string(2 * std::min(level + 1, cli::kMostIndentedLevels), ' ') + "k" +
                    std::to_string(level) + "\n";
    }
    EXPECT_EQ(tree_of({key}, false), expected);
}

TEST(TreeText, ReportsAFailedWrite) {
    std::FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Unbuffered, so the write fails inside write_tree; a tree this short could otherwise wait in
    // the buffer and fail only at a later flush.
    std::setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_FALSE(cli::write_tree(TextList(std::vector<std::string>{"a/b"}), false, full));
    std::fclose(full);
}

struct Shown {
    const char *name;
    // A std::string rather than a C string, because one row holds a NUL byte and gives its length,
    // 6, explicitly.
    std::string text;
    std::string shown;
};

void PrintTo(const Shown &row, std::ostream *out) {
    *out << row.name;
}

class ShownOnTerminal : public ::testing::TestWithParam<Shown> {};

TEST_P(ShownOnTerminal, EscapesWhatATerminalActsOn) {
    EXPECT_EQ(cli::shown_on_terminal(GetParam().text), GetParam().shown);
}

// A backslash is doubled so that a name spelling out \x1b cannot be mistaken for an escaped byte.
// The C1 controls are two bytes in UTF-8, c2 followed by 80 to 9f: c2 9b is escaped as a pair,
// while c2 a0, a no-break space, passes unchanged, and so does a lone c2 at the end. The c1
// literal is split because a hex escape would otherwise take in the digits 31 after it.
INSTANTIATE_TEST_SUITE_P(
    Rows, ShownOnTerminal,
    ::testing::Values(Shown{"plain", "docs/a b.txt", "docs/a b.txt"},
                      Shown{"escape_sequence", "\x1b]0;title\x07", "\\x1b]0;title\\x07"},
                      Shown{"line_breaks_and_nul", std::string("a\r\nb\0c", 6),
                            "a\\x0d\\x0ab\\x00c"},
                      Shown{"delete", "a\x7f", "a\\x7f"}, Shown{"backslash", "a\\x1b", "a\\\\x1b"},
                      Shown{"c1_csi_in_utf8",
                            "\xc2\x9b"
                            "31m",
                            "\\xc2\\x9b31m"},
                      Shown{"c2_before_the_end", "\xc2", "\xc2"},
                      Shown{"letters_beyond_ascii", "\xc2\xa0\xc3\xa9\xe2\x82\xac",
                            "\xc2\xa0\xc3\xa9\xe2\x82\xac"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- run() itself ----

TEST(Run, EndsWithStatusOneOnAnExceptionAndIsNotDumpable) {
    // Standard error goes to a file for the while.
    std::FILE *captured = std::tmpfile();
    ASSERT_NE(captured, nullptr);
    // Whatever is still buffered belongs to the real standard error and must leave before the
    // descriptor changes.
    std::fflush(stderr);
    // Keeps a second descriptor for the real standard error, the only way back once dup2 has
    // replaced it.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(captured), STDERR_FILENO);
    // The exception comes from the environment lookup, which run() calls on its way to the
    // settings; it must end as a status and a message, not leave run().
    const int status =
        cli::run({"nodes"}, [](const char *) -> const char * { throw std::bad_alloc(); });
    const int status_other = cli::run(
        {"nodes"}, [](const char *) -> const char * { throw std::runtime_error("a reason"); });
    // The reverse of the flush above: the messages must reach the file before the descriptor is
    // put back.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // The duplicated descriptor shares its file offset with the stream, so after the messages it
    // stands at their end, and reading has to start over.
    std::rewind(captured);
    std::string text(4096, '\0');
    // Cuts the 4096 zero bytes down to what was read, so that the comparison below is exact and
    // would catch an extra line.
    text.resize(std::fread(text.data(), 1, text.size(), captured));
    std::fclose(captured);
    EXPECT_EQ(status, cli::kFailed);
    EXPECT_EQ(status_other, cli::kFailed);
    // One line for each run: bad_alloc gets fixed words, other exceptions their own text.
    EXPECT_EQ(text, "wendrake-cli: out of memory\nwendrake-cli: a reason\n");
    // A setting of the process and not of the call, so it still reads 0 after run() has returned,
    // and stays so for tests that run later in this process. With 0 the kernel writes no core
    // file.
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 0);
}

}  // namespace
