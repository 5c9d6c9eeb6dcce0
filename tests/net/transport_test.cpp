/*
 * Drives net::Transport through HTTPS exchanges with a TlsPeer on the loopback address and checks
 * both ends: the Outcome that perform returns, and the requests, connection numbers and protocol
 * offers the peer recorded. A test starts the peer first, since its port is known only then,
 * installs an on_request handler that shapes the reply or its fault, and then performs requests
 * built from get and url. The parametrised suites run one test body over a table whose rows vary
 * the certificate, fault, delay, size or method. Reuse is tested by keeping one Transport across
 * several perform calls, because kept connections live in it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

// Sets the address and leaves the rest of the request at its defaults. Tests that need another
// method, a limit or a form part start from this and overwrite single fields.
net::Request get(std::string address) {
    net::Request request;
    request.url = std::move(address);
    return request;
}

TEST(Transport, ReturnsStatusBodyAndContentTypeOfTheReply) {
    TlsPeer peer("127.0.0.1", 0);
    // A 404 is chosen because an error status is still a reply: the outcome must carry it with its
    // body and type, and not turn it into a failure.
    peer.on_request([](const ReceivedRequest &) { return PeerReply::json(404, R"({"a":1})"); });
    net::Transport transport(pki_file("ca.pem"));
    const net::Outcome outcome = transport.perform(get(url(peer, "/x?y=%20")));
    ASSERT_TRUE(outcome.reply.has_value()) << outcome.failure;
    EXPECT_EQ(outcome.reply->status, 404);
    EXPECT_EQ(outcome.reply->body, R"({"a":1})");
    EXPECT_EQ(outcome.reply->content_type, "application/json");
    ASSERT_EQ(peer.requests().size(), 1u);
    // The target arrives as it was written, with the query kept and %20 neither decoded nor
    // escaped a second time.
    EXPECT_EQ(peer.requests()[0].target, "/x?y=%20");
}

// One pairing of the certificate the peer shows with the CA file the transport is given. In the
// table, kind is none in just the row where replies is true.
struct CertificateCase {
    const char *name;
    TlsPeer::Certificate certificate;
    const char *trusted_ca;
    bool replies;
    net::FailureKind kind;
};

class TransportCertificates : public ::testing::TestWithParam<CertificateCase> {};

TEST_P(TransportCertificates, OnlyTheConfiguredCaAndTheRightNameAreAccepted) {
    TlsPeer peer("127.0.0.1", 0, GetParam().certificate);
    peer.on_request([](const ReceivedRequest &) { return PeerReply::json(200, "{}"); });
    // An empty trusted_ca is passed on as an empty path, without going through pki_file, which is
    // meant for names of files among the test certificates.
    net::Transport transport(GetParam().trusted_ca[0] ? pki_file(GetParam().trusted_ca) : "");
    const net::Outcome outcome = transport.perform(get(url(peer, "/")));
    EXPECT_EQ(outcome.reply.has_value(), GetParam().replies) << outcome.failure;
    EXPECT_EQ(outcome.kind, GetParam().kind);
    if (!GetParam().replies) {
        EXPECT_FALSE(outcome.failure.empty());
        // The peer must not have seen a request at all: a certificate that is turned down has to
        // end the exchange in the handshake, before the request line or any header leaves the
        // client.
        EXPECT_TRUE(peer.requests().empty());
    }
}

// The first row is the control. The others change either the certificate or the anchor, so a
// failure there points at one check: the issuer, the host name, or that the given file replaces
// other anchors.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransportCertificates,
    ::testing::Values(CertificateCase{"TrustedCa", TlsPeer::Certificate::trusted, "ca.pem", true,
                                      net::FailureKind::none},
                      CertificateCase{"UntrustedCa", TlsPeer::Certificate::untrusted_ca, "ca.pem",
                                      false, net::FailureKind::tls},
                      CertificateCase{"OtherHostName", TlsPeer::Certificate::other_name, "ca.pem",
                                      false, net::FailureKind::tls},
                      CertificateCase{"TheFileIsTheOnlyAnchor", TlsPeer::Certificate::trusted,
                                      "rogue-ca.pem", false, net::FailureKind::tls},
                      CertificateCase{"SystemStoreDoesNotKnowTheTestCa",
                                      TlsPeer::Certificate::trusted, "", false,
                                      net::FailureKind::tls}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Transport, ReusesOneConnectionAndCarriesNoCookies) {
    TlsPeer peer("127.0.0.1", 0);
    peer.on_request([](const ReceivedRequest &) {
        PeerReply reply = PeerReply::json(200, "{}");
        // Path=/ makes the cookie apply to the later requests too, so that its absence there shows
        // that cookies are not kept, and not merely that the path failed to match.
        reply.headers.emplace_back("Set-Cookie", "session=secret; Path=/");
        return reply;
    });
    net::Transport transport(pki_file("ca.pem"));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(transport.perform(get(url(peer, "/"))).reply.has_value());
    }
    // Three exchanges over one connection show that it is kept. The cookie check below then covers
    // the second and third request, which followed a reply that set one.
    EXPECT_EQ(peer.connections(), 1);
    for (const ReceivedRequest &request : peer.requests()) {
        EXPECT_FALSE(request.header("Cookie").has_value());
    }
}

TEST(Transport, PostsTheBodyAsItIsWithOnlyTheHeadersAsked) {
    TlsPeer peer("127.0.0.1", 0);
    peer.on_request([](const ReceivedRequest &) { return PeerReply::json(200, "{}"); });
    net::Transport transport(pki_file("ca.pem"));
    // The length is given because the body holds a NUL: five bytes before it, the NUL, 'd', and CR
    // LF make 9. Built from the literal alone, the string would end after "a=b&c" and the test
    // would no longer cover binary bodies.
    const std::string body("a=b&c\0d\r\n", 9);
    net::Request request = get(url(peer, "/post"));
    request.method = net::Method::Post;
    request.body = body;
    // For libcurl a header name with nothing after the colon means that the header is left out.
    // Without that entry a POST would carry libcurl's own form content type, which the check on
    // requests[0] would catch.
    request.headers = {"Content-Type:", "Authorization: Bearer t0k"};
    ASSERT_TRUE(transport.perform(request).reply.has_value());

    // The same request again with an empty body. A POST without a body must still declare a length
    // of 0, or the peer could not tell where the request ends.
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
    // Eight bytes, counted explicitly because the first is a NUL. The rest looks like a delimiter
    // line of a multipart body, so the part must go out verbatim and be ended by the real
    // boundary.
    const std::string data("\0\r\n--x\r\n", 8);
    net::Request request = get(url(peer, "/put"));
    request.method = net::Method::Put;
    // The file name holds a space and a two-byte UTF-8 character. The expected body below has the
    // same bytes, so the name must be neither percent-encoded nor otherwise escaped.
    request.form_file = net::FormFilePart{"c_1 r\xC3\xA9.bin", "application/octet-stream", data};
    ASSERT_TRUE(transport.perform(request).reply.has_value());

    const ReceivedRequest sent = peer.requests().at(0);
    EXPECT_EQ(sent.method, "PUT");
    // With Expect: 100-continue the client would hold the body back until the peer answers or a
    // wait runs out, which costs time on an upload.
    EXPECT_FALSE(sent.header("Expect").has_value());
    const std::string type = sent.header("Content-Type").value_or("");
    const std::string prefix = "multipart/form-data; boundary=";
    // rfind with position 0 can match at the start only, which makes this a prefix test. It is an
    // ASSERT because the substr below relies on the prefix being there.
    ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
    const std::string boundary = type.substr(prefix.size());
    // The sender picks the boundary at run time, so the expected body is built around the one it
    // declared. Comparing whole bodies also pins the empty part name, the order of the part's
    // headers and the closing delimiter.
    const std::string expected = "--" + boundary + "\r\n" +
                                 "Content-Disposition: form-data; name=\"\"; "
                                 "filename=\"c_1 r\xC3\xA9.bin\"\r\n"
                                 "Content-Type: application/octet-stream\r\n\r\n" +
                                 data + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(sent.body, expected);
}

// The multipart body of one form part named "c_1f" holding `data`, under the boundary `sent`
// declares.
std::string form_body_of(const ReceivedRequest &sent, const std::string &data) {
    // Reads the boundary out of the request itself, as it differs between requests; the 9 skips
    // the length of "boundary=". The caller supplies the data it meant to send, so comparing the
    // result with the received body covers both framing and content.
    const std::string type = sent.header("Content-Type").value_or("");
    const std::string boundary = type.substr(type.find("boundary=") + 9);
    return "--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"\"; filename=\"c_1f\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" +
           data + "\r\n--" + boundary + "--\r\n";
}

// A pace that lets a little through at a time changes how the bytes go out, never which.
TEST(Transport, PacesAFormPartWithoutChangingIt) {
    TlsPeer peer("127.0.0.1", 0);
    peer.on_request([](const ReceivedRequest &) { return PeerReply::json(200, "{}"); });
    net::Transport transport(pki_file("ca.pem"));
    std::string data(300000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The values repeat every 251 bytes, which does not divide the 1000 bytes granted at a
        // time. Neighbouring pieces therefore start at different points of the pattern, and a
        // piece lost, doubled or swapped shows in the comparison.
        data[i] = static_cast<char>(i * 7 % 251);
    }
    net::Request request = get(url(peer, "/put"));
    request.method = net::Method::Put;
    request.form_file = net::FormFilePart{"c_1f", "application/octet-stream", data};
    std::size_t asked = 0;
    std::size_t granted = 0;
    // The hook is asked how much of the wanted bytes may go now and answers with at most 1000. It
    // counts what it grants, which is compared with the size of the data afterwards.
    request.pace_form_file = [&](std::size_t wanted) {
        ++asked;
        const std::size_t some = std::min<std::size_t>(wanted, 1000);
        granted += some;
        return some;
    };
    ASSERT_TRUE(transport.perform(request).reply.has_value());

    // Exactly the 300000 data bytes were granted: the delimiters and part headers are not charged
    // to the pace, and no byte is charged twice. At 1000 bytes a grant that takes at least 300
    // calls.
    EXPECT_EQ(granted, data.size());
    EXPECT_GE(asked, data.size() / 1000);
    EXPECT_EQ(peer.requests().at(0).body, form_body_of(peer.requests().at(0), data));
}

// The hook runs once, after the last byte of the body went out and before the reply is in: the
// body's buffer, overwritten there, has already gone whole. Without a reply it still ran once the
// body had gone; with no connection at all it never runs.
TEST(Transport, TellsOnceWhenTheBodyHasGoneWhileTheReplyIsAwaited) {
    TlsPeer peer("127.0.0.1", 0);
    // The peer has read the request whole when it is handed over; it answers 200 ms later.
    std::atomic<bool> answering{false};
    // The handler runs while perform is still waiting on the test's own thread, hence the atomic
    // flag. The 200 ms leave a clear gap between the end of the body and the reply, in which
    // body_sent has to run.
    peer.on_request([&](const ReceivedRequest &) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        answering = true;
        return PeerReply::json(200, "{}");
    });
    net::Transport transport(pki_file("ca.pem"));
    // The 17 bytes over 3 MiB leave a short last piece for power-of-two buffer sizes, where an end
    // reported too early would be most likely to show.
    std::string data(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 13 % 253);
    }
    // The hook overwrites data in place, so what the peer should have received is compared against
    // this copy.
    const std::string original = data;
    net::Request request = get(url(peer, "/put"));
    request.method = net::Method::Put;
    request.form_file = net::FormFilePart{"c_1f", "application/octet-stream", data};
    int told = 0;
    bool answered_when_told = true;
    // Records whether the peer had begun to answer, then spoils the buffer. fill keeps the
    // string's size and storage, so the request still refers to valid memory; bytes not yet sent
    // would reach the peer as 'x' and fail the comparison.
    request.body_sent = [&] {
        ++told;
        answered_when_told = answering;
        std::fill(data.begin(), data.end(), 'x');
    };
    const net::Outcome outcome = transport.perform(request);
    ASSERT_TRUE(outcome.reply.has_value()) << outcome.failure;

    EXPECT_EQ(told, 1);
    EXPECT_FALSE(answered_when_told);
    EXPECT_EQ(peer.requests().at(0).body, form_body_of(peer.requests().at(0), original));

    // Second round on the same transport: the peer takes the request whole and closes without
    // replying. The exchange fails, but the hook must still have run once, since the body did go
    // out.
    told = 0;
    peer.on_request([](const ReceivedRequest &) {
        PeerReply reply;
        reply.fault = PeerReply::Fault::hang_up;
        return reply;
    });
    // Puts back the bytes the hook overwrote in the first round; request still names this buffer
    // as its form part.
    data = original;
    EXPECT_FALSE(transport.perform(request).reply.has_value());
    EXPECT_EQ(told, 1);

    told = 0;
    std::uint16_t closed_port;
    {
        // The peer lives only for this block. Once it is destroyed nothing listens on the port it
        // had, so the connection is refused and no byte of the body can go out.
        TlsPeer gone("127.0.0.1", 0);
        closed_port = gone.port();
    }
    request.url = "https://127.0.0.1:" + std::to_string(closed_port) + "/put";
    EXPECT_FALSE(transport.perform(request).reply.has_value());
    EXPECT_EQ(told, 0);
}

using std::chrono::milliseconds;

// What the peer does to its reply, and how the exchange must end. A row with an empty limit uses a
// value-initialised TimeLimit, which the PauseWithoutLimit row treats as no limit.
struct FaultCase {
    const char *name;
    PeerReply::Fault fault;
    std::chrono::milliseconds stall;
    net::TimeLimit limit;
    bool replies;
    net::FailureKind kind;
};

class TransportFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(TransportFaults, EndsWithoutReplyOrWithTheReply) {
    TlsPeer peer("127.0.0.1", 0);
    peer.on_request([](const ReceivedRequest &) {
        // The 4096 bytes give the reply a body that can be broken off or paused partway, which the
        // close_mid_body and stall faults need.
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
    // The failure text and the reply exclude each other: the text is empty exactly when there is a
    // reply.
    EXPECT_EQ(outcome.failure.empty(), GetParam().replies);
    EXPECT_EQ(outcome.kind, GetParam().kind);
}

// ClosedMidReply and HungUp differ in whether a reply had begun, and the kinds cut_off and closed
// keep them apart. The stalls lie far from their limits, 3000 ms against 500 and 300 ms against
// 5000, so a slow machine does not flip a result. The 1200 ms pause passes because no limit is
// set.
INSTANTIATE_TEST_SUITE_P(Cases, TransportFaults,
                         ::testing::Values(FaultCase{"ClosedMidReply",
                                                     PeerReply::Fault::close_mid_body,
                                                     milliseconds(0),
                                                     {},
                                                     false,
                                                     net::FailureKind::cut_off},
                                           FaultCase{"StallPastTheIdleLimit",
                                                     PeerReply::Fault::stall,
                                                     milliseconds(3000),
                                                     {milliseconds(500), milliseconds(500)},
                                                     false,
                                                     net::FailureKind::timeout},
                                           FaultCase{"PauseWithinTheIdleLimit",
                                                     PeerReply::Fault::stall,
                                                     milliseconds(300),
                                                     {milliseconds(5000), milliseconds(5000)},
                                                     true,
                                                     net::FailureKind::none},
                                           FaultCase{"PauseWithoutLimit",
                                                     PeerReply::Fault::stall,
                                                     milliseconds(1200),
                                                     {},
                                                     true,
                                                     net::FailureKind::none},
                                           FaultCase{"HungUp",
                                                     PeerReply::Fault::hang_up,
                                                     milliseconds(0),
                                                     {},
                                                     false,
                                                     net::FailureKind::closed}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Transport, RefusesHeadersThatWouldAddLinesOfTheirOwn) {
    TlsPeer peer("127.0.0.1", 0);
    net::Transport transport(pki_file("ca.pem"));
    // Three forms of line break: CR LF and a bare LF, each followed by another header, and a lone
    // CR at the end. The request must be refused as a whole, with kind setup, and not sent with
    // the value trimmed.
    for (const char *value : {"t\r\nX-Injected: 1", "t\nX-Injected: 1", "t\r"}) {
        net::Request request = get(url(peer, "/"));
        request.headers = {std::string("Authorization: Bearer ") + value};
        const net::Outcome outcome = transport.perform(request);
        EXPECT_FALSE(outcome.reply.has_value()) << value;
        EXPECT_FALSE(outcome.failure.empty());
        EXPECT_EQ(outcome.kind, net::FailureKind::setup);
    }
    // Refusal has to come before anything is sent, so the peer, which was listening all along, has
    // recorded nothing.
    EXPECT_TRUE(peer.requests().empty());
}

TEST(Transport, RefusedConnectionIsNoReply) {
    std::uint16_t closed_port;
    {
        TlsPeer peer("127.0.0.1", 0);
        // The port is kept past the peer's life: after the block nothing accepts on it, which
        // gives a refused connection without relying on a fixed port being free.
        closed_port = peer.port();
    }
    net::Transport transport(pki_file("ca.pem"));
    const net::Outcome outcome =
        transport.perform(get("https://127.0.0.1:" + std::to_string(closed_port) + "/"));
    EXPECT_FALSE(outcome.reply.has_value());
    EXPECT_FALSE(outcome.failure.empty());
    EXPECT_EQ(outcome.kind, net::FailureKind::connect);
}

TEST(Transport, RefusesPlainHttp) {
    net::Transport transport(pki_file("ca.pem"));
    // The kind below is address, not connect: the request is turned down for its scheme, so it
    // does not matter whether anything listens on port 9.
    const net::Outcome outcome = transport.perform(get("http://127.0.0.1:9/"));
    EXPECT_FALSE(outcome.reply.has_value());
    EXPECT_EQ(outcome.kind, net::FailureKind::address);
}

// An HTTP/2 peer could ask the client to go back to HTTP/1.1, which has libcurl send the request
// a second time; HTTP/1.1 alone is offered, on every connection.
TEST(Transport, OffersHttp11Alone) {
    TlsPeer peer("127.0.0.1", 0);
    peer.on_request([](const ReceivedRequest &) {
        PeerReply reply = PeerReply::json(200, "{}");
        // Closing after each reply forces a new connection, and so a new handshake with its own
        // protocol offer, for the second request. On a kept connection just one offer would be
        // recorded.
        reply.fault = PeerReply::Fault::close_after;
        return reply;
    });
    net::Transport transport(pki_file("ca.pem"));
    for (const net::Method method : {net::Method::Get, net::Method::Post}) {
        net::Request request = get(url(peer, "/"));
        request.method = method;
        ASSERT_TRUE(transport.perform(request).reply.has_value());
    }
    const std::vector<std::string> http11{"http/1.1"};
    // One inner list per handshake, each with http/1.1 as its single entry. An added protocol or a
    // missing second connection would both break the equality.
    EXPECT_EQ(peer.offered_protocols(), (std::vector<std::vector<std::string>>{http11, http11}));
}

// ---- Each request at most once ----

struct ResendCase {
    const char *name;
    net::Method method;
    bool form;
};

// The plain TEST further down uses the same suite name. That works because the parametrised tests
// are registered under the prefix given at their instantiation, as Methods/TransportSendsOnce, so
// the two kinds do not share one suite.
class TransportSendsOnce : public ::testing::TestWithParam<ResendCase> {};

// libcurl would send the second request again on a new connection: the peer would act twice.
TEST_P(TransportSendsOnce, AKeptConnectionClosedWithoutReplyIsNoReply) {
    TlsPeer peer("127.0.0.1", 0);
    peer.on_request([](const ReceivedRequest &request) {
        PeerReply reply = PeerReply::json(200, "{}");
        if (request.target == "/second") {
            reply.fault = PeerReply::Fault::hang_up;
        }
        return reply;
    });
    net::Transport transport(pki_file("ca.pem"));
    const std::string data = "part bytes";
    net::Request request = get(url(peer, "/first"));
    request.method = GetParam().method;
    if (GetParam().form) {
        request.form_file = net::FormFilePart{"c_1f", "application/octet-stream", data};
    }
    // This exchange must succeed first, since it leaves the kept connection on which the second
    // request goes out. libcurl's own resending applies to reused connections, so a failure on a
    // fresh one would not test it.
    ASSERT_TRUE(transport.perform(request).reply.has_value());

    request.url = url(peer, "/second");
    const net::Outcome outcome = transport.perform(request);
    EXPECT_FALSE(outcome.reply.has_value());
    EXPECT_EQ(outcome.failure, "the connection closed before any reply");
    const std::vector<ReceivedRequest> requests = peer.requests();
    // Exactly two requests, both on one connection: the second did reach the peer on the kept
    // connection, and no copy of it followed on another.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/second");
    EXPECT_EQ(requests[0].connection, requests[1].connection);

    // The handle stays usable: the next exchange opens a new connection.
    request.url = url(peer, "/third");
    EXPECT_TRUE(transport.perform(request).reply.has_value());
    // Three in all, so the third exchange did not bring the unanswered second request back either.
    EXPECT_EQ(peer.requests().size(), 3u);
}

// The three rows differ in how the body is supplied: none, an empty POST body, and a form part,
// which the client would have to rewind to send again.
INSTANTIATE_TEST_SUITE_P(Methods, TransportSendsOnce,
                         ::testing::Values(ResendCase{"Get", net::Method::Get, false},
                                           ResendCase{"Post", net::Method::Post, false},
                                           ResendCase{"PutFormPart", net::Method::Put, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A peer may close a kept connection while it is idle (its keep-alive limit). The next exchange
// must not be sent on it, fail, and count as without reply: it goes out once, on a new connection.
TEST(TransportSendsOnce, AConnectionThePeerClosedWhileIdleIsNotUsedAgain) {
    TlsPeer peer("127.0.0.1", 0);
    peer.on_request([](const ReceivedRequest &request) {
        PeerReply reply = PeerReply::json(200, "{}");
        if (request.target == "/first") {
            // The reply to /first is complete, and the connection closes after it. The transport
            // therefore holds a connection that looks reusable until it notices the close.
            reply.fault = PeerReply::Fault::close_after;
        }
        return reply;
    });
    net::Transport transport(pki_file("ca.pem"));
    net::Request request = get(url(peer, "/first"));
    request.method = net::Method::Post;
    ASSERT_TRUE(transport.perform(request).reply.has_value());
    // Let the peer's close_notify and end of stream arrive before the next exchange.
    std::this_thread::sleep_for(milliseconds(200));

    request.url = url(peer, "/second");
    const net::Outcome outcome = transport.perform(request);
    ASSERT_TRUE(outcome.reply.has_value()) << outcome.failure;
    const std::vector<ReceivedRequest> requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/second");
    // Connections are numbered from 1, so 2 means that the request went out on a fresh one.
    // Together with the count of two requests this shows that nothing was tried on the closed one
    // first.
    EXPECT_EQ(requests[1].connection, 2);

    // The new connection is kept again.
    request.url = url(peer, "/third");
    ASSERT_TRUE(transport.perform(request).reply.has_value());
    // Still connection 2: whatever detects a closed connection must not discard a live one, or
    // each exchange would pay for a new handshake.
    EXPECT_EQ(peer.requests().at(2).connection, 2);
}

// ---- Time limits per wait ----

const net::TimeLimit kSecond{milliseconds(1000), milliseconds(1000)};

// Delays put into the handshake and before the answer, both run against kSecond. failure_prefix is
// compared only in rows without a reply.
struct LimitCase {
    const char *name;
    milliseconds handshake_delay;
    milliseconds answer_delay;
    bool replies;
    const char *failure_prefix;  // when there is no reply
};

class TransportTimeLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(TransportTimeLimits, BoundTheSetUpAndEachWaitApart) {
    const LimitCase &c = GetParam();
    TlsPeer peer("127.0.0.1", 0);
    // Has to be set before perform, because the first exchange opens the connection whose
    // handshake is to be delayed.
    peer.delay_handshake(c.handshake_delay);
    peer.on_request([&c](const ReceivedRequest &) {
        PeerReply reply = PeerReply::json(200, "{}");
        reply.fault = PeerReply::Fault::stall;
        reply.stall_for = c.answer_delay;
        return reply;
    });
    net::Transport transport(pki_file("ca.pem"));
    net::Request request = get(url(peer, "/"));
    request.method = net::Method::Post;
    request.limit = kSecond;
    const net::Outcome outcome = transport.perform(request);
    ASSERT_EQ(outcome.reply.has_value(), c.replies) << outcome.failure;
    if (!c.replies) {
        // Only the start of the text is compared. It is what tells the two timeouts apart, as both
        // have the kind timeout: set-up ends with libcurl's own message, a silent wait afterwards
        // with the one that names the idle limit.
        EXPECT_EQ(outcome.failure.rfind(c.failure_prefix, 0), 0u) << outcome.failure;
        EXPECT_EQ(outcome.kind, net::FailureKind::timeout);
    }
}

// In the first row the delays add up to 1300 ms under limits of 1000 ms, so it passes only if the
// clock for the answer does not include the set-up.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransportTimeLimits,
    ::testing::Values(
        // Together longer than one limit; each within it.
        LimitCase{"SetUpAndAnswerEachJustUnder", milliseconds(650), milliseconds(650), true, ""},
        LimitCase{"SetUpOver", milliseconds(2500), milliseconds(0), false, "Timeout was reached"},
        LimitCase{"AnswerOver", milliseconds(0), milliseconds(2500), false,
                  "no data moved for 1000 ms"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Transport, ASlowButSteadyUploadOutlastsTheLimitManyTimes) {
    TlsPeer peer("127.0.0.1", 0);
    // The peer reads 16384 bytes and pauses 25 ms. The 2 MiB sent below take 128 such rounds,
    // about 3200 ms, while no single pause comes near the idle limit of 500 ms.
    peer.pace_reading(16384, milliseconds(25));
    peer.on_request([](const ReceivedRequest &) { return PeerReply::json(200, "{}"); });
    net::Transport transport(pki_file("ca.pem"));
    const std::string data(std::size_t{2} << 20, 'p');
    net::Request request = get(url(peer, "/put"));
    request.method = net::Method::Put;
    request.form_file = net::FormFilePart{"c_1f", "application/octet-stream", data};
    request.limit = net::TimeLimit{milliseconds(500), milliseconds(500)};
    const auto start = std::chrono::steady_clock::now();
    const net::Outcome outcome = transport.perform(request);
    const auto lasted = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(outcome.reply.has_value()) << outcome.failure;
    // Only then does the case show what it is about.
    EXPECT_GT(lasted, 3 * request.limit.idle);
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_NE(peer.requests()[0].body.find(data), std::string::npos);
}

// ---- Bounded replies ----

struct BoundCase {
    // A body size set against the bound of 4096 bytes used by the test, with the fault deciding
    // whether the reply declares its length.
    const char *name;
    std::size_t body_size;
    PeerReply::Fault fault;
    bool replies;
};

class TransportReplyBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(TransportReplyBound, ABodyPastTheBoundIsNoReply) {
    const BoundCase &c = GetParam();
    TlsPeer peer("127.0.0.1", 0);
    peer.on_request([&c](const ReceivedRequest &) {
        PeerReply reply = PeerReply::json(200, std::string(c.body_size, 'b'));
        reply.fault = c.fault;
        return reply;
    });
    net::Transport transport(pki_file("ca.pem"));
    net::Request request = get(url(peer, "/"));
    // The bound is inclusive: 4096 bytes are returned whole, 4097 are refused.
    request.max_body = 4096;
    const net::Outcome outcome = transport.perform(request);
    ASSERT_EQ(outcome.reply.has_value(), c.replies) << outcome.failure;
    if (c.replies) {
        EXPECT_EQ(outcome.reply->body.size(), c.body_size);
    } else {
        EXPECT_EQ(outcome.failure, "the reply is too large (over 4096 bytes)");
        EXPECT_EQ(outcome.kind, net::FailureKind::too_large);
    }
}

// A declared length can be judged from the head of the reply, while an undeclared one has to be
// counted as it arrives; both ways must draw the line at the same byte. The last row offers 64
// MiB, 16384 times the bound, so that the count has to stop the transfer midway.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransportReplyBound,
    ::testing::Values(BoundCase{"AtTheBound", 4096, PeerReply::Fault::none, true},
                      BoundCase{"DeclaredPastTheBound", 4097, PeerReply::Fault::none, false},
                      BoundCase{"UndeclaredAtTheBound", 4096, PeerReply::Fault::no_length, true},
                      BoundCase{"UndeclaredPastTheBound", std::size_t{64} << 20,
                                PeerReply::Fault::no_length, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Transport, TheDefaultBoundIsOneMebibyte) {
    TlsPeer peer("127.0.0.1", 0);
    peer.on_request([](const ReceivedRequest &) {
        // One byte over the limit, with max_body left untouched in the request, so that the
        // default is what refuses it. The message then gives the bound in MiB instead of bytes.
        return PeerReply::json(200, std::string(net::kReplyLimit + 1, 'b'));
    });
    net::Transport transport(pki_file("ca.pem"));
    const net::Outcome outcome = transport.perform(get(url(peer, "/")));
    EXPECT_FALSE(outcome.reply.has_value());
    EXPECT_EQ(outcome.failure, "the reply is too large (over 1 MiB)");
}

// ---- Replies whose body is not read ----

struct UnreadCase {
    // A reply whose body the client does not want, and whether its connection may serve the next
    // request.
    const char *name;
    int status;
    std::size_t body_size;
    PeerReply::Fault fault;
    bool connection_kept;
};

class TransportUnreadBody : public ::testing::TestWithParam<UnreadCase> {};

// The status alone decides: whatever follows it is neither bounded nor waited for. A connection
// with an unread body under way is dropped; one whose reply ended with its head stays.
TEST_P(TransportUnreadBody, TheExchangeEndsOnceTheStatusIsIn) {
    const UnreadCase &c = GetParam();
    TlsPeer peer("127.0.0.1", 0);
    peer.on_request([&c](const ReceivedRequest &request) {
        // The follow-up request gets an ordinary reply, so that its success depends on the state
        // of the client alone and not on the fault under test.
        if (request.target == "/next") {
            return PeerReply::json(200, "{}");
        }
        PeerReply reply = PeerReply::json(c.status, std::string(c.body_size, 'b'));
        reply.fault = c.fault;
        reply.stall_for = milliseconds(10);  // between the rounds of an endless body
        return reply;
    });
    net::Transport transport(pki_file("ca.pem"));
    net::Request request = get(url(peer, "/done"));
    request.method = net::Method::Post;
    request.read_body = false;
    // Smaller than the non-empty bodies in the table. If the bound were applied to an unread body,
    // those rows would end as too_large and not with the status.
    request.max_body = 16;
    const net::Outcome outcome = transport.perform(request);
    ASSERT_TRUE(outcome.reply.has_value()) << outcome.failure;
    EXPECT_EQ(outcome.kind, net::FailureKind::none);
    EXPECT_EQ(outcome.reply->status, c.status);
    EXPECT_EQ(outcome.reply->body, "");
    // The content type comes from the head of the reply, so it is there even though the body is
    // given as empty.
    EXPECT_EQ(outcome.reply->content_type, "application/json");

    ASSERT_TRUE(transport.perform(get(url(peer, "/next"))).reply.has_value());
    ASSERT_EQ(peer.requests().size(), 2u);
    // The number of the second request's connection shows what became of the first: 1 if it was
    // kept, 2 if it was dropped. Keeping one with body bytes still under way would let them be
    // taken for the start of the next reply.
    EXPECT_EQ(peer.requests()[1].connection, c.connection_kept ? 1 : 2);
}

// Only the two rows without body bytes keep the connection. The 500 row shows that 300 bytes are
// enough to lose it and that an error status is reported like any other; the endless row would
// hang if the end of the body were awaited.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransportUnreadBody,
    ::testing::Values(UnreadCase{"EmptyBody", 200, 0, PeerReply::Fault::none, true},
                      UnreadCase{"NoContent", 204, 0, PeerReply::Fault::none, true},
                      UnreadCase{"FourMebibytes", 200, std::size_t{4} << 20, PeerReply::Fault::none,
                                 false},
                      UnreadCase{"Endless", 200, 4096, PeerReply::Fault::endless_body, false},
                      UnreadCase{"Status500WithAPage", 500, 300, PeerReply::Fault::none, false},
                      UnreadCase{"UndeclaredLength", 200, 300, PeerReply::Fault::no_length, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
