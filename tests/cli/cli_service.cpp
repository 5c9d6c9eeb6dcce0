/*
 * Gives each test its own storage service in a temporary folder and runs the command-line client
 * against it as a child process. SetUp adds an account, starts the service, reads the ports it
 * picked from its ready line, puts them in environment variables and logs in; run and start rely
 * on that environment and on the session left by the login. The other methods judge a command from
 * outside, through the service's log, the node's object files and the client's journals.
 */
#include "cli_service.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace cli_testing {

using service_testing::after;

void CliService::SetUp() {
    data_ = temp_.path() / "data";
    runtime_ = temp_.path() / "runtime";
    state_ = temp_.path() / "state";
    work_ = temp_.path() / "work";
    service_log_ = temp_.path() / "service.log";
    // data_ is left out of the list and is only handed to the service as --data.
    for (const auto &dir : {runtime_, state_, work_}) {
        std::filesystem::create_directory(dir);
    }
    ::chmod(runtime_.c_str(), 0700);
    // An account of its own, which starts empty (the demo account starts with keys).
    mail_ = "cli@example.com";
    password_ = "cli test password";
    {
        // This process must end before the service starts on the same data folder, hence the wait
        // and the block around it.
        ServiceProcess adding({"--data", data_.string(), "--add-account", mail_}, password_ + "\n",
                              service_log_);
        ASSERT_EQ(adding.wait(), 0) << "the account could not be added";
    }
    // Port 0 lets the system pick free ports, so the numbers are known only from the ready line
    // read below.
    service_ = std::make_unique<ServiceProcess>(
        std::vector<std::string>{"--data", data_.string(), "--nodes", "1", "--account-port", "0",
                                 "--node-port", "0"},
        "", service_log_);
    std::optional<std::string> line;
    std::string account_port;
    std::string node_port;
    // If the output ends without a ready line, node_port stays empty and the assertion after the
    // loop stops the setup.
    while ((line = service_->line())) {
        if (const auto rest = after(*line, "ready: account https://127.0.0.1:")) {
            // A rest that starts "40001 " and ends ":40002" gives 40001 for the account and 40002
            // for the node.
            account_port = rest->substr(0, rest->find(' '));
            node_port = rest->substr(rest->rfind(':') + 1);
            break;
        }
    }
    ASSERT_FALSE(node_port.empty()) << "the service did not start";
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("XDG_STATE_HOME", state_.c_str(), 1);
    ::setenv("WENDRAKE_ACCOUNT_URL", ("https://localhost:" + account_port).c_str(), 1);
    ::setenv("WENDRAKE_NODE_PORT", node_port.c_str(), 1);
    ::setenv("WENDRAKE_CA_BUNDLE", (data_ / "tls" / "ca.pem").c_str(), 1);
    const Run login = run({"login", "--password-stdin", mail_}, password_ + "\n");
    ASSERT_EQ(login.status, 0) << login.err;
}

CliService::Run CliService::run(const std::vector<std::string> &arguments, const std::string &input,
                                std::optional<int> journal_blocks) {
    const std::filesystem::path err = temp_.path() / "cli.err";
    std::vector<std::string> words = arguments;
    std::string executable = CLI_EXECUTABLE;
    if (journal_blocks) {
        // The shell ignores SIGXFSZ, so that a write past the limit fails with EFBIG instead of
        // ending the process, as a write to a full disk fails with ENOSPC.
        words.insert(words.begin(), {"-c",
                                     "trap '' XFSZ; ulimit -f " + std::to_string(*journal_blocks) +
                                         "; exec \"$0\" \"$@\"",
                                     CLI_EXECUTABLE});
        // The client becomes $0 and its arguments "$@"; exec puts it in the shell's place, with
        // the limit and the ignored signal carried over, so the status is the client's own.
        executable = "/bin/sh";
    }
    ServiceProcess process(words, input, err, executable);
    Run result;
    // Output is read to its end before wait, since a child blocked on a full pipe would not exit.
    while (const std::optional<std::string> line = process.line()) {
        result.out += *line + "\n";
    }
    result.status = process.wait();
    std::ifstream file(err);
    std::ostringstream text;
    text << file.rdbuf();
    result.err = text.str();
    return result;
}

// Standard error goes to a file other than run's, so that commands run meanwhile do not mix with
// it. The caller owns the process and waits for it or signals it.
std::unique_ptr<ServiceProcess> CliService::start(const std::vector<std::string> &arguments) {
    return std::make_unique<ServiceProcess>(arguments, "", temp_.path() / "cli-started.err",
                                            CLI_EXECUTABLE);
}

std::filesystem::path CliService::make_file(const std::string &name, std::int64_t size,
                                            unsigned seed) {
    const std::filesystem::path path = work_ / name;
    std::ofstream file(path, std::ios::binary);
    std::mt19937_64 random(seed);
    // 131072 words of 8 bytes make blocks of 1 MiB.
    std::vector<std::uint64_t> block(1 << 17);
    for (std::int64_t left = size; left > 0;) {
        for (auto &word : block) {
            word = random();
        }
        // The last block is cut to what is left: 8388615 bytes are written as eight full blocks
        // and then 7 bytes.
        const std::int64_t n = std::min<std::int64_t>(left, block.size() * 8);
        file.write(reinterpret_cast<const char *>(block.data()), n);
        left -= n;
    }
    return path;
}

std::string CliService::log() const {
    std::string text = service_testing::file_text(service_log_);
    // Two equal readings 100 ms apart count as settled. A log that keeps growing is given up on
    // after 100 rounds, about ten seconds, and the latest reading is returned.
    for (int round = 0; round < 100; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string later = service_testing::file_text(service_log_);
        if (later == text) {
            break;
        }
        text = std::move(later);
    }
    return text;
}

long CliService::count_lines(const std::string &text, const std::vector<std::string> &pieces) {
    std::istringstream lines(text);
    long count = 0;
    for (std::string line; std::getline(lines, line);) {
        // The pieces may stand in any order, and a line counts once however often it holds them;
        // with no pieces every line counts.
        bool all = true;
        for (const std::string &piece : pieces) {
            all = all && line.find(piece) != std::string::npos;
        }
        count += all ? 1 : 0;
    }
    return count;
}

bool CliService::stored(const std::filesystem::path &file) const {
    const auto size = std::filesystem::file_size(file);
    for (const auto &entry :
         std::filesystem::directory_iterator(data_ / "nodes" / "1" / "objects")) {
        // Sizes are compared first, so that only objects of the same length are read.
        if (entry.file_size() == size && same_content(entry.path(), file)) {
            return true;
        }
    }
    return false;
}

std::vector<std::filesystem::path> CliService::journals() const {
    std::vector<std::filesystem::path> found;
    std::error_code code;
    // With the error code, a folder that does not exist yet reads as no journals instead of
    // throwing.
    for (const auto &entry : std::filesystem::directory_iterator(state_ / "wendrake", code)) {
        if (entry.path().extension() == ".journal") {
            found.push_back(entry.path());
        }
    }
    return found;
}

bool same_content(const std::filesystem::path &a, const std::filesystem::path &b) {
    std::ifstream first(a, std::ios::binary);
    std::ifstream second(b, std::ios::binary);
    std::vector<char> x(1 << 20);
    std::vector<char> y(1 << 20);
    // A short read ends the loop only after its bytes are compared. Equal files of exactly 1 MiB
    // take a second round, which reads 0 bytes from both and sets eof.
    while (first && second) {
        first.read(x.data(), x.size());
        second.read(y.data(), y.size());
        if (first.gcount() != second.gcount() ||
            !std::equal(x.begin(), x.begin() + first.gcount(), y.begin())) {
            return false;
        }
    }
    // A file that cannot be opened has failed without reaching eof, so the answer is false even
    // when neither opens.
    return first.eof() && second.eof();
}

}  // namespace cli_testing
