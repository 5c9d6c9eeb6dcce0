#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "cli_service.h"
#include "support/tls_peer.h"

// wendrake-cli left alone: exchanges that fail on the way are sent again when that is safe, no
// exchange waits forever, one run at a time uploads a file, and journals do not stick.
namespace cli_testing {
namespace {

using testing_support::PeerReply;
using testing_support::ReceivedRequest;
using testing_support::TlsPeer;

bool is_part(const ReceivedRequest &request, int n) {
    return request.method == "PUT" &&
           request.target.find("&part_number=" + std::to_string(n)) != std::string::npos;
}
bool is_completion(const ReceivedRequest &request) {
    return request.method == "POST" && request.target.find("upload_id=") != std::string::npos;
}

// A node that passes every request on to the real node of the service, except the first one
// that a fault matches, which it answers with the fault instead. It listens on the node's
// loopback address with a certificate of the test authority, so that the runs trust both.
class FaultyNode {
  public:
    struct Fault {
        std::function<bool(const ReceivedRequest &)> matches;
        // What the client gets; `forward` first passes the request on to the node.
        PeerReply reply;
        bool forward = false;
        bool reset_mid_body = false;
        // Passes the request on with one byte of its body changed, as a bad link would.
        bool damage_body = false;
    };

    FaultyNode(const std::string &node_port, const std::filesystem::path &authority)
        : peer_("127.0.0.2", 0), node_(CliService::kNode, std::stoi(node_port)) {
        node_.set_ca_cert_path(authority.c_str());
        node_.enable_server_certificate_verification(true);
        node_.set_url_encode(false);
        peer_.on_request([this](const ReceivedRequest &request) { return answer(request); });
        peer_.reset_mid_body([this](const ReceivedRequest &request) {
            std::lock_guard<std::mutex> lock(mutex_);
            return take(request, true).has_value();
        });
    }

    void add(Fault fault) {
        std::lock_guard<std::mutex> lock(mutex_);
        faults_.push_back(std::move(fault));
    }
    std::string port() const { return std::to_string(peer_.port()); }
    long count(const std::function<bool(const ReceivedRequest &)> &matches) const {
        const auto requests = peer_.requests();
        return std::count_if(requests.begin(), requests.end(), matches);
    }

  private:
    // The fault that `request` sets off, used up.
    std::optional<Fault> take(const ReceivedRequest &request, bool reset) {
        for (auto fault = faults_.begin(); fault != faults_.end(); ++fault) {
            if (fault->reset_mid_body == reset && fault->matches(request)) {
                Fault taken = *fault;
                faults_.erase(fault);
                return taken;
            }
        }
        return std::nullopt;
    }

    PeerReply forward(const ReceivedRequest &request) {
        httplib::Request out;
        out.method = request.method;
        out.path = request.target;
        for (const auto &[name, value] : request.headers) {
            if (name != "Host" && name != "Content-Length") {
                out.headers.emplace(name, value);
            }
        }
        out.body = request.body;
        std::lock_guard<std::mutex> lock(node_mutex_);
        const httplib::Result result = node_.send(out);
        if (!result) {
            return PeerReply::json(502, "{}");
        }
        return PeerReply::json(result->status, result->body);
    }

    PeerReply answer(const ReceivedRequest &request) {
        std::optional<Fault> fault;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fault = take(request, false);
        }
        if (!fault) {
            return forward(request);
        }
        if (fault->damage_body) {
            ReceivedRequest damaged = request;
            damaged.body[damaged.body.size() / 2] ^= 0x20;
            return forward(damaged);
        }
        if (!fault->forward) {
            return fault->reply;
        }
        PeerReply reply = forward(request);
        reply.fault = fault->reply.fault;
        reply.stall_for = fault->reply.stall_for;
        return reply;
    }

    TlsPeer peer_;
    std::mutex node_mutex_;
    httplib::SSLClient node_;
    std::mutex mutex_;
    std::vector<Fault> faults_;
};

// The service, and a faulty node in front of its node that the runs use.
class CliFaulty : public CliService {
  public:
    void SetUp() override {
        CliService::SetUp();
        const std::filesystem::path authority = data_ / "tls" / "ca.pem";
        node_ = std::make_unique<FaultyNode>(std::getenv("WENDRAKE_NODE_PORT"), authority);
        const std::filesystem::path both = temp_.path() / "both-authorities.pem";
        std::ofstream(both) << service_testing::file_text(authority)
                            << service_testing::file_text(testing_support::pki_file("ca.pem"));
        ::setenv("WENDRAKE_NODE_PORT", node_->port().c_str(), 1);
        ::setenv("WENDRAKE_CA_BUNDLE", both.c_str(), 1);
    }

    std::unique_ptr<FaultyNode> node_;
};

PeerReply silent() {
    PeerReply reply;
    reply.fault = PeerReply::Fault::stall;
    reply.stall_for = std::chrono::seconds(30);
    return reply;
}

PeerReply busy() {
    PeerReply reply = PeerReply::json(503, R"({"error": "busy"})");
    reply.headers.emplace_back("Retry-After", "1");
    return reply;
}

nlohmann::json last_json_line(const std::string &out) {
    const std::size_t start = out.rfind('{');
    return nlohmann::json::parse(out.substr(start == std::string::npos ? 0 : start));
}

// ---- one fault on the way: sent again when that is safe, and the object exact ----

struct FaultCase {
    const char *name;
    FaultyNode::Fault fault;
    std::vector<std::string> options;
    int status;
    long retries;
    std::string message;  // on standard error
    // The requests of the fault's kind that reached the faulty node whole (a reset one does not).
    long requests;
};

void PrintTo(const FaultCase &row, std::ostream *out) {
    *out << row.name;
}

class CliRetries : public CliFaulty, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(CliRetries, SendsAgainWhatIsSafeAndKeepsTheObjectExact) {
    const FaultCase &c = GetParam();
    node_->add(c.fault);
    const auto file = make_file("faulty.bin", 2 * kPart + 1, 11);
    // Long enough for a part to pass through the faulty node under load, far below its silence.
    std::vector<std::string> command = {"upload", "--json", "--jobs", "2", "--timeout", "5"};
    command.insert(command.end(), c.options.begin(), c.options.end());
    command.insert(command.end(), {kNode, file.string()});
    const Run run_ = run(command);
    EXPECT_EQ(run_.status, c.status) << run_.err;
    EXPECT_NE(run_.err.find(c.message), std::string::npos) << run_.err;
    const nlohmann::json report = last_json_line(run_.out);
    EXPECT_EQ(report["retries"], c.retries) << run_.out;
    EXPECT_EQ(node_->count(c.fault.matches), c.requests);
    if (c.status == 0) {
        EXPECT_EQ(report["outcome"], "uploaded");
        EXPECT_TRUE(stored(file));
        return;
    }
    EXPECT_EQ(report["outcome"], "failed");
    // Whatever the fault left, the same command with --resume ends with the object exact.
    const Run resumed = run({"upload", "--resume", "--timeout", "5", kNode, file.string()});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_TRUE(stored(file));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CliRetries,
    ::testing::Values(
        // The node acted on the part, the answer never came: the limit ends the wait.
        FaultCase{"silent_part",
                  {[](const ReceivedRequest &r) { return is_part(r, 1); }, silent(), true},
                  {},
                  0,
                  1,
                  "part 1: no reply (no data moved for 5000 ms): sending it again in",
                  2},
        FaultCase{"reset_mid_part",
                  {[](const ReceivedRequest &r) { return is_part(r, 2); }, {}, false, true},
                  {},
                  0,
                  1,
                  "part 2: no reply (",
                  1},
        // The node finds that the part is not what its Content-MD5 names, and keeps nothing.
        FaultCase{"part_damaged_on_the_way",
                  {[](const ReceivedRequest &r) { return is_part(r, 2); }, {}, false, false, true},
                  {},
                  0,
                  1,
                  "part 2: the node found that the part was damaged on the way (400): sending it "
                  "again in",
                  2},
        // Retry-After: 1 is longer than the first step of the backoff.
        FaultCase{"busy_with_retry_after",
                  {[](const ReceivedRequest &r) { return is_part(r, 3); }, busy()},
                  {},
                  0,
                  1,
                  "part 3: the node answered 503: sending it again in 1.0 s (retry 1 of 5)",
                  2},
        FaultCase{"retries_off",
                  {[](const ReceivedRequest &r) { return is_part(r, 3); }, busy()},
                  {"--retries", "0"},
                  1,
                  0,
                  "part 3: the node answered 503",
                  1},
        FaultCase{
            "refused_part_not_sent_again",
            {[](const ReceivedRequest &r) { return is_part(r, 1); }, PeerReply::json(403, "{}")},
            {},
            1,
            0,
            "part 1: the node answered 403",
            1},
        // The node completed the upload, the answer never came: the completion is not sent
        // again, and the --resume after it finds the upload gone and sends the file anew.
        FaultCase{
            "silent_completion",
            {is_completion, silent(), true},
            {},
            1,
            0,
            "completion: no reply (no data moved for 5000 ms); every part is sent and the "
            "upload is kept: see with `wendrake-cli ls 127.0.0.2` whether faulty.bin is there",
            1}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- nothing waits forever: every exchange of every command ends at its limit ----

struct SilentCase {
    const char *name;
    std::vector<std::string> command;
    bool account_silent;  // else the node
    std::string message;
};

void PrintTo(const SilentCase &row, std::ostream *out) {
    *out << row.name;
}

class CliSilentPeer : public CliFaulty, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(CliSilentPeer, EndsEachExchangeAtItsLimit) {
    const SilentCase &c = GetParam();
    TlsPeer account("127.0.0.1", 0);
    account.on_request([](const ReceivedRequest &) { return silent(); });
    if (c.account_silent) {
        ::setenv("WENDRAKE_ACCOUNT_URL",
                 ("https://localhost:" + std::to_string(account.port())).c_str(), 1);
    } else {
        node_->add({[](const ReceivedRequest &) { return true; }, silent()});
    }
    std::vector<std::string> command = {"--timeout", "1"};
    for (const std::string &word : c.command) {
        command.push_back(word == "FILE" ? make_file("silent.bin", 10, 18).string() : word);
    }
    const auto start = std::chrono::steady_clock::now();
    const Run silent_run = run(command, "password\n");
    // Well within the peer's 30 s of silence.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(silent_run.status, 1);
    EXPECT_NE(silent_run.err.find(c.message), std::string::npos) << silent_run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CliSilentPeer,
    ::testing::Values(
        SilentCase{"login",
                   {"login", "--password-stdin", "a@b.c"},
                   true,
                   "login: no reply (no data moved for 1000 ms)"},
        SilentCase{"node_list", {"nodes"}, true, "node list: no reply (no data moved for 1000 ms)"},
        SilentCase{"listing",
                   {"ls", CliService::kNode},
                   false,
                   "listing: no reply (no data moved for 1000 ms)"},
        // The create is not sent again: the node may have made the upload.
        SilentCase{"create",
                   {"upload", CliService::kNode, "FILE"},
                   false,
                   "create: no reply (no data moved for 1000 ms)"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- one run per upload ----

TEST_F(CliFaulty, ASecondRunOnTheSameFileIsRefusedWhileTheFirstRuns) {
    // Each part's answer is held back a while, so that the first run is still at work.
    for (int n = 1; n <= 6; ++n) {
        PeerReply slow;
        slow.fault = PeerReply::Fault::stall;
        slow.stall_for = std::chrono::milliseconds(400);
        node_->add({[n](const ReceivedRequest &r) { return is_part(r, n); }, slow, true});
    }
    const auto file = make_file("twice.bin", 6 * kPart, 12);
    const auto first = start({"upload", "--jobs", "1", kNode, file.string()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && journals().empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(journals().size(), 1u);
    for (const std::vector<std::string> &second :
         {std::vector<std::string>{"upload", kNode, file.string()},
          std::vector<std::string>{"upload", "--resume", kNode, file.string()}}) {
        const Run refused = run(second);
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("twice.bin: another run is uploading this file"),
                  std::string::npos)
            << refused.err;
    }
    EXPECT_EQ(first->wait(), 0);
    EXPECT_TRUE(stored(file));
    EXPECT_EQ(node_->count([](const ReceivedRequest &r) { return r.method == "PUT"; }), 6);
    EXPECT_EQ(node_->count(is_completion), 1);
}

TEST_F(CliFaulty, AFirstCtrlCLetsThePartsInFlightFinishAndSaysSo) {
    // Parts answered slowly, so that the signal comes while parts are in flight.
    for (int n = 1; n <= 8; ++n) {
        PeerReply slow;
        slow.fault = PeerReply::Fault::stall;
        slow.stall_for = std::chrono::milliseconds(500);
        node_->add({[n](const ReceivedRequest &r) { return is_part(r, n); }, slow, true});
    }
    const auto file = make_file("stopped.bin", 8 * kPart, 19);
    const auto puts = [](const ReceivedRequest &r) { return r.method == "PUT"; };
    const auto first = start({"upload", "-v", "--jobs", "2", kNode, file.string()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && node_->count(puts) < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    first->signal(SIGINT);
    EXPECT_EQ(first->wait(), 130);
    const std::string err = service_testing::file_text(temp_.path() / "cli-started.err");
    EXPECT_NE(err.find("wendrake-cli: finishing the parts in flight; Ctrl-C again stops at once"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("stopped.bin: interrupted; run the same command with --resume to go on"),
              std::string::npos)
        << err;
    // The parts in flight were answered and journaled; no part went out after the signal.
    ASSERT_EQ(journals().size(), 1u);
    const std::string journal = service_testing::file_text(journals()[0]);
    const long records = static_cast<long>(std::count(journal.begin(), journal.end(), '\n')) - 1;
    EXPECT_EQ(records, node_->count(puts));
    EXPECT_LT(records, 8);
    // The diagnostic lines of a part say which part they belong to.
    EXPECT_EQ(count_lines(err, {"part 1: 200"}), 1) << err;
    EXPECT_EQ(count_lines(err, {"part 2: 200"}), 1) << err;
}

// ---- journals that cannot stick ----

using CliJournals = CliService;

TEST_F(CliJournals, ResumeOfAnUploadTheNodeNoLongerKnowsStartsANewOne) {
    const auto file = make_file("forgotten.bin", 3 * kPart + 1, 13);
    // A first run stops after one part; its journal then names an upload id the node never gave.
    ASSERT_EQ(run({"upload", "--jobs", "1", kNode, file.string()}, "", 1).status, 1);
    const auto journal = journals().at(0);
    std::string text = service_testing::file_text(journal);
    const std::size_t id = text.find("\"upload_id\": \"") + 14;
    text.replace(id, 32, std::string(32, 'f'));
    std::ofstream(journal, std::ios::trunc) << text;

    const std::size_t offset = log().size();
    const Run resumed = run({"upload", "--resume", kNode, file.string()});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_NE(resumed.err.find("forgotten.bin: the node no longer knows the interrupted upload; "
                               "its journal is set aside as "),
              std::string::npos)
        << resumed.err;
    const std::string second_run = log().substr(offset);
    EXPECT_EQ(count_lines(second_run, {"node1 POST /mp/forgotten.bin?file=", "&upload_id 200"}), 1);
    EXPECT_TRUE(stored(file));
    EXPECT_TRUE(journals().empty());
}

TEST_F(CliJournals, ResumeSkipsFilesAlreadyUploadedUnlessTheyChanged) {
    const auto kept = make_file("kept.bin", kPart + 5, 14);
    const auto changed = make_file("changed.bin", kPart + 5, 15);
    ASSERT_EQ(run({"upload", kNode, kept.string(), changed.string()}).status, 0);
    // One byte, at the same size and time stamp: only the hashes can tell.
    struct stat before {};
    ASSERT_EQ(::stat(changed.c_str(), &before), 0);
    {
        std::fstream bytes(changed, std::ios::in | std::ios::out | std::ios::binary);
        bytes.seekp(kPart + 2);
        bytes.put('\x01');
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, changed.c_str(), times, 0), 0);

    const std::size_t offset = log().size();
    const Run again = run({"upload", "--resume", "--json", kNode, kept.string(), changed.string()});
    ASSERT_EQ(again.status, 0) << again.err;
    std::istringstream lines(again.out);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(nlohmann::json::parse(line)["outcome"], "already uploaded") << line;
    ASSERT_TRUE(std::getline(lines, line));
    const nlohmann::json second = nlohmann::json::parse(line);
    EXPECT_EQ(second["outcome"], "uploaded") << line;
    EXPECT_EQ(second["key"], "changed.bin");
    EXPECT_EQ(second["size"], kPart + 5);
    EXPECT_EQ(second["parts"], 2);
    EXPECT_EQ(second["parts_resumed"], 0);
    EXPECT_FALSE(std::getline(lines, line)) << "standard output holds the JSON lines alone";
    // Progress, of the check of the recorded parts too, goes to standard error.
    EXPECT_NE(again.err.find(kept.string() + ": checking the parts sent before: 0%"),
              std::string::npos)
        << again.err;
    EXPECT_NE(again.err.find(changed.string() + ": 100% ("), std::string::npos) << again.err;
    const std::string second_run = log().substr(offset);
    EXPECT_EQ(count_lines(second_run, {"/mp/kept.bin"}), 0);
    EXPECT_EQ(count_lines(second_run, {"node1 PUT /mp/changed.bin?upload_id=", " 200"}), 2);
    EXPECT_TRUE(stored(changed));
}

TEST_F(CliJournals, RemovesJournalsAWeekOldAtStart) {
    // Parts enough that their records outgrow the one block the journal may take.
    const auto file = make_file("old.bin", 3 * kPart + 1, 16);
    ASSERT_EQ(run({"upload", "--jobs", "1", kNode, file.string()}, "", 1).status, 1);
    const auto journal = journals().at(0);
    const auto young = state_ / "wendrake" / "young.journal";
    std::filesystem::copy_file(journal, young);
    std::filesystem::last_write_time(
        journal, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 8));
    const Run next = run({"upload", "--resume", kNode, make_file("other.bin", 10, 17).string()});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.err.find("removed 1 upload journal file older than a week"), std::string::npos)
        << next.err;
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_TRUE(std::filesystem::exists(young));
}

}  // namespace
}  // namespace cli_testing
