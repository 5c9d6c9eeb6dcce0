/*
 * Runs the service as a child process and judges it from outside: by its exit status, its standard
 * output, the file that takes its standard error and what it leaves in the data folder. A
 * ServiceProcess gets its arguments and standard input; the test then reads lines up to the
 * "ready: " line or the end of output, and waits for the exit status last. The SecondInstanceTest
 * cases run a service inside the test process instead, to hold ports against a child process or to
 * restart on ports just given up.
 */
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "service_fixture.h"
#include "service_process.h"

namespace service_testing {
namespace {

// Permission bits alone, without the file type. The struct starts zeroed, so a path that cannot be
// read gives 0, which matches none of the modes expected here.
mode_t mode_of(const std::filesystem::path &path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

bool accepted(const wendrake::service::Endpoint &account, const std::string &authority,
              const std::string &email, const std::string &password) {
    const auto reply =
        https_client(account, authority)
            ->Post("/api/accounts/login",
                   httplib::Params{{"email", email}, {"password", bcrypt(password)}});
    // The order matters: without a reply there is nothing to dereference, and the body is parsed
    // only after a 200.
    return reply && reply->status == 200 &&
           nlohmann::json::parse(reply->body).at("result").get<bool>();
}

TEST(ExecutableTest, AddsAnAccountThenServesUntilSigterm) {
    const TempDir temp;
    const auto data = temp.path() / "data";
    const auto errors = temp.path() / "stderr.txt";
    const std::string password = "carol's own secret";
    {
        // The password goes in as a line on standard input, not as an argument. This run has to
        // end before the next one uses the same data folder, hence the wait and the inner scope.
        ServiceProcess adding({"--data", data.string(), "--add-account", "carol@example.com"},
                              password + "\n", errors);
        EXPECT_EQ(adding.wait(), 0);
    }
    EXPECT_EQ(mode_of(data), 0700);
    EXPECT_EQ(mode_of(data / "accounts.db"), 0600);

    // Port 0 lets the system choose, so the real ports are known only from the "ready: " line.
    ServiceProcess service({"--data", data.string(), "--account-port", "0", "--node-port", "0",
                            "--nodes", "1", "--demo"},
                           "", errors);
    const std::string authority = (data / "tls" / "ca.pem").string();
    std::string ca_line;
    std::string demo_password;
    std::optional<std::string> line;
    // Ends with the ready line in `line`, or with `line` empty if the output ended first. A line
    // without the wanted mark keeps the value found earlier, through value_or.
    while ((line = service.line()) && !after(*line, "ready: ")) {
        ca_line = after(*line, "ca: ").value_or(ca_line);
        demo_password =
            after(*line, "demo account: demo@wendrake.local password: ").value_or(demo_password);
    }
    ASSERT_TRUE(line) << "the service ended before it was ready: " << file_text(errors);
    EXPECT_EQ(ca_line, authority + " (build the client to trust it: cmake -DCA_BUNDLE=" +
                           authority + " ...)");
    // Also catches a password line that never came: the string would still be empty, and the
    // searches of the log below would mean nothing.
    EXPECT_EQ(demo_password.size(), 16u);
    const auto account_port = after(*line, "ready: account https://127.0.0.1:");
    ASSERT_TRUE(account_port) << *line;
    EXPECT_NE(account_port->find(" nodes 127.0.0.2:"), std::string::npos) << *line;
    const wendrake::service::Endpoint account{"127.0.0.1",
                                              static_cast<std::uint16_t>(std::stoi(*account_port))};

    // Carol was added by the earlier process, so her login shows that the account was kept in the
    // data folder.
    EXPECT_TRUE(accepted(account, authority, "carol@example.com", password));
    EXPECT_TRUE(accepted(account, authority, "demo@wendrake.local", demo_password));
    EXPECT_FALSE(accepted(account, authority, "carol@example.com", demo_password));

    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0);
    // Read only after the exit, when the log is complete, including the line about stopping.
    const std::string log = file_text(errors);
    EXPECT_NE(log.find("account POST /api/accounts/login 200"), std::string::npos);
    EXPECT_NE(log.find("stopping on SIGTERM"), std::string::npos);
    EXPECT_EQ(log.find(password), std::string::npos);
    EXPECT_EQ(log.find(demo_password), std::string::npos);
}

TEST(ExecutableTest, RefusesAnUnusableCommandLineWithoutStarting) {
    const TempDir temp;
    const auto errors = temp.path() / "stderr.txt";
    const struct {
        std::vector<std::string> arguments;
        int status;
        const char *message;
    } rows[] = {
        {{"--nodes", "0"}, 2, "--nodes takes a number from 1 to 253"},
        {{"--unknown"}, 2, "unknown option --unknown"},
        {{"--data", (temp.path() / "d").string(), "--cert", "only.pem"}, 1, "private key"},
    };
    // The rows share one stderr file, but each looks for a message of its own.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.message);
        ServiceProcess process(row.arguments, "", errors);
        EXPECT_FALSE(process.line()) << "nothing on standard output";
        EXPECT_EQ(process.wait(), row.status);
        EXPECT_NE(file_text(errors).find(row.message), std::string::npos);
    }
}

// A service in-process with one node, on ports the system picked.
class SecondInstanceTest : public ServiceTest {
  protected:
    // The tests call start() themselves, so the node count is set before the service reads it.
    SecondInstanceTest() { config_.node_count = 1; }
};

TEST_F(SecondInstanceTest, ASecondServiceOnAPortTheFirstHoldsExitsWithStatus1) {
    start();
    const std::string account = std::to_string(service_->account_endpoint().port);
    const std::string node = std::to_string(service_->node_endpoints().at(0).port);
    const struct {
        std::vector<std::string> ports;
        std::string message;
    } rows[] = {
        {{"--account-port", account, "--node-port", "0"},
         "cannot listen on 127.0.0.1:" + account + ": address in use"},
        {{"--account-port", "0", "--node-port", node},
         "cannot listen on 127.0.0.2:" + node + ": address in use"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.message);
        const TempDir temp;
        const auto errors = temp.path() / "stderr.txt";
        std::vector<std::string> arguments = {"--data", (temp.path() / "data").string(), "--nodes",
                                              "1"};
        arguments.insert(arguments.end(), row.ports.begin(), row.ports.end());
        ServiceProcess second(arguments, "", errors);
        const auto ready = second.line();
        // A second service that did start would run on, and wait() below would not return; the
        // signal ends it so that the test can report the failure.
        if (ready) {
            second.signal(SIGTERM);
        }
        EXPECT_FALSE(ready) << "the second service started: " << *ready;
        EXPECT_EQ(second.wait(), 1);
        EXPECT_NE(file_text(errors).find(row.message), std::string::npos) << file_text(errors);
    }
    EXPECT_NO_THROW(keys(1)) << "the first service keeps serving with its own tokens";
}

TEST_F(SecondInstanceTest, RestartsAtOnceOnTheSamePortsWhileClosedConnectionsLinger) {
    start();
    // The first start let the system pick; writing its choice into the configuration makes the
    // next start ask for exactly these ports.
    config_.account_port = service_->account_endpoint().port;
    config_.node_port = service_->node_endpoints().at(0).port;
    // A kept-alive connection, which the stopping service closes from its side: the service's
    // end of it lingers on the account port.
    const auto client = account_client();
    client->set_keep_alive(true);
    // The request opens the connection, and the client stays in scope past stop(). The side that
    // closes first keeps the TCP connection in TIME_WAIT, which can make a new bind to the port
    // fail.
    ASSERT_TRUE(client->Get("/api/vps/get_activation_quarn", bearer(token_)));
    stop();
    ASSERT_NO_THROW(start());
    EXPECT_EQ(service_->account_endpoint().port, config_.account_port);
    EXPECT_EQ(service_->node_endpoints().at(0).port, config_.node_port);
    EXPECT_TRUE(keys(1).empty());
}

}  // namespace
}  // namespace service_testing
