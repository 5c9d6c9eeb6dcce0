// The service under hostile or unlucky load: slow and idle connections, many keep-alive
// clients, header and body floods, completions nested too deep. It runs the service
// executable (WENDRAKE_SERVICE_UNDER_TEST names another one to measure) and prints its figures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "raw_connection.h"
#include "service/store/database.h"
#include "service_fixture.h"
#include "service_process.h"

namespace service_testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using wendrake::service::Endpoint;

// The steady clock does not follow changes of the wall clock, so a measured span cannot jump; the
// double keeps fractions of a millisecond.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The executable under test, with one node and the demo account, on ports the system picked.
class Service {
  public:
    // Starts the process, reads its output up to the ready line and signs the demo account in.
    // Once the constructor returns, the ports, the authority file, the password and the token can
    // all be used. A failure on the way throws, so no test goes on with a service that is only
    // half started.
    Service() {
        // A service that cuts a flood off must not end the test with SIGPIPE.
        ::signal(SIGPIPE, SIG_IGN);
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer keeps freed memory aside for a while (its quarantine), which would
        // read as growth of the service's resident set.
        const char *options = std::getenv("ASAN_OPTIONS");
        ::setenv("ASAN_OPTIONS",
                 (std::string(options ? options : "") + ":quarantine_size_mb=0").c_str(), 1);
#endif
        const char *other = std::getenv("WENDRAKE_SERVICE_UNDER_TEST");
        process_executable_ = other ? other : SERVICE_EXECUTABLE;
        // The error output goes to a file in the temporary folder, which log() and the start-up
        // failure message below read back.
        process_ = std::make_unique<ServiceProcess>(
            std::vector<std::string>{"--data", (temp_.path() / "data").string(), "--account-port",
                                     "0", "--node-port", "0", "--nodes", "1", "--demo"},
            "", temp_.path() / "stderr.txt", process_executable_);
        std::optional<std::string> line;
        // The assignment inside the condition keeps the ready line for the parsing below. If the
        // output ends first, `line` is empty and the loop stops as well. The password has to be
        // printed before the ready line, since nothing after that line is read here.
        while ((line = process_->line()) && !after(*line, "ready: ")) {
            // A line that is not the password line yields no value, and value_or then keeps what
            // was found before.
            password_ =
                after(*line, "demo account: demo@wendrake.local password: ").value_or(password_);
        }
        if (!line) {
            throw std::runtime_error("the service did not start: " +
                                     file_text(temp_.path() / "stderr.txt"));
        }
        // "ready: account https://127.0.0.1:PORT nodes 127.0.0.2:PORT"
        const std::string ready = *line;
        account_ = {"127.0.0.1", port_after(ready, "https://127.0.0.1:")};
        node_ = {"127.0.0.2", port_after(ready, " 127.0.0.2:")};
        ca_ = (temp_.path() / "data" / "tls" / "ca.pem").string();
        // The password field carries a bcrypt text of cost 10 and not the password itself.
        const auto reply =
            https_client(account_, ca_)
                ->Post("/api/accounts/login", httplib::Params{{"email", "demo@wendrake.local"},
                                                              {"password", bcrypt(password_, 10)}});
        if (!reply || reply->status != 200) {
            throw std::runtime_error("the demo login failed");
        }
        // The value named refresh_token in the reply is what later requests send as their bearer
        // token.
        token_ = nlohmann::json::parse(reply->body).at("data").at("refresh_token");
    }

    const Endpoint &account() const {
        return account_;
    }
    const Endpoint &node() const {
        return node_;
    }
    std::string log() const {
        return file_text(temp_.path() / "stderr.txt");
    }
    const std::string &ca() const {
        return ca_;
    }
    httplib::Headers bearer() const {
        return {{"Authorization", "Bearer " + token_}};
    }
    const std::string &token() const {
        return token_;
    }
    const std::string &password() const {
        return password_;
    }
    const std::filesystem::path data() const {
        return temp_.path() / "data";
    }

    // Adds an account through a second process, as an operator would, and signs it in.
    std::string sign_up(const std::string &mail, const std::string &password) const {
        // The second process works on the same data folder while the service is running. wait()
        // has to come back with 0 before the login, so that the account is on record when the
        // service is asked about it.
        ServiceProcess adding({"--data", data().string(), "--add-account", mail}, password + "\n",
                              temp_.path() / "adding.txt", process_executable_);
        if (adding.wait() != 0) {
            throw std::runtime_error("cannot add an account");
        }
        const auto reply =
            https_client(account_, ca_)
                ->Post("/api/accounts/login",
                       httplib::Params{{"email", mail}, {"password", bcrypt(password)}});
        return nlohmann::json::parse(reply->body).at("data").at("refresh_token");
    }

    std::unique_ptr<httplib::SSLClient> node_client() const {
        auto client = https_client(node_, ca_);
        // The timeouts are far above what the tests accept, so a slow reply shows up as a long
        // measured time and not as a client error.
        client->set_read_timeout(120, 0);
        client->set_write_timeout(120, 0);
        return client;
    }

    // The resident set of the service, in KiB.
    long rss_kib() const {
        const std::string status =
            file_text("/proc/" + std::to_string(process_->pid()) + "/status");
        // "VmRSS:" has 6 characters; stol skips the blanks after it and stops before the unit, so
        // "VmRSS:   12345 kB" gives 12345. Without such a line the result is -1.
        const auto at = status.find("VmRSS:");
        return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
    }

  private:
    // Reads the number right after `prefix`. An absent prefix throws with the whole line in the
    // message, so a changed ready line is recognised as such and not taken for a connection
    // problem.
    static std::uint16_t port_after(const std::string &line, const std::string &prefix) {
        const auto at = line.find(prefix);
        if (at == std::string::npos) {
            throw std::runtime_error("unexpected ready line: " + line);
        }
        return static_cast<std::uint16_t>(std::stoi(line.substr(at + prefix.size())));
    }

    // Declared before process_ and therefore destroyed after it: the data folder and the error
    // file outlive the object that runs the service.
    TempDir temp_;
    std::string process_executable_;
    std::unique_ptr<ServiceProcess> process_;
    Endpoint account_;
    Endpoint node_;
    std::string ca_;
    std::string password_;
    std::string token_;
};

// What a signed-in user meets while strangers load the service: a listing of their keys, then an
// upload opened and a part of 1 MiB sent, each timed from its request to its reply (0: none).
struct SignedInUse {
    int listing_status = 0;
    double listing_ms = 0;
    int part_status = 0;
    double part_ms = 0;
};

// Goes through listing, opening and part on one client, so the listing alone pays for the
// connection. If the upload cannot be opened the function returns early and part_status stays 0,
// which fails a caller's check for 200.
SignedInUse use_as_signed_in(const Service &service) {
    SignedInUse use;
    auto client = service.node_client();
    auto start = Clock::now();
    const auto listing = client->Get("/nixls", service.bearer());
    use.listing_ms = ms_since(start);
    use.listing_status = listing ? listing->status : 0;
    // The clock starts anew here, so part_ms covers opening the upload as well as sending the
    // part.
    start = Clock::now();
    const auto opened =
        client->Post("/mp/one.bin?file=one.bin&content_type=x&upload_id", service.bearer(), "", "");
    if (!opened || opened->status != 200) {
        return use;
    }
    const std::string id = nlohmann::json::parse(opened->body).at("upload_id");
    const auto part =
        client->Put("/mp/one.bin?upload_id=" + id + "&part_number=1", service.bearer(),
                    multipart_body({std::string(1 << 20, 'p')}), multipart_type);
    use.part_ms = ms_since(start);
    use.part_status = part ? part->status : 0;
    return use;
}

// `count` connections opened at once, so that a service that serves handshakes one by one
// cannot hold the setting up for long.
std::vector<std::unique_ptr<RawConnection>> open_connections(const Service &service, SSL_CTX *tls,
                                                             std::size_t count) {
    std::vector<std::future<std::unique_ptr<RawConnection>>> opening;
    for (std::size_t i = 0; i < count; ++i) {
        // std::launch::async gives each connection its own thread. The default policy may put the
        // work off until get(), and the connections would then be made one after another. The
        // threads share one SSL_CTX, from which each creates its own session.
        opening.push_back(std::async(std::launch::async, [&service, tls] {
            return std::make_unique<RawConnection>(service.node(), tls, milliseconds(3000));
        }));
    }
    std::vector<std::unique_ptr<RawConnection>> connections;
    // The results come in the order of asking. A connection that failed is in the vector too, with
    // ready() false, so the size says nothing about how many are open; count_ready does.
    for (auto &future : opening) {
        connections.push_back(future.get());
    }
    return connections;
}

std::size_t count_ready(const std::vector<std::unique_ptr<RawConnection>> &connections) {
    return static_cast<std::size_t>(std::count_if(connections.begin(), connections.end(),
                                                  [](const auto &c) { return c->ready(); }));
}

// Collects measurements and answers for a share of them, so that 0.5 is the median and 1.0 the
// largest.
struct Figures {
    std::vector<double> values;
    // Takes the value at the rounded-down rank: with 4 values, 0.5 gives index 1 (0.5 × 3 = 1.5),
    // the second smallest, and 1.0 gives index 3. No values give 0. The sort works in place, so
    // the order of collection is lost after the first call.
    double at(double share) {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0 : values[static_cast<std::size_t>(share * (values.size() - 1))];
    }
};

TEST(RobustnessTest, SlowAndIdleConnectionsDoNotDelayAListing) {
    Service service;
    const auto tls = client_tls(service.ca());
    auto idle = open_connections(service, tls.get(), 64);
    auto slow = open_connections(service, tls.get(), 64);
    std::cout << "idle connections open: " << count_ready(idle)
              << ", slow connections open: " << count_ready(slow) << std::endl;

    // The slow ones send a request header one byte per second each.
    std::atomic<bool> done{false};
    // All the slow connections get the same byte in each round. Past the end of the text std::min
    // stays on its last character, a blank, so the header grows on without the empty line that
    // would finish it. A connection that was cut off just returns false from send, and the rest go
    // on.
    std::thread dripping([&] {
        const std::string header = "GET /nixls HTTP/1.1\r\nHost: node\r\nX-Slow: ";
        for (std::size_t second = 0; !done; ++second) {
            for (auto &connection : slow) {
                connection->send(std::string(1, header[std::min(second, header.size() - 1)]));
            }
            // Ten short sleeps make up the second, so the thread notices `done` within about 100
            // ms.
            for (int tick = 0; tick < 10 && !done; ++tick) {
                std::this_thread::sleep_for(milliseconds(100));
            }
        }
    });
    Figures latencies;
    unsigned answered = 0;
    const auto until = Clock::now() + std::chrono::seconds(6);
    while (Clock::now() < until) {
        const auto start = Clock::now();
        // A new client for each listing makes every measurement include the connection and the
        // handshake, which is where waiting behind the 128 open connections would show first.
        const auto reply = service.node_client()->Get("/nixls", service.bearer());
        latencies.values.push_back(ms_since(start));
        // Adds 1 for a 200 and 0 otherwise; a request without any reply stops at the first
        // operand.
        answered += reply && reply->status == 200;
        std::this_thread::sleep_for(milliseconds(250));
    }
    // Has to be set before the join, since the thread loops until it sees it.
    done = true;
    dripping.join();
    const std::size_t asked = latencies.values.size();
    const double slowest = latencies.at(1.0);
    std::cout << "listings with 64 slow and 64 idle connections open: " << answered << " of "
              << asked << " answered, median " << latencies.at(0.5) << " ms, slowest " << slowest
              << " ms" << std::endl;
    EXPECT_EQ(answered, asked);
    EXPECT_LT(slowest, 1000);
}

// Sends `header`, then `body` in pieces of `per_second` bytes a second, until all is sent, the
// service answers or closes, or 30 s have passed; the reply's status, if any, and the seconds it
// all took.
std::pair<std::optional<int>, double> trickle(const Service &service, SSL_CTX *tls,
                                              const std::string &header, const std::string &body,
                                              std::size_t per_second) {
    const auto start = Clock::now();
    RawConnection connection(service.node(), tls, milliseconds(20000));
    // With an empty header the whole text goes out through the loop below, which is how a header
    // itself is trickled.
    bool sending = header.empty() || connection.send(header);
    // The service is checked before each piece, so a refusal ends the sending at once. The 30 s
    // bound matters for long bodies: 1 MiB at 500 bytes a second would take about 35 minutes.
    for (std::size_t at = 0; sending && at < body.size() && !connection.has_spoken() &&
                             Clock::now() - start < std::chrono::seconds(30);
         at += per_second) {
        sending = connection.send(body.substr(at, per_second));
        std::this_thread::sleep_for(milliseconds(1000));
    }
    // Asked for even after a failed send, because a reply may have arrived before the connection
    // was closed. With no reply the result is empty.
    const auto status = connection.status();
    return {status, ms_since(start) / 1000};
}

TEST(RobustnessTest, SendersBelowTheMinimumRateAreCutOff) {
    Service service;
    const auto tls = client_tls(service.ca());
    // Ends in the middle of the header: each case below adds its own length and the blank line.
    const std::string put = "PUT /raw/slow HTTP/1.1\r\nHost: node\r\nAuthorization: Bearer " +
                            service.token() + "\r\nContent-Length: ";
    // A header one byte a second, a body of 500 bytes a second, and one of 2 KiB a second that
    // is fast enough.
    auto header = std::async(std::launch::async, [&] {
        // The text is 101 bytes long and has no blank line at its end, so at one byte a second
        // neither its end nor a complete request comes before the bounds checked below.
        return trickle(service, tls.get(), "",
                       "GET /nixls HTTP/1.1\r\nHost: node\r\nX-Slow: " + std::string(60, 's'), 1);
    });
    auto slow_body = std::async(std::launch::async, [&] {
        return trickle(service, tls.get(), put + "1048576\r\n\r\n", std::string(1 << 20, 'b'), 500);
    });
    auto fast_enough = std::async(std::launch::async, [&] {
        // 24,576 bytes at 2,048 a time are 12 pieces, a second apart. This sender therefore lasts
        // about as long as the two that are cut off, which shows that the rate decides and not the
        // duration.
        return trickle(service, tls.get(), put + "24576\r\n\r\n", std::string(24576, 'b'), 2048);
    });
    const auto [header_status, header_seconds] = header.get();
    const auto [slow_status, slow_seconds] = slow_body.get();
    const auto [fast_status, fast_seconds] = fast_enough.get();
    std::cout << "header at 1 byte/s: status " << header_status.value_or(0) << ", ended after "
              << header_seconds << " s; body at 500 bytes/s: status " << slow_status.value_or(0)
              << ", ended after " << slow_seconds << " s; body at 2 KiB/s: status "
              << fast_status.value_or(0) << " after " << fast_seconds << " s" << std::endl;
    // The two slow senders are to be closed without a reply. More than 9 s shows that they were
    // given time, and less than 15 s that the service ended them, since trickle on its own would
    // go on for 30 s.
    EXPECT_FALSE(header_status);
    EXPECT_GT(header_seconds, 9);
    EXPECT_LT(header_seconds, 15);
    EXPECT_FALSE(slow_status);
    EXPECT_GT(slow_seconds, 9);
    EXPECT_LT(slow_seconds, 15);
    EXPECT_EQ(fast_status, 200);
}

TEST(RobustnessTest, TwoHundredKeepAliveClientsAreAllServedFor30Seconds) {
    Service service;
    constexpr std::size_t clients = 200;
    // Both vectors have their full size before the first thread starts, and thread i writes to
    // slot i alone, so no lock is needed. They are read after all the threads have been joined.
    std::vector<Figures> latencies(clients);
    std::vector<unsigned> failures(clients, 0);
    const auto until = Clock::now() + std::chrono::seconds(30);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            auto client = service.node_client();
            // The client keeps its connection between requests, so the handshake falls on its
            // first one. That is why first replies are reported apart from the rest.
            client->set_keep_alive(true);
            while (Clock::now() < until) {
                const auto start = Clock::now();
                const auto reply = client->Get("/nixls", service.bearer());
                latencies[i].values.push_back(ms_since(start));
                // A failed request is counted here and its time is still recorded above, so
                // failures also show in the number of requests and in the latencies.
                failures[i] += !(reply && reply->status == 200);
                std::this_thread::sleep_for(milliseconds(500));
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    Figures all;
    Figures firsts;
    std::size_t fewest = SIZE_MAX;
    unsigned failed = 0;
    for (std::size_t i = 0; i < clients; ++i) {
        // front() is the first reply because this client's values are still in the order of
        // sending; at() sorts just the two merged sets.
        firsts.values.push_back(latencies[i].values.front());
        all.values.insert(all.values.end(), latencies[i].values.begin(), latencies[i].values.end());
        fewest = std::min(fewest, latencies[i].values.size());
        failed += failures[i];
    }
    std::cout << clients << " keep-alive clients for 30 s: " << all.values.size() << " requests, "
              << failed << " failed, at least " << fewest << " per client; latency median "
              << all.at(0.5) << " ms, p99 " << all.at(0.99) << " ms, max " << all.at(1.0)
              << " ms; first reply median " << firsts.at(0.5) << " ms, max " << firsts.at(1.0)
              << " ms" << std::endl;
    EXPECT_EQ(failed, 0u);
    // With a pause of 500 ms, 30 s hold at most about 60 rounds. Twenty leave 1.5 s for a round,
    // so a client whose replies take more than about a second on average fails this.
    EXPECT_GE(fewest, 20u) << "every client was served all along";
}

// Sends `start`, `pieces` times `piece` and `end`, stopping early when the service answers or
// cuts the connection off; then the reply's status, if one came.
std::optional<int> flood(RawConnection &connection, const std::string &start, std::size_t pieces,
                         const std::string &piece, const std::string &end) {
    bool sending = connection.send(start);
    for (std::size_t i = 0; sending && i < pieces && !connection.has_spoken(); ++i) {
        sending = connection.send(piece);
    }
    if (sending && !connection.has_spoken()) {
        connection.send(end);
    }
    // Also reached when a send failed, because the service may have replied before it closed the
    // connection.
    return connection.status();
}

TEST(RobustnessTest, HeaderFloodsAreRefusedWith431AndMemoryStaysFlat) {
    Service service;
    const auto tls = client_tls(service.ca());
    const long before = service.rss_kib();
    const std::string request = "GET /nixls HTTP/1.1\r\nHost: node\r\n";
    // The rows differ in shape: 200 × 16 is 3,200 bytes in many lines, 3 × 8,192 is 24,576 bytes
    // in few, and 65,536 bytes come as a single line. All of them must end in 431.
    const struct {
        const char *name;
        std::size_t lines;
        std::size_t line_bytes;
    } rows[] = {
        {"200 short lines", 200, 16},
        {"3 lines of 8 KB", 3, 8 << 10},
        {"one line of 64 KB", 1, 64 << 10},
    };
    for (const auto &row : rows) {
        RawConnection connection(service.node(), tls.get(), milliseconds(10000));
        ASSERT_TRUE(connection.ready());
        // "X-Flood: " and the line end take 11 bytes, so each line has exactly line_bytes: 16
        // leaves 5 letters.
        const auto status =
            flood(connection, request, row.lines,
                  "X-Flood: " + std::string(row.line_bytes - 11, 'f') + "\r\n", "\r\n");
        std::cout << "header flood, " << row.name << ": status " << status.value_or(0) << std::endl;
        // An empty status is unequal to 431, so a connection cut off without a reply fails here.
        EXPECT_EQ(status, 431) << row.name << "\n" << service.log();
    }
    // Four at once, each 25,000 lines of 8 KB (200 MB) unless the service cuts it off sooner.
    std::vector<std::thread> floods;
    std::atomic<unsigned> cut_off{0};
    for (int i = 0; i < 4; ++i) {
        floods.emplace_back([&] {
            RawConnection connection(service.node(), tls.get(), milliseconds(10000));
            const auto status = flood(connection, request, 25000,
                                      "X-Flood: " + std::string(8181, 'f') + "\r\n", "\r\n");
            // Looser than the check above: during these long floods the connection may be cut
            // before a reply can be read, and an empty status is unequal to 200 as well.
            cut_off += status != 200;
        });
    }
    for (auto &thread : floods) {
        thread.join();
    }
    const long after = service.rss_kib();
    std::cout << "4 floods of 25,000 header lines of 8 KB: " << cut_off
              << " of 4 refused; service RSS " << before << " KiB before, " << after << " KiB after"
              << std::endl;
    EXPECT_EQ(cut_off, 4u);
    // Both figures are in KiB, so the bound is 32 MiB. Keeping even one flood of 200 MB whole
    // would go past it.
    EXPECT_LT(after - before, 32 << 10);
}

TEST(RobustnessTest, BodyFloodsAreRefusedAndMemoryStaysFlat) {
    Service service;
    const auto tls = client_tls(service.ca());
    const long before = service.rss_kib();
    const std::string authorization = "Authorization: Bearer " + service.token() + "\r\n";
    // The size line is hexadecimal: 10000 is 65,536 bytes. 1,280 such chunks make 80 MiB and 960
    // make 60 MiB.
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'b') + "\r\n";
    const std::string part_type = "Content-Type: multipart/form-data; boundary=b\r\n";
    // The rows about size use a real upload and a valid token, so that size is what remains to be
    // refused.
    const auto created = service.node_client()->Post(
        "/mp/flood?file=flood&content_type=NoneType&upload_id", service.bearer(), "", "");
    ASSERT_TRUE(created);
    const std::string id = nlohmann::json::parse(created->body).at("upload_id");
    // The first row announces 100 × 2^30 bytes and sends no chunk, so its 413 has to come from the
    // header alone. The second announces no length, so the service must count what arrives. The
    // third expects 200 for the same amount, and the last has to be turned away for its missing
    // token.
    const struct {
        const char *name;
        std::string header;
        std::size_t chunks;
        int status;
    } rows[] = {
        {"declared 100 GiB",
         "PUT /mp/flood?upload_id=" + id + "&part_number=1 HTTP/1.1\r\nHost: node\r\n" +
             "Content-Length: 107374182400\r\n" + part_type + authorization + "\r\n",
         0, 413},
        {"80 MiB chunked, no length",
         "PUT /mp/flood?upload_id=" + id + "&part_number=1 HTTP/1.1\r\nHost: node\r\n" +
             "Transfer-Encoding: chunked\r\n" + part_type + authorization + "\r\n",
         1280, 413},
        {"80 MiB chunked to /raw/, which keeps nothing and takes any size",
         "PUT /raw/flood HTTP/1.1\r\nHost: node\r\nTransfer-Encoding: chunked\r\n" + authorization +
             "\r\n",
         1280, 200},
        {"60 MiB without a token",
         "PUT /mp/flood?upload_id=x&part_number=1 HTTP/1.1\r\nHost: node\r\n"
         "Content-Type: multipart/form-data; boundary=b\r\nTransfer-Encoding: chunked\r\n\r\n",
         960, 401},
    };
    for (const auto &row : rows) {
        RawConnection connection(service.node(), tls.get(), milliseconds(30000));
        ASSERT_TRUE(connection.ready());
        const auto start = Clock::now();
        // The final argument is the zero-length chunk that closes a chunked body.
        const auto status = flood(connection, row.header, row.chunks, chunk, "0\r\n\r\n");
        std::cout << "body flood, " << row.name << ": status " << status.value_or(0) << " after "
                  << ms_since(start) << " ms" << std::endl;
        EXPECT_EQ(status, row.status) << row.name;
    }
    const long after = service.rss_kib();
    std::cout << "body floods: service RSS " << before << " KiB before, " << after << " KiB after"
              << std::endl;
    EXPECT_LT(after - before, 32 << 10);
}

TEST(RobustnessTest, CompletionsTooDeepOrTooLargeAreRefusedAndMemoryStaysFlat) {
    Service service;
    const auto client = service.node_client();
    const auto created = client->Post("/mp/deep.bin?file=deep.bin&content_type=NoneType&upload_id",
                                      service.bearer(), "", "");
    ASSERT_TRUE(created);
    const std::string id = nlohmann::json::parse(created->body).at("upload_id");
    // Measured after the first request, so that what the service sets up for this client and
    // upload does not count as growth.
    const long before = service.rss_kib();
    // The nested body has 2,000,011 bytes, below the 2,097,152 of 2 MiB, so it is its depth that
    // gets the 400. The second body starts with 13 bytes of JSON and is filled up with blanks to
    // 2,097,153; blanks leave it valid JSON, so its size is the one thing to refuse.
    const struct {
        const char *name;
        std::string body;
        int status;
    } rows[] = {
        {"nested 1M deep (2 MB)",
         "{\"parts\": " + std::string(1000000, '[') + std::string(1000000, ']') + "}", 400},
        {"2 MiB and one byte", "{\"parts\": []}" + std::string((2 << 20) + 1 - 13, ' '), 413},
    };
    for (const auto &row : rows) {
        const auto start = Clock::now();
        const auto reply =
            client->Post("/mp/deep.bin?file=deep.bin&content_type=NoneType&upload_id=" + id,
                         service.bearer(), row.body, "");
        // A parser that called itself for each bracket could run out of stack and end the process,
        // in which case no reply would come.
        ASSERT_TRUE(reply) << row.name;
        std::cout << "completion " << row.name << ": status " << reply->status << " after "
                  << ms_since(start) << " ms" << std::endl;
        EXPECT_EQ(reply->status, row.status);
    }
    const long after = service.rss_kib();
    std::cout << "completions: service RSS " << before << " KiB before, " << after << " KiB after"
              << std::endl;
    EXPECT_LT(after - before, 16 << 10);
    // No part was ever sent to this upload, so an empty list describes it fully and the completion
    // can succeed.
    const auto done =
        client->Post("/mp/deep.bin?file=deep.bin&content_type=NoneType&upload_id=" + id,
                     service.bearer(), R"({"parts": []})", "");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200) << "the upload stayed open";
}

// A stranger's load on the service, kept up until `stop`; it writes what it saw to `seen`.
using Stranger = std::function<void(const Service &service, SSL_CTX *tls,
                                    const std::atomic<bool> &stop, std::ostream &seen)>;

// Made-up logins on `connections` keep-alive connections at once, each with a bcrypt text of the
// client's cost, so that every one costs the service a bcrypt.
Stranger made_up_logins(int connections) {
    // The count is captured by value, because the returned function runs long after made_up_logins
    // has returned.
    return [connections](const Service &service, SSL_CTX *, const std::atomic<bool> &stop,
                         std::ostream &seen) {
        // Hashed once and sent again each time, so the clients spend little and the cost of each
        // attempt falls on the service.
        const std::string guess = bcrypt("a guess", 10);
        std::mutex mutex;
        std::map<int, unsigned> statuses;
        std::vector<std::thread> threads;
        for (int i = 0; i < connections; ++i) {
            threads.emplace_back([&, i] {
                auto client = https_client(service.account(), service.ca());
                client->set_keep_alive(true);
                // Bounds how long a thread waits for a reply, and with it how long the stranger
                // needs to end after `stop`.
                client->set_read_timeout(10, 0);
                for (unsigned n = 0; !stop; ++n) {
                    const auto reply = client->Post(
                        "/api/accounts/login",
                        httplib::Params{{"email", "stranger" + std::to_string(i) + "-" +
                                                      std::to_string(n) + "@example.com"},
                                        {"password", guess}});
                    // Taken after the reply has come, so the lock covers the counting and the
                    // requests still run side by side.
                    std::lock_guard<std::mutex> lock(mutex);
                    // Client errors are stored negated, which keeps them apart from the HTTP
                    // statuses in the same map.
                    ++statuses[reply ? reply->status : -static_cast<int>(reply.error())];
                }
            });
        }
        for (auto &thread : threads) {
            thread.join();
        }
        seen << "logins answered by status (below 0: the client's error, no reply):";
        for (const auto &[status, count] : statuses) {
            seen << " " << status << " x " << count;
        }
    };
}

// 512 TLS connections to the account service, each sending a login header for a body of
// `declared` bytes and then `piece_bytes` of it every 1.5 s; each is opened again once the
// service has ended it. A body past the login bound is refused at its header; one within it has
// until the header deadline to be whole, and until then no check has vouched for it.
Stranger trickled_login_bodies(std::size_t declared, std::size_t piece_bytes) {
    return [declared, piece_bytes](const Service &service, SSL_CTX *tls,
                                   const std::atomic<bool> &stop, std::ostream &seen) {
        const std::string header =
            "POST /api/accounts/login HTTP/1.1\r\nHost: account\r\nContent-Type: "
            "application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(declared) + "\r\n\r\n";
        // "email=" has 6 characters, so 3,072 gives 3,066 letters. piece_bytes must be at least 6,
        // as the subtraction is unsigned and a smaller value would wrap to a huge length.
        const std::string piece = "email=" + std::string(piece_bytes - 6, 'x');
        // 32 threads with 16 connections each make the 512; every thread looks after its own, so
        // the connections need no lock.
        constexpr std::size_t threads_count = 32;
        constexpr std::size_t per_thread = 16;
        std::atomic<unsigned> opened{0};
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < threads_count; ++t) {
            threads.emplace_back([&] {
                std::vector<std::unique_ptr<RawConnection>> connections(per_thread);
                while (!stop) {
                    for (auto &connection : connections) {
                        if (stop) {
                            break;
                        }
                        // The order matters: the pointer is tested before it is used, and send
                        // comes last because it is also the regular work. A connection in good
                        // order gets its next piece here, and one that fails any of the tests is
                        // replaced. The empty pointers at the start are filled the same way.
                        if (!connection || !connection->ready() || connection->has_spoken() ||
                            !connection->send(piece)) {
                            connection = std::make_unique<RawConnection>(service.account(), tls,
                                                                         milliseconds(3000));
                            // Counts the connections whose header went out; one that could not be
                            // made returns false and adds nothing.
                            opened += connection->send(header);
                        }
                    }
                    // 15 × 100 ms make the 1.5 s between pieces, while `stop` is still seen
                    // quickly.
                    for (int tick = 0; tick < 15 && !stop; ++tick) {
                        std::this_thread::sleep_for(milliseconds(100));
                    }
                }
            });
        }
        for (auto &thread : threads) {
            thread.join();
        }
        seen << "trickling connections opened: " << opened;
    };
}

// A plain TCP connection to `endpoint` that never says anything; -1 when it cannot be made.
int silent_connection(const Endpoint &endpoint) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    inet_pton(AF_INET, endpoint.host.c_str(), &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and has to close it.
    return fd;
}

// 600 TCP connections that never start TLS, each opened again as soon as the service closes it.
void silent_tcp(const Service &service, SSL_CTX *, const std::atomic<bool> &stop,
                std::ostream &seen) {
    std::vector<pollfd> fds(600);
    for (auto &fd : fds) {
        fd = {silent_connection(service.node()), POLLIN, 0};
    }
    unsigned reopened = 0;
    while (!stop) {
        ::poll(fds.data(), fds.size(), 100);
        for (auto &fd : fds) {
            // The client sends nothing, so any event means that the service has ended the
            // connection or that it broke. poll skips negative descriptors and reports no event
            // for them, so a connection that could not be made needs the first test to be tried
            // again.
            if (fd.fd < 0 || fd.revents != 0) {
                if (fd.fd >= 0) {
                    ::close(fd.fd);
                }
                fd = {silent_connection(service.node()), POLLIN, 0};
                ++reopened;
            }
        }
    }
    for (const auto &fd : fds) {
        ::close(fd.fd);
    }
    seen << "connections closed by the service and opened again: " << reopened;
}

// 600 TLS connections kept alive, each with one request without a token, opened 8 at a time.
void keep_alive_at_the_cap(const Service &service, SSL_CTX *tls, const std::atomic<bool> &stop,
                           std::ostream &seen) {
    std::vector<std::unique_ptr<RawConnection>> connections(600);
    std::atomic<unsigned> refused{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Thread t takes every eighth slot: thread 3 has 3, 11, 19 and so on up to 595. No
            // slot belongs to two threads, so the vector needs no lock.
            for (std::size_t i = t; i < connections.size() && !stop; i += 8) {
                connections[i] =
                    std::make_unique<RawConnection>(service.node(), tls, milliseconds(3000));
                // send also returns false when the connection or its handshake failed, so those
                // are counted too. The replies are not read.
                refused += !connections[i]->send("GET /nixls HTTP/1.1\r\nHost: node\r\n\r\n");
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    // The connections live in the vector, so the function has to stay here until the end;
    // returning would close them and take the load away.
    while (!stop) {
        std::this_thread::sleep_for(milliseconds(100));
    }
    seen << "kept-alive connections that could not send their request: " << refused;
}

// 8 connections at once sending an endless chunked body to PUT /raw/ without a token, each
// opened again once the service ends it.
void tokenless_endless_body(const Service &service, SSL_CTX *tls, const std::atomic<bool> &stop,
                            std::ostream &seen) {
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'b') + "\r\n";
    std::mutex mutex;
    Figures sent_mib;
    Figures seconds_to_reply;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            while (!stop) {
                RawConnection connection(service.node(), tls, milliseconds(3000));
                const auto start = Clock::now();
                bool sending = connection.send(
                    "PUT /raw/endless HTTP/1.1\r\nHost: node\r\nTransfer-Encoding: "
                    "chunked\r\n\r\n");
                std::size_t sent = 0;
                // At most 30 s or 4 GiB, so that a service that reads on forever ends the test.
                while (sending && !stop && !connection.has_spoken() && sent < (4ull << 30) &&
                       Clock::now() - start < std::chrono::seconds(30)) {
                    sending = connection.send(chunk);
                    // A chunk that could not be sent adds nothing. The sum includes the framing,
                    // so a full chunk counts as 65,545 bytes.
                    sent += sending ? chunk.size() : 0;
                }
                // has_spoken comes first because status() would otherwise wait for a reply that
                // may not be due, for instance when `stop` ended the loop. Any reply other than
                // 401 is recorded as -1 below.
                const bool answered = connection.has_spoken() && connection.status() == 401;
                std::lock_guard<std::mutex> lock(mutex);
                sent_mib.values.push_back(static_cast<double>(sent) / (1 << 20));
                seconds_to_reply.values.push_back(answered ? ms_since(start) / 1000 : -1);
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    seen << sent_mib.values.size() << " tokenless bodies; MiB sent before the end: median "
         << sent_mib.at(0.5) << ", most " << sent_mib.at(1.0)
         << "; seconds to the 401 (-1: none): median " << seconds_to_reply.at(0.5) << ", slowest "
         << seconds_to_reply.at(1.0);
}

// How far a stranger may raise the service's resident set, in KiB: 512 TLS connections held at
// the cap take about 48 MiB of it. AddressSanitizer's red zones and shadow add about half again.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMostGrowthKiB = 96 << 10;
#else
constexpr long kMostGrowthKiB = 64 << 10;
#endif

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
struct StrangerCase {
    const char *name;
    Stranger stranger;
};

// Holds nothing itself: each case starts a service of its own, so one stranger's load does not
// reach the next case.
class StrangerTest : public ::testing::TestWithParam<StrangerCase> {};

// Ten correct logins of the demo mail one after another, each on a new connection; how many got
// their token within 5 s, and the slowest.
std::pair<unsigned, double> known_logins(const Service &service) {
    // Hashed before the timing starts, so the client's own bcrypt is not counted in any login.
    const std::string password = bcrypt(service.password(), 10);
    unsigned signed_in = 0;
    Figures seconds;
    for (int i = 0; i < 10; ++i) {
        const auto start = Clock::now();
        auto client = https_client(service.account(), service.ca());
        // The three limits apply to separate phases, which together could take more than 5 s. The
        // elapsed time is therefore checked as well before a login counts.
        client->set_connection_timeout(5, 0);
        client->set_read_timeout(5, 0);
        client->set_write_timeout(5, 0);
        const auto reply =
            client->Post("/api/accounts/login",
                         httplib::Params{{"email", "demo@wendrake.local"}, {"password", password}});
        seconds.values.push_back(ms_since(start) / 1000);
        // A 200 is not enough: `result` in the body must be true, and a body without that field
        // counts as a failed login.
        signed_in += reply && reply->status == 200 &&
                     nlohmann::json::parse(reply->body).value("result", false) &&
                     ms_since(start) < 5000;
        std::this_thread::sleep_for(milliseconds(200));
    }
    return {signed_in, seconds.at(1.0)};
}

// Whoever the stranger is, ten logins of a mail that signed in before, a signed-in client's
// listing and 1 MiB part get their 200 within 5 s while the stranger keeps on, and the service's
// memory stays within 64 MiB of where it was.
TEST_P(StrangerTest, SignedInClientsAreStillServed) {
    Service service;
    const auto tls = client_tls(service.ca());
    const long before = service.rss_kib();
    std::atomic<bool> stop{false};
    std::ostringstream seen;
    // The thread uses the locals of this test by reference. It has to be joined before they go, so
    // nothing up to the join may leave the test early, as a failing ASSERT would.
    std::thread stranger([&] { GetParam().stranger(service, tls.get(), stop, seen); });
    // The stranger gets time to fill what it fills.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    // The logins run beside the listings and parts below, so all three kinds of use meet the load
    // at the same time.
    auto logins = std::async(std::launch::async, [&service] { return known_logins(service); });
    const std::string part = multipart_body({std::string(1 << 20, 'p')});
    Figures listings;
    Figures parts;
    unsigned listed = 0;
    unsigned stored = 0;
    long peak = before;
    constexpr int rounds = 3;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        // Each round connects anew, so a listing's time includes getting a connection while the
        // stranger holds many.
        auto client = service.node_client();
        client->set_connection_timeout(10, 0);
        client->set_read_timeout(10, 0);
        const auto listing = client->Get("/nixls", service.bearer());
        listings.values.push_back(ms_since(start));
        listed += listing && listing->status == 200 && ms_since(start) < 5000;

        const auto created = client->Post(
            "/mp/part.bin?file=part.bin&content_type=NoneType&upload_id", service.bearer(), "", "");
        // Restarted after the upload was opened, so the figure is for the part alone.
        start = Clock::now();
        // A failed creation does not end the test, which would leave the stranger's thread
        // unjoined. The round goes on, and a part that is then not accepted lowers `stored`.
        const std::string id =
            created && created->status == 200
                ? nlohmann::json::parse(created->body).at("upload_id").get<std::string>()
                : "";
        const auto put = client->Put("/mp/part.bin?upload_id=" + id + "&part_number=1",
                                     service.bearer(), part, multipart_type);
        parts.values.push_back(ms_since(start));
        stored += put && put->status == 200 && ms_since(start) < 5000;
        // Sampled once a round, so the peak is the highest of four readings, including the one
        // from before the load.
        peak = std::max(peak, service.rss_kib());
        std::this_thread::sleep_for(milliseconds(500));
    }
    // Waits for all ten logins first. Setting `stop` any earlier would let the last of them run
    // without the load.
    const auto [signed_in, slowest_login] = logins.get();
    stop = true;
    // `seen` has no lock; it can be read below because the thread that writes to it has ended.
    stranger.join();
    std::cout << std::fixed << std::setprecision(0) << "stranger " << GetParam().name << ": logins "
              << signed_in << " of 10 within 5 s (slowest " << std::setprecision(1) << slowest_login
              << std::setprecision(0) << " s), listings " << listed << " of " << rounds
              << " within 5 s (slowest " << listings.at(1.0) << " ms), 1 MiB parts " << stored
              << " of " << rounds << " within 5 s (slowest " << parts.at(1.0)
              << " ms); service RSS " << before << " KiB before, " << peak << " KiB at most; "
              << seen.str() << std::endl;
    EXPECT_EQ(signed_in, 10u);
    EXPECT_EQ(listed, static_cast<unsigned>(rounds));
    EXPECT_EQ(stored, static_cast<unsigned>(rounds));
    EXPECT_LT(peak - before, kMostGrowthKiB);
}

// The two trickled cases differ in more than size. 65,536 bytes are past the login bound and
// refused at the header. 2,048 bytes are within it, and at 64 bytes every 1.5 s they would need 32
// pieces and about 48 s, so the deadline has to end them.
INSTANTIATE_TEST_SUITE_P(
    Strangers, StrangerTest,
    ::testing::Values(StrangerCase{"login_flood", made_up_logins(200)},
                      StrangerCase{"made_up_mails_on_16_connections", made_up_logins(16)},
                      StrangerCase{"trickled_login_bodies", trickled_login_bodies(65536, 3072)},
                      StrangerCase{"trickled_login_bodies_within_the_bound",
                                   trickled_login_bodies(2048, 64)},
                      StrangerCase{"silent_tcp_at_the_cap", silent_tcp},
                      StrangerCase{"keep_alive_at_the_cap", keep_alive_at_the_cap},
                      StrangerCase{"tokenless_endless_body", tokenless_endless_body}),
    [](const auto &info) { return std::string(info.param.name); });

// Four completions of 1000 parts each, whose parts are written straight into the node's records
// and files (uploading them would take minutes), run at once; meanwhile a listing and a part of
// another upload get their 200 within 2 s.
TEST(RobustnessTest, LargeCompletionsDoNotStallListingsOrParts) {
    Service service;
    constexpr int uploads = 4;
    constexpr int parts = 1000;
    const std::string content(32 << 10, 'c');
    const std::string etag = md5_hex(content);
    const auto node = service.data() / "nodes" / "1";
    {
        auto db = wendrake::service::Database::open(node / "store.db", [](const std::string &) {});
        // One transaction holds all the rows. Without it SQLite would commit each of the 4,000
        // part rows separately, which is far slower. The enclosing braces close the database
        // before the requests begin.
        wendrake::service::Transaction transaction(db);
        for (int u = 0; u < uploads; ++u) {
            // 31 letters and one digit make an id of 32 characters, which limits `uploads` to 10.
            // The requests below build the same id again.
            const std::string id = std::string(31, 'a') + std::to_string(u);
            db.prepare(
                  "INSERT INTO uploads(id, account, key, touched) VALUES(?, 'demo@wendrake.local', "
                  "?, strftime('%s', 'now') * 1000)")
                .bind(1, id)
                .bind(2, "big" + std::to_string(u))
                .run();
            auto insert = db.prepare(
                "INSERT INTO parts(upload, number, file, size, etag) VALUES(?, ?, ?, ?, ?)");
            for (int n = 1; n <= parts; ++n) {
                std::ostringstream file;
                // The number is unique over all the uploads: part 5 of upload 2 gets 2005, padded
                // with zeros to 32 digits. Using n alone would make the uploads share files.
                file << std::setw(32) << std::setfill('0') << u * parts + n;
                std::ofstream(node / "parts" / file.str(), std::ios::binary) << content;
                insert.bind(1, id)
                    .bind(2, std::int64_t{n})
                    .bind(3, file.str())
                    .bind(4, static_cast<std::int64_t>(content.size()))
                    .bind(5, etag)
                    .run();
                // A statement that has run must be reset before it can be bound and run again.
                insert.reset();
            }
        }
        transaction.commit();
    }
    // All parts have the same content and so the same etag, which lets the four completions send
    // one common body.
    nlohmann::json listed = nlohmann::json::array();
    for (int n = 1; n <= parts; ++n) {
        listed.push_back({{"part_number", n}, {"etag", etag}});
    }
    const std::string body = nlohmann::json{{"parts", listed}}.dump();
    std::vector<std::future<std::pair<int, double>>> completions;
    for (int u = 0; u < uploads; ++u) {
        // u is captured by value because the loop changes it while the threads run. The other
        // locals are captured by reference and outlive the futures, each of which is waited for
        // below.
        completions.push_back(std::async(std::launch::async, [&, u] {
            const auto start = Clock::now();
            const std::string name = "big" + std::to_string(u);
            const auto reply = service.node_client()->Post(
                "/mp/" + name + "?file=" + name +
                    "&content_type=NoneType&upload_id=" + std::string(31, 'a') + std::to_string(u),
                service.bearer(), body, "application/json");
            return std::pair<int, double>{reply ? reply->status : 0, ms_since(start)};
        }));
    }
    // Gives the completions time to get under way, so that the listing and the part overlap with
    // them. Each completion covers 1,000 × 32 KiB, about 31 MiB.
    std::this_thread::sleep_for(milliseconds(200));
    const SignedInUse use = use_as_signed_in(service);
    Figures completion_ms;
    unsigned completed = 0;
    for (auto &completion : completions) {
        const auto [status, ms] = completion.get();
        completed += status == 200;
        completion_ms.values.push_back(ms);
    }
    std::cout << std::fixed << std::setprecision(0) << uploads << " completions of " << parts
              << " parts of 32 KiB at once: " << completed << " answered 200, slowest "
              << completion_ms.at(1.0) << " ms; meanwhile a listing took " << use.listing_ms
              << " ms and a 1 MiB part " << use.part_ms << " ms" << std::endl;
    EXPECT_EQ(completed, static_cast<unsigned>(uploads));
    EXPECT_EQ(use.listing_status, 200);
    EXPECT_EQ(use.part_status, 200);
    EXPECT_LT(use.listing_ms, 2000);
    EXPECT_LT(use.part_ms, 2000);
}

// A stranger with an account of their own stores keys that JSON writes six times larger and asks
// for their listing on many connections without reading the replies.
TEST(RobustnessTest, BigListingsNobodyReadsHoldLittleMemoryAndDelayNobody) {
    Service service;
    const std::string stranger = service.sign_up("stranger@example.com", "the stranger's own");
    constexpr int keys = 20000;
    {
        // Written straight into the node's records: uploading them would take minutes.
        auto db = wendrake::service::Database::open(service.data() / "nodes" / "1" / "store.db",
                                                    [](const std::string &) {});
        wendrake::service::Transaction transaction(db);
        auto insert = db.prepare(
            "INSERT INTO objects(account, key, file, size) VALUES('stranger@example.com', ?, ?, "
            "0)");
        for (int i = 0; i < keys; ++i) {
            insert.bind(1, std::string(400, '\x01') + std::to_string(i))
                .bind(2, std::string(32, '0'))
                .run();
            insert.reset();
        }
        transaction.commit();
    }
    const auto read_start = Clock::now();
    const auto whole =
        service.node_client()->Get("/nixls", {{"Authorization", "Bearer " + stranger}});
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->status, 200);
    const double reply_mib = double(whole->body.size()) / (1 << 20);
    const double read_ms = ms_since(read_start);
    // Parsing the reply and counting its links shows that the big listing arrives complete when
    // someone does read it.
    ASSERT_EQ(nlohmann::json::parse(whole->body).at("links").size(), std::size_t(keys));

    // Taken after one complete listing, so whatever the service keeps from serving that is already
    // in the baseline. Sixteen replies held whole would add more than 700 MiB to it.
    const long before_kib = service.rss_kib();
    const auto tls = client_tls(service.ca());
    constexpr std::size_t readers = 16;
    auto unread = open_connections(service, tls.get(), readers);
    // The requests are sent and status() is never called, so nobody takes the replies off the
    // connections. Once the socket buffers are full, the service cannot write any further.
    for (auto &connection : unread) {
        connection->send("GET /nixls HTTP/1.1\r\nHost: node\r\nAuthorization: Bearer " + stranger +
                         "\r\n\r\n");
    }
    // Time for the service to fill the buffers of all sixteen connections before the first sample.
    std::this_thread::sleep_for(milliseconds(3000));
    long peak_kib = service.rss_kib();

    // Meanwhile a signed-in user lists their keys and sends a part of 1 MiB.
    const SignedInUse use = use_as_signed_in(service);
    // A second sample, in case memory grew further while the signed-in user was served.
    peak_kib = std::max(peak_kib, service.rss_kib());
    // The connections are closed after the last sample, since closing them earlier would let the
    // service free what is being measured.
    unread.clear();

    const double growth_mib = double(peak_kib - before_kib) / 1024;
    std::cout << "listing of " << keys << " keys: " << reply_mib << " MiB, read whole in "
              << read_ms << " ms; " << readers << " connections that never read it: service "
              << "memory +" << growth_mib << " MiB; meanwhile a signed-in listing took "
              << use.listing_ms << " ms and a 1 MiB part " << use.part_ms << " ms" << std::endl;
    EXPECT_EQ(use.listing_status, 200);
    EXPECT_EQ(use.part_status, 200);
    EXPECT_LT(use.listing_ms, 5000);
    EXPECT_LT(use.part_ms, 5000);
    // Each unread reply holds at most a piece or two of 64 KiB, whatever the listing's size.
    EXPECT_LT(growth_mib, 32);
}

}  // namespace
}  // namespace service_testing
