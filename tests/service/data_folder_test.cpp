// The data folder against the service executable: one process at a time, databases that are
// held by another process or damaged, and sessions that outlive the process.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "raw_connection.h"
#include "service/store/database.h"
#include "service_fixture.h"
#include "service_process.h"

namespace service_testing {
namespace {

using wendrake::service::Database;

// A data folder with alice and one node, made and served in-process.
class DataFolderTest : public ServiceTest {
  protected:
    DataFolderTest() { config_.node_count = 1; }

    std::filesystem::path authority() const { return config_.data_dir / "tls" / "ca.pem"; }
    std::filesystem::path errors() const { return data_.path() / "stderr.txt"; }

    // The executable on the same folder, on ports of its own.
    std::unique_ptr<ServiceProcess> run_executable() const {
        return std::make_unique<ServiceProcess>(
            std::vector<std::string>{"--data", config_.data_dir.string(), "--account-port", "0",
                                     "--node-port", "0", "--nodes", "1"},
            "", errors());
    }

    // Waits for the executable's ready line; when it comes, the executable is stopped again,
    // so that a test expecting a refusal fails without leaving a service behind.
    bool started(ServiceProcess &process) const {
        const auto ready = wait_ready(process);
        if (ready) {
            process.signal(SIGTERM);
        }
        return ready.has_value();
    }

    std::vector<std::string> keys_at(const ExecutableRun &run, const std::string &token) const {
        const auto reply = https_client(run.node, authority())->Get("/nixls", bearer(token));
        if (!reply || reply->status != 200) {
            return {"status " + std::to_string(reply ? reply->status : -1)};
        }
        const auto body = nlohmann::json::parse(reply->body);
        std::vector<std::string> keys;
        for (const auto &link : body.at("links")) {
            keys.push_back(link.at("key").get<std::string>());
        }
        return keys;
    }
};

// The request line and header of a part upload of `body_size` bytes.
std::string part_header(const std::string &id, const std::string &token, std::size_t body_size) {
    return "PUT /mp/big.bin?upload_id=" + id +
           "&part_number=1 HTTP/1.1\r\nHost: 127.0.0.2\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: " + multipart_type +
           "\r\nContent-Length: " + std::to_string(body_size) + "\r\n\r\n";
}

// A second service started on the folder while a part is being written must not take the part's
// file for a leftover: it is refused before it touches anything.
TEST_F(DataFolderTest, ASecondStartDuringAnUploadIsRefusedAndTheUploadLosesNothing) {
    start();
    const std::string id = create_upload(1, "big.bin");
    const std::string bytes = tricky_bytes(1 << 20, 11);
    const std::string body = multipart_body({bytes});
    const auto tls = client_tls(authority().string());
    RawConnection connection(service_->node_endpoints().at(0), tls.get(), std::chrono::seconds(20));
    ASSERT_TRUE(connection.ready());
    ASSERT_TRUE(connection.send(part_header(id, token_, body.size()) + body.substr(0, 512 << 10)));
    const auto parts = config_.data_dir / "nodes" / "1" / "parts";
    for (int waited = 0; files_below(parts).empty() && waited < 500; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(files_below(parts).size(), 1u) << "the part is being written";

    const auto second = run_executable();
    EXPECT_FALSE(started(*second)) << "the second service started on a folder in use";
    EXPECT_EQ(second->wait(), 1);
    const std::string refusal = file_text(errors());
    EXPECT_EQ(refusal, "wendrake-storage-service: the data folder " + config_.data_dir.string() +
                           " is in use by process " + std::to_string(::getpid()) +
                           " (another wendrake-storage-service?); stop it first or choose " +
                           "another --data\n");

    ASSERT_TRUE(connection.send(body.substr(512 << 10)));
    EXPECT_EQ(connection.status(), 200);
    const auto reply = complete(1, "big.bin", id, {{{"part_number", 1}, {"etag", md5_hex(bytes)}}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_TRUE(stored_bytes(1, "big.bin") == bytes);
}

TEST_F(DataFolderTest, AddingAnAccountWorksBesideTheRunningServiceWhichSeesItAtOnce) {
    start();
    ServiceProcess adding({"--data", config_.data_dir.string(), "--add-account", "bob@example.com"},
                          "bob's secret\n", errors());
    EXPECT_EQ(adding.wait(), 0) << file_text(errors());
    EXPECT_FALSE(login("bob@example.com", "bob's secret").empty());
    EXPECT_EQ(keys(1), std::vector<std::string>{}) << "the service goes on serving";
}

// What another process does to a database before the service starts.
enum class Harm {
    write_transaction,  // BEGIN EXCLUSIVE: readers go on, writers wait
    exclusive_lock,     // as the sqlite3 shell after PRAGMA locking_mode=EXCLUSIVE: nobody reads
    damage,             // overwritten with bytes that are no database
};

struct DatabaseCase {
    const char *name;
    const char *file;  // in the data folder
    Harm harm;
};

class DatabaseAtStartTest : public DataFolderTest,
                            public ::testing::WithParamInterface<DatabaseCase> {};

// A database another process holds is whole: the service refuses to start, says why and moves
// nothing. Only a damaged one is set aside, and the service starts without its records.
TEST_P(DatabaseAtStartTest, OnlyADamagedDatabaseIsSetAside) {
    start();
    ASSERT_EQ(upload(1, "kept.txt", {"kept bytes"}), 200);
    stop();
    const auto file = config_.data_dir / GetParam().file;
    const bool locked = GetParam().harm != Harm::damage;
    std::optional<Database> holder;
    if (locked) {
        holder.emplace(Database::open(file, log_.sink()));
        if (GetParam().harm == Harm::exclusive_lock) {
            holder->exec("PRAGMA locking_mode=EXCLUSIVE");
        }
        holder->exec("BEGIN EXCLUSIVE; SELECT count(*) FROM sqlite_master");
    } else {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(8192, '\x5a');
    }
    const auto before = files_below(config_.data_dir);

    const auto harmed = run_executable();
    const auto run = wait_ready(*harmed);
    if (locked) {
        if (run) {
            harmed->signal(SIGTERM);
        }
        EXPECT_FALSE(run) << "the service started over a database in use";
        EXPECT_EQ(harmed->wait(), 1);
        const std::string refusal = file_text(errors());
        EXPECT_NE(refusal.find(file.string()), std::string::npos) << refusal;
        EXPECT_NE(refusal.find("database is locked"), std::string::npos) << refusal;
        EXPECT_EQ(files_below(config_.data_dir), before) << "nothing renamed or removed";
        holder.reset();

        const auto again = run_executable();
        const auto signed_in = sign_in(*again, authority());
        ASSERT_TRUE(signed_in) << "alice's account is intact: " << file_text(errors());
        EXPECT_EQ(keys_at(*signed_in, signed_in->token), std::vector<std::string>{"kept.txt"})
            << file_text(errors());
        return;
    }
    ASSERT_TRUE(run) << file_text(errors());
    bool set_aside = false;
    for (const auto &name : files_below(config_.data_dir)) {
        set_aside = set_aside || name.rfind(std::string(GetParam().file) + ".damaged-", 0) == 0;
    }
    EXPECT_TRUE(set_aside);
    const std::string token = login_at(run->account, authority(), alice, alice_password);
    if (std::string(GetParam().file) == "accounts.db") {
        EXPECT_TRUE(token.empty()) << "the accounts went with the damaged file";
    } else {
        ASSERT_FALSE(token.empty());
        EXPECT_EQ(keys_at(*run, token), std::vector<std::string>{});
    }
    harmed->signal(SIGTERM);
    EXPECT_EQ(harmed->wait(), 0);
    EXPECT_NE(file_text(errors()).find("moved aside"), std::string::npos) << file_text(errors());
}

INSTANTIATE_TEST_SUITE_P(
    Databases, DatabaseAtStartTest,
    ::testing::Values(
        DatabaseCase{"accounts_held_exclusively", "accounts.db", Harm::exclusive_lock},
        DatabaseCase{"accounts_in_a_write_transaction", "accounts.db", Harm::write_transaction},
        DatabaseCase{"node_store_held_exclusively", "nodes/1/store.db", Harm::exclusive_lock},
        DatabaseCase{"damaged_accounts", "accounts.db", Harm::damage},
        DatabaseCase{"damaged_node_store", "nodes/1/store.db", Harm::damage}),
    [](const auto &info) { return std::string(info.param.name); });

// Moves a token's recorded times back, as if it had been issued or last used that long ago.
void age_token(Database &accounts, const std::string &token, const char *column,
               std::chrono::hours age) {
    auto update = accounts.prepare(std::string("UPDATE tokens SET ") + column + " = " + column +
                                   " - ? WHERE hash = ?");
    update.bind(1, static_cast<std::int64_t>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(age).count()));
    update.bind(2, sha256_hex(token));
    update.run();
}

TEST_F(DataFolderTest, SessionsOutliveTheProcessAndEndedOnesStayEnded) {
    start();
    ASSERT_EQ(upload(1, "kept.txt", {"kept bytes"}), 200);
    service_->accounts().add("bob@example.com", "bob's secret");
    const std::string idle = login();
    const std::string old = login();
    const std::string bob = login("bob@example.com", "bob's secret");
    ASSERT_EQ(account_client()->Get("/api/vps/get_activation_quarn", bearer(bob))->status, 200);
    ServiceProcess changing(
        {"--data", config_.data_dir.string(), "--add-account", "bob@example.com"},
        "bob's new secret\n", errors());
    ASSERT_EQ(changing.wait(), 0);
    EXPECT_EQ(account_client()->Get("/api/vps/get_activation_quarn", bearer(bob))->status, 401)
        << "a changed password ends the tokens of the old one at once";
    stop();
    {
        auto accounts = Database::open(config_.data_dir / "accounts.db", log_.sink());
        age_token(accounts, idle, "used", std::chrono::hours(13));
        age_token(accounts, old, "issued", std::chrono::hours(8 * 24));
    }
    for (const char *name : {"accounts.db", "accounts.db-wal"}) {
        const std::string bytes = file_text(config_.data_dir / name);
        for (const auto &token : {token_, idle, old, bob}) {
            EXPECT_EQ(bytes.find(token), std::string::npos) << name << " holds a token";
        }
    }

    const auto restarted = run_executable();
    const auto run = wait_ready(*restarted);
    ASSERT_TRUE(run) << file_text(errors());
    EXPECT_EQ(keys_at(*run, token_), std::vector<std::string>{"kept.txt"}) << file_text(errors());
    const struct {
        const char *name;
        std::string token;
    } ended[] = {{"unused for 13 hours", idle}, {"issued 8 days ago", old}, {"old password", bob}};
    for (const auto &row : ended) {
        EXPECT_EQ(keys_at(*run, row.token), std::vector<std::string>{"status 401"}) << row.name;
    }
    restarted->signal(SIGTERM);
    EXPECT_EQ(restarted->wait(), 0);
}

}  // namespace
}  // namespace service_testing
