#include <gtest/gtest.h>

#include <string>

#include "net/transport.h"
#include "support/tls_peer.h"

namespace {

using testing_support::PeerReply;
using testing_support::pki_file;
using testing_support::ReceivedRequest;
using testing_support::TlsPeer;

std::string url(const TlsPeer &peer, const std::string &path) {
    return "https://localhost:" + std::to_string(peer.port()) + path;
}

net::Request get(std::string address) {
    net::Request request;
    request.url = std::move(address);
    return request;
}

TEST(Transport, ReturnsStatusBodyAndContentTypeOfTheReply) {
    TlsPeer peer("127.0.0.1", 0);
    peer.on_request([](const ReceivedRequest &) { return PeerReply::json(404, R"({"a":1})"); });
    net::Transport transport(pki_file("ca.pem"));
    const net::Outcome outcome = transport.perform(get(url(peer, "/x?y=%20")));
    ASSERT_TRUE(outcome.reply.has_value()) << outcome.failure;
    EXPECT_EQ(outcome.reply->status, 404);
    EXPECT_EQ(outcome.reply->body, R"({"a":1})");
    EXPECT_EQ(outcome.reply->content_type, "application/json");
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].target, "/x?y=%20");
}

struct CertificateCase {
    const char *name;
    TlsPeer::Certificate certificate;
    const char *trusted_ca;
    bool replies;
};

class TransportCertificates : public ::testing::TestWithParam<CertificateCase> {};

TEST_P(TransportCertificates, OnlyTheConfiguredCaAndTheRightNameAreAccepted) {
    TlsPeer peer("127.0.0.1", 0, GetParam().certificate);
    peer.on_request([](const ReceivedRequest &) { return PeerReply::json(200, "{}"); });
    net::Transport transport(GetParam().trusted_ca[0] ? pki_file(GetParam().trusted_ca) : "");
    const net::Outcome outcome = transport.perform(get(url(peer, "/")));
    EXPECT_EQ(outcome.reply.has_value(), GetParam().replies) << outcome.failure;
    if (!GetParam().replies) {
        EXPECT_FALSE(outcome.failure.empty());
        EXPECT_TRUE(peer.requests().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransportCertificates,
    ::testing::Values(
        CertificateCase{"TrustedCa", TlsPeer::Certificate::trusted, "ca.pem", true},
        CertificateCase{"UntrustedCa", TlsPeer::Certificate::untrusted_ca, "ca.pem", false},
        CertificateCase{"OtherHostName", TlsPeer::Certificate::other_name, "ca.pem", false},
        CertificateCase{"TheFileIsTheOnlyAnchor", TlsPeer::Certificate::trusted, "rogue-ca.pem",
                        false},
        CertificateCase{"SystemStoreDoesNotKnowTheTestCa", TlsPeer::Certificate::trusted, "",
                        false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Transport, ReusesOneConnectionAndCarriesNoCookies) {
    TlsPeer peer("127.0.0.1", 0);
    peer.on_request([](const ReceivedRequest &) {
        PeerReply reply = PeerReply::json(200, "{}");
        reply.headers.emplace_back("Set-Cookie", "session=secret; Path=/");
        return reply;
    });
    net::Transport transport(pki_file("ca.pem"));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(transport.perform(get(url(peer, "/"))).reply.has_value());
    }
    EXPECT_EQ(peer.connections(), 1);
    for (const ReceivedRequest &request : peer.requests()) {
        EXPECT_FALSE(request.header("Cookie").has_value());
    }
}

TEST(Transport, PostsTheBodyAsItIsWithOnlyTheHeadersAsked) {
    TlsPeer peer("127.0.0.1", 0);
    peer.on_request([](const ReceivedRequest &) { return PeerReply::json(200, "{}"); });
    net::Transport transport(pki_file("ca.pem"));
    const std::string body("a=b&c\0d\r\n", 9);
    net::Request request = get(url(peer, "/post"));
    request.method = net::Method::Post;
    request.body = body;
    request.headers = {"Content-Type:", "Authorization: Bearer t0k"};
    ASSERT_TRUE(transport.perform(request).reply.has_value());

    request.body = {};
    ASSERT_TRUE(transport.perform(request).reply.has_value());

    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, body);
    EXPECT_FALSE(requests[0].header("Content-Type").has_value());
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer t0k");
    EXPECT_EQ(requests[1].header("Content-Length"), "0");
    EXPECT_EQ(requests[1].body, "");
}

TEST(Transport, SendsOneFormPartWithoutWaitingForContinue) {
    TlsPeer peer("127.0.0.1", 0);
    peer.on_request([](const ReceivedRequest &) { return PeerReply::json(200, "{}"); });
    net::Transport transport(pki_file("ca.pem"));
    const std::string data("\0\r\n--x\r\n", 8);
    net::Request request = get(url(peer, "/put"));
    request.method = net::Method::Put;
    request.form_file = net::FormFilePart{"c_1 r\xC3\xA9.bin", "application/octet-stream", data};
    ASSERT_TRUE(transport.perform(request).reply.has_value());

    const ReceivedRequest sent = peer.requests().at(0);
    EXPECT_EQ(sent.method, "PUT");
    EXPECT_FALSE(sent.header("Expect").has_value());
    const std::string type = sent.header("Content-Type").value_or("");
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
    const std::string boundary = type.substr(prefix.size());
    const std::string expected = "--" + boundary + "\r\n" +
                                 "Content-Disposition: form-data; name=\"\"; "
                                 "filename=\"c_1 r\xC3\xA9.bin\"\r\n"
                                 "Content-Type: application/octet-stream\r\n\r\n" +
                                 data + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(sent.body, expected);
}

struct FaultCase {
    const char *name;
    PeerReply::Fault fault;
    std::chrono::milliseconds stall;
    net::TimeLimit limit;
    bool replies;
};

class TransportFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(TransportFaults, EndsWithoutReplyOrWithTheReply) {
    TlsPeer peer("127.0.0.1", 0);
    peer.on_request([](const ReceivedRequest &) {
        PeerReply reply = PeerReply::json(200, std::string(4096, 'x'));
        reply.fault = GetParam().fault;
        reply.stall_for = GetParam().stall;
        return reply;
    });
    net::Transport transport(pki_file("ca.pem"));
    net::Request request = get(url(peer, "/"));
    request.limit = GetParam().limit;
    const net::Outcome outcome = transport.perform(request);
    EXPECT_EQ(outcome.reply.has_value(), GetParam().replies) << outcome.failure;
    EXPECT_EQ(outcome.failure.empty(), GetParam().replies);
}

using std::chrono::milliseconds;
INSTANTIATE_TEST_SUITE_P(
    Cases, TransportFaults,
    ::testing::Values(
        FaultCase{"ClosedMidReply", PeerReply::Fault::close_mid_body, milliseconds(0), {}, false},
        FaultCase{"StallPastTheIdleLimit",
                  PeerReply::Fault::stall,
                  milliseconds(3000),
                  {milliseconds(500), milliseconds(500)},
                  false},
        FaultCase{"PauseWithinTheIdleLimit",
                  PeerReply::Fault::stall,
                  milliseconds(300),
                  {milliseconds(5000), milliseconds(5000)},
                  true},
        FaultCase{"PauseWithoutLimit", PeerReply::Fault::stall, milliseconds(1200), {}, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Transport, RefusesHeadersThatWouldAddLinesOfTheirOwn) {
    TlsPeer peer("127.0.0.1", 0);
    net::Transport transport(pki_file("ca.pem"));
    for (const char *value : {"t\r\nX-Injected: 1", "t\nX-Injected: 1", "t\r"}) {
        net::Request request = get(url(peer, "/"));
        request.headers = {std::string("Authorization: Bearer ") + value};
        const net::Outcome outcome = transport.perform(request);
        EXPECT_FALSE(outcome.reply.has_value()) << value;
        EXPECT_FALSE(outcome.failure.empty());
    }
    EXPECT_TRUE(peer.requests().empty());
}

TEST(Transport, RefusedConnectionIsNoReply) {
    std::uint16_t closed_port;
    {
        TlsPeer peer("127.0.0.1", 0);
        closed_port = peer.port();
    }
    net::Transport transport(pki_file("ca.pem"));
    const net::Outcome outcome =
        transport.perform(get("https://127.0.0.1:" + std::to_string(closed_port) + "/"));
    EXPECT_FALSE(outcome.reply.has_value());
    EXPECT_FALSE(outcome.failure.empty());
}

TEST(Transport, RefusesPlainHttp) {
    net::Transport transport(pki_file("ca.pem"));
    const net::Outcome outcome = transport.perform(get("http://127.0.0.1:9/"));
    EXPECT_FALSE(outcome.reply.has_value());
}

}  // namespace
