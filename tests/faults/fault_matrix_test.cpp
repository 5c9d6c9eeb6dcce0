// Each of the six exchanges against a peer that fails in each way a real one can: refused,
// distrusted, slow, cut off, answering with the wrong status, with something that is not JSON or
// with a body that does not end. Every row gives the outcome and the exact diagnostic lines, and
// no row may show the token or leave a file behind in the working directory. A second table
// sends each exchange a reply at its bound and one byte over it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "account/account_client.h"
#include "core/client_state.h"
#include "core/settings.h"
#include "net/json.h"
#include "storage/node_client.h"
#include "support/endpoint.h"
#include "support/stdout_capture.h"
#include "support/tls_peer.h"

namespace {

namespace fs = std::filesystem;
using testing::Each;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Matcher;
using testing::MatchesRegex;
using testing::Not;
using testing_support::Endpoint;
using testing_support::PeerReply;
using testing_support::ReceivedRequest;
using testing_support::StdoutCapture;
using testing_support::TlsPeer;
using LineMatcher = Matcher<const std::string &>;
using Clock = std::chrono::steady_clock;

const std::string kToken = "tok-FAULT-MATRIX-3f9a";
// The token a login reply offers; it may not show in a line either.
const std::string kReplyToken = "tok-IN-LOGIN-REPLY-51c0";
const std::string kFile = "report.bin";
const std::string kStaging = "c_1" + kFile;
// Bytes a careless reader of the staging file would stop at or mangle.
const std::string kChunk("chunk bytes\r\n\0\xff", 15);
const net::TimeLimit kShortLimit{std::chrono::seconds(1), std::chrono::seconds(1)};
constexpr std::chrono::seconds kStall{3};
constexpr std::size_t kHugeBody = std::size_t{64} << 20;

enum class Exchange { login, node_list, listing, create, part, completion };

enum class Fault {
    refused,           // nothing listens at the address
    untrusted_ca,      // certificate signed by a CA the client does not trust
    other_name,        // certificate for a host name the client did not ask for
    stall,             // no byte for longer than the exchange's time limit
    closed_mid_reply,  // the connection ends halfway through the body
    status_201,        // the statuses carry a body that would otherwise succeed
    status_401,
    status_500,
    not_json,
    truncated_json,  // the first half of a body that would otherwise succeed
    huge_not_json,   // 64 MiB
    hung_up,         // answers one exchange, then reads the next request and hangs up
    body_4mib,       // the body that would succeed, then blanks up to 4 MiB
    endless_body,    // 200, then a body that never ends: a trickle for the completion, which
                     // reads none, a flood past the bound for the others
};

// A reply body with which the exchange succeeds.
std::string good_body(Exchange exchange) {
    switch (exchange) {
        case Exchange::login:
            return R"({"result": true, "data": {"refresh_token": ")" + kReplyToken + R"("}})";
        case Exchange::node_list:
            return R"({"data": [{"dedicatedip": "127.0.0.1"}]})";
        case Exchange::listing:
            return R"({"links": [{"key": "docs/a.txt"}]})";
        case Exchange::create:
            return R"({"upload_id": "u-1"})";
        case Exchange::part:
            return R"({"etag": "e-1"})";
        case Exchange::completion:
            return R"({"location": "report.bin"})";
    }
    return {};
}

// `body` padded with blanks to `size` bytes: the same JSON text.
std::string padded(std::string body, std::size_t size) {
    body.resize(size, ' ');
    return body;
}

const std::string &huge_body() {
    static const std::string body = [] {
        std::string text;
        text.reserve(kHugeBody);
        while (text.size() < kHugeBody) {
            text += "<p>Service temporarily unavailable</p>\n";
        }
        text.resize(kHugeBody);
        return text;
    }();
    return body;
}

PeerReply reply_for(Exchange exchange, Fault fault) {
    const std::string good = good_body(exchange);
    PeerReply reply = PeerReply::json(200, good);
    switch (fault) {
        case Fault::stall:
            reply.fault = PeerReply::Fault::stall;
            reply.stall_for = kStall;
            break;
        case Fault::closed_mid_reply:
            reply.fault = PeerReply::Fault::close_mid_body;
            break;
        case Fault::status_201:
            reply.status = 201;
            break;
        case Fault::status_401:
            reply.status = 401;
            break;
        case Fault::status_500:
            reply.status = 500;
            break;
        case Fault::not_json:
            reply.body = "<html><body>Bad Gateway</body></html>";
            break;
        case Fault::truncated_json:
            reply.body = good.substr(0, good.size() / 2);
            break;
        case Fault::huge_not_json:
            reply.body = huge_body();
            break;
        case Fault::hung_up:
            reply.fault = PeerReply::Fault::hang_up;
            break;
        case Fault::body_4mib:
            reply.body = padded(good, std::size_t{4} << 20);
            break;
        case Fault::endless_body:
            reply.fault = PeerReply::Fault::endless_body;
            if (exchange == Exchange::completion) {
                reply.stall_for = std::chrono::milliseconds(100);
            } else {
                reply.body = huge_body();
            }
            break;
        case Fault::refused:
        case Fault::untrusted_ca:
        case Fault::other_name:
            break;
    }
    return reply;
}

TlsPeer::Certificate certificate_for(Fault fault) {
    switch (fault) {
        case Fault::untrusted_ca:
            return TlsPeer::Certificate::untrusted_ca;
        case Fault::other_name:
            return TlsPeer::Certificate::other_name;
        default:
            return TlsPeer::Certificate::trusted;
    }
}

Endpoint endpoint_for(Exchange exchange) {
    if (exchange == Exchange::login || exchange == Exchange::node_list) {
        return testing_support::endpoint_of(settings::account_base_url);
    }
    return {"127.0.0.1", static_cast<std::uint16_t>(std::stoi(std::string(Config::ipfs_port)))};
}

std::string list_text(const std::optional<std::vector<std::string>> &list) {
    return list ? to_ascii_json(Json(*list)) : "failure";
}

std::string list_text(const std::optional<TextList> &list) {
    return list ? to_ascii_json(*list) : "failure";
}

// Runs the exchange and gives its result as text; with `short_limit`, the create and the part
// wait 1 s at most.
std::string run(Exchange exchange, bool short_limit = false) {
    switch (exchange) {
        case Exchange::login: {
            const LoginOutcome outcome = post_login("someone@example.com", "pw");
            switch (outcome.kind) {
                case LoginOutcome::Kind::accepted:
                    return "accepted " + outcome.token;
                case LoginOutcome::Kind::rejected:
                    return "rejected";
                case LoginOutcome::Kind::failed:
                    return "failed";
            }
            return {};
        }
        case Exchange::node_list:
            return list_text(fetch_node_list());
        case Exchange::listing:
            return list_text(list_node_files());
        case Exchange::create: {
            const std::optional<UploadId> id =
                create_upload(kFile, "NoneType", short_limit ? kShortLimit : kCreateLimit);
            return id ? to_ascii_json(*id) : "no id";
        }
        case Exchange::part: {
            const std::optional<Json> etag =
                put_part(kFile, "u-1", 1, "./" + kStaging, short_limit ? kShortLimit : kPartLimit);
            return etag ? to_ascii_json(*etag) : "failure";
        }
        case Exchange::completion:
            return finish_mp(kFile, "NoneType", "u-1", {{1, "e-1"}}) ? "done" : "failed";
    }
    return {};
}

struct Row {
    std::string name;
    Exchange exchange;
    Fault fault;
    std::string result;
    std::vector<LineMatcher> lines;
};

void PrintTo(const Row &row, std::ostream *out) {
    *out << row.name;
}

LineMatcher is(const std::string &text) {
    return testing::Eq(text);
}

// libcurl words the transport failures; the patterns name their kind.
const std::string kRefused = "Couldn't connect to server: .+";
const std::string kUntrustedCa =
    "SSL peer certificate or SSH remote key was not OK: SSL certificate problem: "
    "unable to get local issuer certificate";
const std::string kOtherName =
    "SSL peer certificate or SSH remote key was not OK: SSL: no alternative certificate subject "
    "name matches target host name '[^']+'";
const std::string kCutOff = "Transferred a partial file: .+";

LineMatcher transport(const std::string &pattern) {
    return MatchesRegex(pattern);
}

LineMatcher exception(const std::string &pattern) {
    return MatchesRegex("request exception: " + pattern);
}

std::string node_url(const std::string &target) {
    return "https://127.0.0.1:" + std::string(Config::ipfs_port) + target;
}

std::vector<Row> rows() {
    using E = Exchange;
    using F = Fault;
    const LineMatcher listing = is(node_url("/nixls"));
    const LineMatcher create =
        is(node_url("/mp/report.bin?file=report.bin&content_type=NoneType&upload_id"));
    const LineMatcher part = is(node_url("/mp/report.bin?upload_id=u-1&part_number=1"));
    const LineMatcher parts = is(R"({"parts": [{"part_number": 1, "etag": "e-1"}]})");
    const LineMatcher login_not_json = is("the reply body is not JSON text");
    const LineMatcher account_not_json = is("request exception: the reply body is not JSON text");
    const LineMatcher node_not_json = is("request exception: the reply body is not JSON text");
    const LineMatcher stalled = is("request exception: no data moved for 1000 ms");
    const std::string hung_up = "the connection closed before any reply";
    const std::string too_large = "the reply is too large (over 1 MiB)";
    return {
        // The login writes the transport's description as it is, and a fixed description of an
        // unusable body; another status than 200 is a failure without a line.
        {"Login_Refused", E::login, F::refused, "failed", {transport(kRefused)}},
        {"Login_UntrustedCa", E::login, F::untrusted_ca, "failed", {transport(kUntrustedCa)}},
        {"Login_OtherName", E::login, F::other_name, "failed", {transport(kOtherName)}},
        {"Login_ClosedMidReply", E::login, F::closed_mid_reply, "failed", {transport(kCutOff)}},
        {"Login_Status201", E::login, F::status_201, "failed", {}},
        {"Login_Status401", E::login, F::status_401, "failed", {}},
        {"Login_Status500", E::login, F::status_500, "failed", {}},
        {"Login_NotJson", E::login, F::not_json, "failed", {login_not_json}},
        {"Login_TruncatedJson", E::login, F::truncated_json, "failed", {login_not_json}},
        {"Login_HugeNotJson", E::login, F::huge_not_json, "failed", {is(too_large)}},
        {"Login_HungUp", E::login, F::hung_up, "failed", {is(hung_up)}},
        {"Login_EndlessBody", E::login, F::endless_body, "failed", {is(too_large)}},

        // Without a reply or with another status than 200 the node list is failure without a
        // line (the main window writes it); an unreadable body an empty list.
        {"NodeList_Refused", E::node_list, F::refused, "failure", {}},
        {"NodeList_UntrustedCa", E::node_list, F::untrusted_ca, "failure", {}},
        {"NodeList_OtherName", E::node_list, F::other_name, "failure", {}},
        {"NodeList_ClosedMidReply", E::node_list, F::closed_mid_reply, "failure", {}},
        {"NodeList_Status201", E::node_list, F::status_201, "failure", {}},
        {"NodeList_Status401", E::node_list, F::status_401, "failure", {}},
        {"NodeList_Status500", E::node_list, F::status_500, "failure", {}},
        {"NodeList_NotJson", E::node_list, F::not_json, "[]", {account_not_json}},
        {"NodeList_TruncatedJson", E::node_list, F::truncated_json, "[]", {account_not_json}},
        {"NodeList_HugeNotJson", E::node_list, F::huge_not_json, "[]", {account_not_json}},
        {"NodeList_HungUp", E::node_list, F::hung_up, "failure", {}},

        // The listing writes its address and nothing more on any failure.
        {"Listing_Refused", E::listing, F::refused, "failure", {listing}},
        {"Listing_UntrustedCa", E::listing, F::untrusted_ca, "failure", {listing}},
        {"Listing_OtherName", E::listing, F::other_name, "failure", {listing}},
        {"Listing_ClosedMidReply", E::listing, F::closed_mid_reply, "failure", {listing}},
        {"Listing_Status201", E::listing, F::status_201, "failure", {listing}},
        {"Listing_Status401", E::listing, F::status_401, "failure", {listing}},
        {"Listing_Status500", E::listing, F::status_500, "failure", {listing}},
        {"Listing_NotJson", E::listing, F::not_json, "failure", {listing}},
        {"Listing_TruncatedJson", E::listing, F::truncated_json, "failure", {listing}},
        {"Listing_HugeNotJson", E::listing, F::huge_not_json, "failure", {listing}},
        {"Listing_HungUp", E::listing, F::hung_up, "failure", {listing}},

        // The create reply's status is written but not examined.
        {"Create_Refused", E::create, F::refused, "no id", {create, exception(kRefused)}},
        {"Create_UntrustedCa",
         E::create,
         F::untrusted_ca,
         "no id",
         {create, exception(kUntrustedCa)}},
        {"Create_OtherName", E::create, F::other_name, "no id", {create, exception(kOtherName)}},
        {"Create_Stall", E::create, F::stall, "no id", {create, stalled}},
        {"Create_ClosedMidReply",
         E::create,
         F::closed_mid_reply,
         "no id",
         {create, exception(kCutOff)}},
        {"Create_Status201", E::create, F::status_201, R"("u-1")", {create, is("201")}},
        {"Create_Status401", E::create, F::status_401, R"("u-1")", {create, is("401")}},
        {"Create_Status500", E::create, F::status_500, R"("u-1")", {create, is("500")}},
        {"Create_NotJson", E::create, F::not_json, "no id", {create, is("200"), node_not_json}},
        {"Create_TruncatedJson",
         E::create,
         F::truncated_json,
         "no id",
         {create, is("200"), node_not_json}},
        {"Create_HugeNotJson",
         E::create,
         F::huge_not_json,
         "no id",
         {create, is("request exception: " + too_large)}},
        {"Create_HungUp",
         E::create,
         F::hung_up,
         "no id",
         {create, is("request exception: " + hung_up)}},
        {"Create_EndlessBody",
         E::create,
         F::endless_body,
         "no id",
         {create, is("request exception: " + too_large)}},

        // A part counts only with status 200 and a readable etag.
        {"Part_Refused", E::part, F::refused, "failure", {part, exception(kRefused)}},
        {"Part_UntrustedCa", E::part, F::untrusted_ca, "failure", {part, exception(kUntrustedCa)}},
        {"Part_OtherName", E::part, F::other_name, "failure", {part, exception(kOtherName)}},
        {"Part_Stall", E::part, F::stall, "failure", {part, stalled}},
        {"Part_ClosedMidReply",
         E::part,
         F::closed_mid_reply,
         "failure",
         {part, exception(kCutOff)}},
        {"Part_Status201", E::part, F::status_201, "failure", {part, is("201"), is("failed")}},
        {"Part_Status401", E::part, F::status_401, "failure", {part, is("401"), is("failed")}},
        {"Part_Status500", E::part, F::status_500, "failure", {part, is("500"), is("failed")}},
        {"Part_NotJson", E::part, F::not_json, "failure", {part, is("200"), node_not_json}},
        {"Part_TruncatedJson",
         E::part,
         F::truncated_json,
         "failure",
         {part, is("200"), node_not_json}},
        {"Part_HugeNotJson",
         E::part,
         F::huge_not_json,
         "failure",
         {part, is("request exception: " + too_large)}},
        {"Part_HungUp",
         E::part,
         F::hung_up,
         "failure",
         {part, is("request exception: " + hung_up)}},
        {"Part_EndlessBody",
         E::part,
         F::endless_body,
         "failure",
         {part, is("request exception: " + too_large)}},

        // The completion's body is never read; a status outside 200-299 fails it.
        {"Completion_Refused", E::completion, F::refused, "failed", {parts, exception(kRefused)}},
        {"Completion_UntrustedCa",
         E::completion,
         F::untrusted_ca,
         "failed",
         {parts, exception(kUntrustedCa)}},
        {"Completion_OtherName",
         E::completion,
         F::other_name,
         "failed",
         {parts, exception(kOtherName)}},
        // Once the status is in, the body decides nothing: how it ends, how long it is or
        // whether it ends at all.
        {"Completion_ClosedMidReply",
         E::completion,
         F::closed_mid_reply,
         "done",
         {parts, is("200")}},
        {"Completion_Status201", E::completion, F::status_201, "done", {parts, is("201")}},
        {"Completion_Status401",
         E::completion,
         F::status_401,
         "failed",
         {parts, is("401"), is("failed")}},
        {"Completion_Status500",
         E::completion,
         F::status_500,
         "failed",
         {parts, is("500"), is("failed")}},
        {"Completion_NotJson", E::completion, F::not_json, "done", {parts, is("200")}},
        {"Completion_TruncatedJson", E::completion, F::truncated_json, "done", {parts, is("200")}},
        {"Completion_HugeNotJson", E::completion, F::huge_not_json, "done", {parts, is("200")}},
        {"Completion_Body4MiB", E::completion, F::body_4mib, "done", {parts, is("200")}},
        {"Completion_EndlessBody", E::completion, F::endless_body, "done", {parts, is("200")}},
        {"Completion_HungUp",
         E::completion,
         F::hung_up,
         "failed",
         {parts, is("request exception: " + hung_up)}},
    };
}

std::set<std::string> names_in(const fs::path &dir) {
    std::set<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

std::string content_of(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each row runs in a fresh working directory, where the upload job would put its staging files.
class InFreshDirectory : public testing::Test {
  protected:
    void SetUp() override {
        client_state().gl_access_token = kToken;
        client_state().gl_ipfs_url = "127.0.0.1";
        previous_dir_ = fs::current_path();
        std::string name = testing::TempDir() + "fault-matrix-XXXXXX";
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        dir_ = name;
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(previous_dir_);
        fs::remove_all(dir_);
    }

    fs::path previous_dir_;
    fs::path dir_;
};

class FaultMatrix : public InFreshDirectory, public testing::WithParamInterface<Row> {};

TEST_P(FaultMatrix, GivesItsOutcomeAndLinesAndLeavesNothingBehind) {
    const Row &row = GetParam();
    // When the peer last answered: the moment its status line goes out.
    std::atomic<Clock::time_point> answered_at{Clock::now()};
    std::optional<TlsPeer> peer;
    if (row.fault != Fault::refused) {
        const Endpoint endpoint = endpoint_for(row.exchange);
        peer.emplace(endpoint.host, endpoint.port, certificate_for(row.fault));
        // A peer that hangs up does so on the second request, once a connection could be kept.
        peer->on_request([reply = reply_for(row.exchange, row.fault),
                          good = PeerReply::json(200, good_body(row.exchange)),
                          answered = std::make_shared<std::atomic<int>>(0),
                          &answered_at](const ReceivedRequest &) {
            answered_at = Clock::now();
            return reply.fault == PeerReply::Fault::hang_up && (*answered)++ == 0 ? good : reply;
        });
    }
    if (row.exchange == Exchange::part) {
        std::ofstream(kStaging, std::ios::binary) << kChunk;
    }
    if (row.fault == Fault::hung_up) {
        StdoutCapture first_lines;
        ASSERT_NE(run(row.exchange, row.fault == Fault::stall), row.result)
            << "the first exchange failed";
    }

    StdoutCapture capture;
    const std::string result = run(row.exchange, row.fault == Fault::stall);
    const Clock::duration after_status = Clock::now() - answered_at.load();
    const std::vector<std::string> lines = capture.lines();

    EXPECT_EQ(result, row.result);
    EXPECT_THAT(lines, ElementsAreArray(row.lines));
    EXPECT_THAT(lines, Each(Not(HasSubstr(kToken))));
    EXPECT_THAT(lines, Each(Not(HasSubstr(kReplyToken))));
    if (row.exchange == Exchange::completion && row.fault == Fault::endless_body) {
        // Not waiting for a body that does not end.
        EXPECT_LT(after_status, std::chrono::seconds(1));
    }
    if (row.fault == Fault::hung_up) {
        // Sent once: not again on a new connection.
        EXPECT_EQ(peer->requests().size(), 2u);
    }
    if (row.exchange == Exchange::part) {
        // put_part leaves the removal of its staging file to the caller.
        EXPECT_EQ(names_in(dir_), std::set<std::string>{kStaging});
        EXPECT_EQ(content_of(dir_ / kStaging), kChunk);
    } else {
        EXPECT_EQ(names_in(dir_), std::set<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row> &info) { return info.param.name; });

// A reply that would succeed, padded with blanks to `size` bytes.
struct BoundRow {
    std::string name;
    Exchange exchange;
    std::size_t size;
    std::string result;
    std::vector<LineMatcher> lines;
};

void PrintTo(const BoundRow &row, std::ostream *out) {
    *out << row.name;
}

// Each bound sits far above what a real peer sends: a reply at it is read like any other, and
// only a longer one is refused. The completion's body is never read (see the matrix).
std::vector<BoundRow> bound_rows() {
    using E = Exchange;
    const std::size_t small = net::kReplyLimit;
    const std::size_t list = net::kListReplyLimit;
    const LineMatcher listing = is(node_url("/nixls"));
    const LineMatcher create =
        is(node_url("/mp/report.bin?file=report.bin&content_type=NoneType&upload_id"));
    const LineMatcher part = is(node_url("/mp/report.bin?upload_id=u-1&part_number=1"));
    const std::string too_large = "the reply is too large (over 1 MiB)";
    return {
        {"Login_AtTheBound", E::login, small, "accepted " + kReplyToken, {}},
        {"Login_OverTheBound", E::login, small + 1, "failed", {is(too_large)}},
        {"NodeList_AtTheBound",
         E::node_list,
         list,
         R"(["127.0.0.1"])",
         {is(R"([{"dedicatedip": "127.0.0.1"}])")}},
        {"NodeList_OverTheBound", E::node_list, list + 1, "failure", {}},
        {"Listing_AtTheBound",
         E::listing,
         list,
         R"(["docs/a.txt"])",
         {listing, is(R"([{"key": "docs/a.txt"}])")}},
        {"Listing_OverTheBound", E::listing, list + 1, "failure", {listing}},
        {"Create_AtTheBound", E::create, small, R"("u-1")", {create, is("200")}},
        {"Create_OverTheBound",
         E::create,
         small + 1,
         "no id",
         {create, is("request exception: " + too_large)}},
        {"Part_AtTheBound", E::part, small, R"("e-1")", {part, is("200")}},
        {"Part_OverTheBound",
         E::part,
         small + 1,
         "failure",
         {part, is("request exception: " + too_large)}},
    };
}

class ReplyBounds : public InFreshDirectory, public testing::WithParamInterface<BoundRow> {};

TEST_P(ReplyBounds, ReadAReplyAtTheBoundAndRefuseOneByteMore) {
    const BoundRow &row = GetParam();
    const Endpoint endpoint = endpoint_for(row.exchange);
    TlsPeer peer(endpoint.host, endpoint.port);
    // Made for each request, so that the peer holds one copy of a long body.
    peer.on_request([&row](const ReceivedRequest &) {
        return PeerReply::json(200, padded(good_body(row.exchange), row.size));
    });
    if (row.exchange == Exchange::part) {
        std::ofstream(kStaging, std::ios::binary) << kChunk;
    }
    StdoutCapture capture;
    EXPECT_EQ(run(row.exchange), row.result);
    EXPECT_THAT(capture.lines(), ElementsAreArray(row.lines));
}

INSTANTIATE_TEST_SUITE_P(Rows, ReplyBounds, testing::ValuesIn(bound_rows()),
                         [](const testing::TestParamInfo<BoundRow> &info) {
                             return info.param.name;
                         });

}  // namespace
