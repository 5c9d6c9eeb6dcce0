/*
 * Runs the client as a child process and checks the files it leaves, their modes, its exit status
 * and its messages. A fixture on top of CliService imitates a cron job with an emptied
 * environment, and two parameterised suites vary how the session file is named and what is wrong
 * with it. The last test hands the client to a Python driver and searches the transcript it
 * prints. The tests share the process environment, so a variable set for one of them must be unset
 * again or set anew by the next SetUp.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "cli_service.h"

// Where wendrake-cli keeps the session, and the session files it refuses, against the local
// storage service's executable.
namespace cli_testing {
namespace {

// lstat reports a link itself, not its target. The mask drops the file type, so 0100600 becomes
// 0600; a missing path gives 0, which matches none of the modes the tests expect.
mode_t mode_of(const std::filesystem::path &path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// The crontab example of the README, as it stands there.
std::string readme_crontab_script() {
    std::istringstream readme(service_testing::file_text(README_FILE));
    std::string script;
    bool inside = false;
    for (std::string line; std::getline(readme, line);) {
        // The script starts at its indented shebang line; without one the result is empty, and the
        // caller's search for the logout command fails.
        if (line == "    #!/bin/sh") {
            inside = true;
        } else if (inside && line.rfind("    ", 0) != 0) {
            // The first line without four leading spaces ends the script, and an empty line is
            // such a line. This also keeps substr(4) within the line below.
            break;
        }
        if (inside) {
            script += line.substr(4) + "\n";
        }
    }
    return script;
}

// Changes the first occurrence only. The text is changed in place because a fatal assertion needs
// a function that returns void; text without `from` is reported and left as it was.
void replace_once(std::string &text, const std::string &from, const std::string &to) {
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " is not in:\n" << text;
    text.replace(at, from.size(), to);
}

// Adds a home folder, a password file and a bin folder with a link to the client. The XDG
// variables that CliService sets do not reach the job, so the client has to find its state folder
// from HOME.
class CliFromCron : public CliService {
  protected:
    // `command` run as cron runs a job: a new session without a terminal, and only the
    // variables cron sets (with the service's addresses as lines of the crontab set them).
    Run cron(const std::vector<std::string> &command, const std::string &input = "") {
        // setsid runs env in a new session, and -w makes it wait and pass on the exit status. env
        // -i then drops every inherited variable and takes the NAME=value words as the new
        // environment.
        std::vector<std::string> words = {
            "-w",
            "/usr/bin/env",
            "-i",
            "HOME=" + home_.string(),
            "LOGNAME=" + std::string(::getpwuid(::geteuid())->pw_name),
            "SHELL=/bin/sh",
            "PATH=" + bin_.string() + ":/usr/bin:/bin"};
        // CliService::SetUp must have set these three, as a null from getenv cannot be joined to a
        // string.
        for (const char *name :
             {"WENDRAKE_ACCOUNT_URL", "WENDRAKE_NODE_PORT", "WENDRAKE_CA_BUNDLE"}) {
            words.push_back(std::string(name) + "=" + ::getenv(name));
        }
        // env takes the first word that is not an assignment as the command, so the command goes
        // last.
        words.insert(words.end(), command.begin(), command.end());
        const std::filesystem::path err = temp_.path() / "cron.err";
        Run result;
        {
            // The block ends the process before its standard error file is read.
            ServiceProcess process(words, input, err, "/usr/bin/setsid");
            while (const std::optional<std::string> line = process.line()) {
                result.out += *line + "\n";
            }
            result.status = process.wait();
        }
        result.err = service_testing::file_text(err);
        return result;
    }

    void SetUp() override {
        // The base goes first, because it fills password_, which is written to a file below.
        CliService::SetUp();
        home_ = temp_.path() / "home";
        bin_ = temp_.path() / "bin";
        std::filesystem::create_directories(home_ / ".config");
        std::filesystem::create_directories(bin_);
        // The link lets a script call the client by its bare name through the job's PATH.
        std::filesystem::create_symlink(CLI_EXECUTABLE, bin_ / "wendrake-cli");
        const std::filesystem::path password = home_ / ".config" / "wendrake-password";
        // The temporary stream is closed at the end of the statement, so the password is on file
        // before the mode is set.
        std::ofstream(password) << password_ << "\n";
        ::chmod(password.c_str(), 0600);
    }

    std::filesystem::path home_;
    std::filesystem::path bin_;
};

TEST_F(CliFromCron, RunsTheReadmeCrontabExample) {
    std::string script = readme_crontab_script();
    ASSERT_NE(script.find("wendrake-cli logout"), std::string::npos) << script;
    const std::filesystem::path backups = temp_.path() / "backups";
    std::filesystem::create_directory(backups);
    // Gives the script something to back up: 8388615 bytes in the work folder, which takes the
    // place of /home below.
    make_file("payload.bin", 2 * kPart + 7, 11);
    replace_once(script, "backup@example.com", mail_);
    replace_once(script, "/var/backups", backups.string());
    // The leading space and the newline tie the match to a last argument of /home, so a longer
    // path that starts with /home is not hit.
    replace_once(script, " /home\n", " " + work_.string() + "\n");
    // The example has to name the node at least twice; the second round finds the next address
    // because the first is already replaced.
    for (int i = 0; i < 2; ++i) {
        replace_once(script, "10.0.0.7", kNode);
    }
    const std::filesystem::path job = temp_.path() / "backup.sh";
    std::ofstream(job) << script;

    // The script is an argument of /bin/sh, so it needs no execute permission.
    const Run ran = cron({"/bin/sh", job.string()});
    ASSERT_EQ(ran.status, 0) << ran.err << "\n" << script;
    std::vector<std::filesystem::path> archives;
    for (const auto &entry : std::filesystem::directory_iterator(backups)) {
        archives.push_back(entry.path());
    }
    // Exactly one archive is expected, and archives[0] below depends on there being one.
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_TRUE(stored(archives[0]));
    // The session lived in the state folder, which is the user's alone, and went with logout;
    // the runtime folder of the test's own session was not touched.
    const std::filesystem::path state = home_ / ".local" / "state" / "wendrake";
    EXPECT_EQ(mode_of(state), 0700u);
    EXPECT_FALSE(std::filesystem::exists(state / "session"));
    EXPECT_TRUE(std::filesystem::exists(session_file()));

    // The script has logged out, so a fresh login is needed to see the session file's mode and to
    // have a session for the next job.
    const Run login = cron({"wendrake-cli", "login", "--password-stdin", mail_}, password_ + "\n");
    ASSERT_EQ(login.status, 0) << login.err;
    EXPECT_EQ(mode_of(state / "session"), 0600u);
    // A separate job with nothing but HOME to go by must find the session that the login job
    // stored.
    const Run nodes = cron({"wendrake-cli", "nodes"});
    EXPECT_EQ(nodes.status, 0) << nodes.err;
    EXPECT_EQ(nodes.out, kNode + "\n");
}

using CliSessionFile = CliService;

// --session and WENDRAKE_SESSION name the session's file; the option wins.
struct NamedPlace {
    // Also serves as the test's suffix, so it may hold only letters, digits and underscores.
    const char *name;
    // True passes --session, false relies on WENDRAKE_SESSION alone.
    bool option;
};

// GoogleTest finds this through the argument's namespace, so it must stay beside the type;
// otherwise a row is printed as raw bytes.
void PrintTo(const NamedPlace &row, std::ostream *out) {
    *out << row.name;
}

class CliNamedSession : public CliService, public ::testing::WithParamInterface<NamedPlace> {};

TEST_P(CliNamedSession, KeepsTheSessionInTheFileNamed) {
    // SetUp has logged in at the default place. That session must go first, or the later checks
    // could be met by it instead of the named file.
    ASSERT_EQ(run({"logout"}).status, 0);
    // The folder "own" does not exist yet, so the login has to create it, and its mode is checked
    // below.
    const std::filesystem::path named = work_ / "own" / "session";
    const std::vector<std::string> option = {"--session", named.string()};
    // Works on a copy of the words and adds the option at the end; in the variable row they come
    // back unchanged.
    const auto with = [&](std::vector<std::string> words) {
        if (GetParam().option) {
            words.insert(words.end(), option.begin(), option.end());
        }
        return words;
    };
    // The variable names another place, which the option overrides.
    ::setenv("WENDRAKE_SESSION", (GetParam().option ? work_ / "elsewhere" : named).c_str(), 1);
    const Run login = run(with({"login", "--password-stdin", mail_}), password_ + "\n");
    ASSERT_EQ(login.status, 0) << login.err;
    EXPECT_EQ(mode_of(named.parent_path()), 0700u);
    EXPECT_EQ(mode_of(named), 0600u);
    // The default session is gone, so this succeeds only if the client reads the session back from
    // the named file.
    const Run nodes = run(with({"nodes"}));
    EXPECT_EQ(nodes.status, 0) << nodes.err;
    ::unsetenv("WENDRAKE_SESSION");
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    EXPECT_FALSE(std::filesystem::exists(work_ / "elsewhere"));
    // With the variable unset and no option, the client looks in its default place and finds
    // nothing, although the named file still holds a session.
    EXPECT_EQ(run({"nodes"}).status, 1);

    // A folder that others may read is no place for a session.
    ::chmod(work_.c_str(), 0755);
    // Here the folder exists beforehand, so the client has to judge a mode it did not set itself.
    const Run open_folder =
        run({"login", "--password-stdin", "--session", (work_ / "session").string(), mail_},
            password_ + "\n");
    EXPECT_EQ(open_folder.status, 1);
    EXPECT_NE(open_folder.err.find("group or others may read or write the session folder " +
                                   work_.string() + " (mode 0755): refused"),
              std::string::npos)
        << open_folder.err;
    EXPECT_FALSE(std::filesystem::exists(work_ / "session"));
}

INSTANTIATE_TEST_SUITE_P(Rows, CliNamedSession,
                         ::testing::Values(NamedPlace{"variable", false},
                                           NamedPlace{"option", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- a session file or folder that another user could have put there or could read: refused,
// saying why, before anything is sent ----

struct Planted {
    const char *name;
    // Called after SetUp has logged in and before the upload, so it spoils a session that worked.
    std::function<void(CliService &)> plant;
    // FILE and FOLDER stand for paths in the temporary folder, which are not known yet when the
    // rows are built.
    std::string message;
    // Set on the rows that call chown.
    bool needs_root;
};

void PrintTo(const Planted &row, std::ostream *out) {
    *out << row.name;
}

class CliPlantedSession : public CliService, public ::testing::WithParamInterface<Planted> {};

TEST_P(CliPlantedSession, IsRefusedAndNothingIsSent) {
    const Planted &c = GetParam();
    if (c.needs_root && ::geteuid() != 0) {
        GTEST_SKIP() << "only root gives a file to another user";
    }
    const auto file = make_file("planted.bin", kPart, 7);
    c.plant(*this);
    std::string message = c.message;
    // For a session at T/runtime/wendrake/session, FILE becomes that path and FOLDER becomes
    // T/runtime/wendrake. A row that lacks one of the words is left alone for it.
    for (const auto &[from, to] :
         {std::pair<std::string, std::string>{"FILE", session_file().string()},
          {"FOLDER", session_file().parent_path().string()}}) {
        if (const std::size_t at = message.find(from); at != std::string::npos) {
            message.replace(at, from.size(), to);
        }
    }
    const Run upload = run({"upload", kNode, file.string()});
    EXPECT_EQ(upload.status, 1);
    EXPECT_NE(upload.err.find("wendrake-cli: " + message), std::string::npos) << upload.err;
    // An upload opens with this POST. log() waits until the log is quiet, so the zero does not
    // come from reading too early.
    EXPECT_EQ(count_lines(log(), {"POST /mp/planted.bin"}), 0);
}

// The expected messages below spell this number out as uid 65534, so both must change together.
constexpr uid_t kOtherUser = 65534;

INSTANTIATE_TEST_SUITE_P(
    Rows, CliPlantedSession,
    ::testing::Values(
        Planted{"file_of_another_user",
                [](CliService &t) {
                    // Only the owner and group change, not the contents or the mode, so ownership
                    // is what the client has to notice.
                    ASSERT_EQ(::chown(t.session_file().c_str(), kOtherUser, kOtherUser), 0);
                },
                "the session file FILE belongs to another user (uid 65534): refused", true},
        Planted{"file_readable_by_group",
                [](CliService &t) { ::chmod(t.session_file().c_str(), 0640); },
                "group or others may read or write the session file FILE (mode 0640): refused",
                false},
        Planted{"file_writable_by_others",
                [](CliService &t) { ::chmod(t.session_file().c_str(), 0602); },
                "group or others may read or write the session file FILE (mode 0602): refused",
                false},
        Planted{"file_a_link",
                [](CliService &t) {
                    // The link leads to the genuine session with its owner and mode intact, so
                    // only a check of the path itself can tell. Staying within runtime_ keeps the
                    // rename on one file system.
                    const auto elsewhere = t.runtime_ / "elsewhere";
                    std::filesystem::rename(t.session_file(), elsewhere);
                    std::filesystem::create_symlink(elsewhere, t.session_file());
                },
                "the session file FILE is a symbolic link: refused", false},
        Planted{"file_a_fifo",
                [](CliService &t) {
                    // mkfifo fails on a path that exists, so the file goes first. Mode 0600 leaves
                    // the file type as the only fault; a plain open for reading would block, as
                    // the FIFO has no writer.
                    std::filesystem::remove(t.session_file());
                    ASSERT_EQ(::mkfifo(t.session_file().c_str(), 0600), 0);
                },
                "the session file FILE is not a regular file: refused", false},
        Planted{"folder_of_another_user",
                [](CliService &t) {
                    // The session file inside keeps its owner, so the refusal has to come from
                    // looking at the folder.
                    const auto folder = t.session_file().parent_path();
                    ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0);
                },
                "the session folder FOLDER belongs to another user (uid 65534): refused", true},
        Planted{"folder_open_to_others",
                [](CliService &t) { ::chmod(t.session_file().parent_path().c_str(), 0777); },
                "group or others may read or write the session folder FOLDER (mode 0777): "
                "refused",
                false},
        Planted{"folder_a_link",
                [](CliService &t) {
                    // The whole folder moves with the session in it, and the old path still
                    // resolves through the link.
                    const auto folder = t.session_file().parent_path();
                    const auto elsewhere = t.runtime_ / "elsewhere";
                    std::filesystem::rename(folder, elsewhere);
                    std::filesystem::create_symlink(elsewhere, folder);
                },
                "the session folder FOLDER is a symbolic link: refused", false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the password prompt at a terminal, under an interactive bash ----

TEST_F(CliSessionFile, PasswordPromptHidesTheTypingAcrossCtrlZAndFg) {
    const std::filesystem::path err = temp_.path() / "prompt.err";
    // The password reaches the driver as an argument; its standard input stays empty.
    ServiceProcess driver({PROMPT_DRIVER, CLI_EXECUTABLE, mail_, password_}, "", err,
                          "/usr/bin/python3");
    std::string transcript;
    while (const std::optional<std::string> line = driver.line()) {
        transcript += *line + "\n";
    }
    ASSERT_EQ(driver.wait(), 0) << service_testing::file_text(err) << transcript;
    // A terminal shows a typed newline as \r\n, and line() strips only the \n, so this finds the
    // echoed fg command. Its position marks where the client was resumed.
    const std::size_t resumed = transcript.find("fg\r\n");
    ASSERT_NE(resumed, std::string::npos) << transcript;
    // Searched from the start, so the password must not show either before the stop or after it.
    EXPECT_EQ(transcript.find(password_), std::string::npos) << transcript;
    // Searching from the fg onwards makes sure that the login finished after the client was
    // resumed.
    EXPECT_NE(transcript.find("logged in as " + mail_, resumed), std::string::npos) << transcript;
    // The terminal has its echo back once the prompt is done.
    EXPECT_NE(transcript.find("echo:on"), std::string::npos) << transcript;
}

}  // namespace
}  // namespace cli_testing
