#include <signal.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "service/base/private_files.h"
#include "service_fixture.h"
#include "service_process.h"

namespace service_testing {
namespace {

using wendrake::service::Endpoint;

constexpr unsigned upload_count = 50;
constexpr std::size_t max_part_bytes = 384 << 10;

// One run of the service executable, ready, with alice signed in.
struct Run {
    Endpoint account;
    Endpoint node;
    std::string token;
};

// Reads the ready line and signs alice in; none when that fails.
std::optional<Run> sign_in(ServiceProcess &service, const std::filesystem::path &authority) {
    std::optional<std::string> line;
    while ((line = service.line()) && !after(*line, "ready: ")) {
    }
    const auto rest = line ? after(*line, "ready: account https://127.0.0.1:") : std::nullopt;
    const auto nodes = rest ? rest->find(" nodes 127.0.0.2:") : std::string::npos;
    if (nodes == std::string::npos) {
        return std::nullopt;
    }
    Run run{{"127.0.0.1", static_cast<std::uint16_t>(std::stoi(*rest))},
            {"127.0.0.2", static_cast<std::uint16_t>(std::stoi(rest->substr(nodes + 17)))},
            ""};
    const auto reply =
        https_client(run.account, authority)
            ->Post("/api/accounts/login",
                   httplib::Params{{"email", alice}, {"password", bcrypt(alice_password)}});
    if (!reply || reply->status != 200) {
        return std::nullopt;
    }
    run.token = nlohmann::json::parse(reply->body).at("data").at("refresh_token");
    return run;
}

// Uploads `parts` as `key`; false as soon as a request gets no reply. Any reply but 200 is a
// failure of the test.
bool upload_until_cut_off(httplib::SSLClient &client, const std::string &token,
                          const std::string &key, const std::vector<std::string> &parts) {
    const httplib::Headers bearer = {{"Authorization", "Bearer " + token}};
    const auto created = client.Post(
        "/mp/" + key + "?file=" + key + "&content_type=NoneType&upload_id", bearer, "", "");
    if (!created) {
        return false;
    }
    EXPECT_EQ(created->status, 200);
    const std::string id = nlohmann::json::parse(created->body).at("upload_id");
    nlohmann::json records = nlohmann::json::array();
    for (unsigned n = 1; n <= parts.size(); ++n) {
        const auto sent =
            client.Put("/mp/" + key + "?upload_id=" + id + "&part_number=" + std::to_string(n),
                       bearer, multipart_body({parts[n - 1]}), multipart_type);
        if (!sent) {
            return false;
        }
        EXPECT_EQ(sent->status, 200);
        records.push_back(
            {{"part_number", n}, {"etag", nlohmann::json::parse(sent->body).at("etag")}});
    }
    const auto completed =
        client.Post("/mp/" + key + "?file=" + key + "&content_type=NoneType&upload_id=" + id,
                    bearer, nlohmann::json({{"parts", records}}).dump(), "");
    if (!completed) {
        return false;
    }
    EXPECT_EQ(completed->status, 200);
    return completed->status == 200;
}

// The service executable is killed (SIGKILL) at random moments while uploads go on, and
// started again each time. Every upload answered 200 must then be stored whole, and no key may
// show an object that is not exactly what its upload sent.
TEST(CrashTest, KilledAtRandomMomentsDuringUploadsKeepsEveryAcknowledgedUploadWhole) {
    // Writing to a connection the killed service had open must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    const TempDir temp;
    const auto data = temp.path() / "data";
    const auto errors = temp.path() / "stderr.txt";
    {
        wendrake::service::ensure_private_dir(data);
        wendrake::service::AccountStore(wendrake::service::accounts_file(data), [](auto &) {
        }).add(alice, alice_password);
    }
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::map<std::string, std::string> sent;  // by key: the whole object each upload sends
    std::set<std::string> acknowledged;
    unsigned kills = 0;
    unsigned next = 0;
    const auto started = std::chrono::steady_clock::now();

    while (next < upload_count) {
        ServiceProcess service(
            {"--data", data.string(), "--account-port", "0", "--node-port", "0", "--nodes", "1"},
            "", errors);
        const auto run = sign_in(service, data / "tls" / "ca.pem");
        ASSERT_TRUE(run) << file_text(errors);
        // Counted from the sign-in, so that the kill falls among the uploads' requests.
        const auto delay = std::chrono::milliseconds(random() % 600);
        std::thread killer([&service, delay] {
            std::this_thread::sleep_for(delay);
            service.signal(SIGKILL);
        });
        {
            const auto client = https_client(run->node, data / "tls" / "ca.pem");
            client->set_keep_alive(true);
            client->set_read_timeout(10, 0);
            client->set_write_timeout(10, 0);
            while (next < upload_count) {
                const std::string key = "upload-" + std::to_string(next++);
                std::vector<std::string> parts(1 + random() % 3);
                for (auto &part : parts) {
                    part = tricky_bytes(1 + random() % max_part_bytes, random());
                    sent[key] += part;
                }
                if (!upload_until_cut_off(*client, run->token, key, parts)) {
                    break;
                }
                acknowledged.insert(key);
            }
        }
        killer.join();
        service.wait();
        ++kills;
    }

    LogCapture log;
    ServiceConfig config;
    config.data_dir = data;
    config.node_count = 1;
    StorageService restarted(config, log.sink());
    auto &store = restarted.node(1);
    std::vector<std::string> keys;
    store.keys_after(alice, 0, [&keys](const std::string &key) {
        keys.push_back(key);
        return true;
    });
    const std::set<std::string> listed(keys.begin(), keys.end());
    for (const auto &key : acknowledged) {
        EXPECT_EQ(listed.count(key), 1u) << key << " was acknowledged but is not listed";
    }
    for (const auto &key : keys) {
        const auto file = store.object_file(alice, key);
        ASSERT_TRUE(file);
        EXPECT_TRUE(file_text(*file) == sent.at(key)) << key << " is not what was sent";
    }
    EXPECT_EQ(files_below(data / "nodes" / "1" / "objects").size(), keys.size())
        << "no object file without its key";
    EXPECT_EQ(log.text().find("dropping"), std::string::npos) << log.text();
    std::printf(
        "crash test (seed %u): %u uploads, %u kills, %zu acknowledged, %zu stored "
        "without their 200, %.1f s\n",
        seed, upload_count, kills, acknowledged.size(), keys.size() - acknowledged.size(),
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace
}  // namespace service_testing
