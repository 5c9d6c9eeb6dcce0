// The login and node-list exchanges against an HTTPS peer at the account service's address: the
// bytes on the wire, the bcrypt text, certificates, and what the diagnostic lines leave out.
#include <crypt.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_client.h"
#include "core/client_state.h"
#include "core/settings.h"
#include "net/transport.h"
#include "support/endpoint.h"
#include "support/stdout_capture.h"
#include "support/tls_peer.h"

namespace {

using testing::Each;
using testing::HasSubstr;
using testing::Not;
using testing_support::endpoint_of;
using testing_support::PeerReply;
using testing_support::ReceivedRequest;
using testing_support::StdoutCapture;
using testing_support::TlsPeer;
using Kind = LoginOutcome::Kind;
using Lines = std::vector<std::string>;

// Drives post_login and fetch_node_list against a TLS peer that listens at the address in the
// build settings, so the real transport runs and the requests can be read back as they arrived.
// AccountService starts that peer with the accepting reply below and empties the token in the
// shared client_state(); a test can then set another handler or token before it makes its call.
// split_form and strict_form_decode take the login body apart, and crypt_with hashes again to
// check the bcrypt text. A StdoutCapture has to exist before the call whose lines are compared.
constexpr const char *kAccepted = R"({"result": true, "data": {"refresh_token": "tok"}})";

struct FormField {
    std::string name;
    // The value as it travelled, still encoded, so that a test can compare the exact bytes before
    // it decodes them.
    std::string raw;
};

// Splits a body at "&" and each pair at its first "=", decoding nothing. "email=a&password=b" has
// its "&" at 7 and size 18, so the pairs start at 0 and 8. An empty body gives one field with an
// empty name, and a trailing "&" adds such a field, so a stray separator shows up in the field
// count.
std::vector<FormField> split_form(const std::string &body) {
    std::vector<FormField> fields;
    std::size_t start = 0;
    while (start <= body.size()) {
        // For the last pair find() gives npos, which min() turns into the body's size; start then
        // becomes size + 1 and ends the loop.
        const std::size_t end = std::min(body.find('&', start), body.size());
        const std::string pair = body.substr(start, end - start);
        const std::size_t equals = pair.find('=');
        // Without "=" the substr(0, npos) takes the whole pair as the name. A later "=" stays in
        // the raw value, where strict_form_decode refuses it.
        fields.push_back(
            {pair.substr(0, equals), equals == std::string::npos ? "" : pair.substr(equals + 1)});
        start = end + 1;
    }
    return fields;
}

// Decodes a form value, accepting only the strict form: ASCII letters, digits, "-", ".", "_"
// and "~" as they are, "+" for a blank, every other byte as "%" and two upper-case hex digits.
std::optional<std::string> strict_form_decode(std::string_view raw) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        // Lower-case hex digits fall through to -1, so "%c3" is refused where "%C3" is taken.
        return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    std::string decoded;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '+') {
            decoded += ' ';
        } else if (c == '%') {
            // Two characters must follow the percent sign: "%4" has size 2, and 0 + 2 >= 2 refuses
            // it, while "%40" has size 3 and goes on.
            if (i + 2 >= raw.size()) {
                return std::nullopt;
            }
            const int high = hex(raw[i + 1]);
            const int low = hex(raw[i + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            // "%C3" gives 12 * 16 + 3 = 195, one byte of a UTF-8 sequence; the bytes are joined
            // without a check that they form valid UTF-8.
            decoded += static_cast<char>(high * 16 + low);
            // Skips the two digits; the loop's own ++i steps over the percent sign.
            i += 2;
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ||
                   c == '_' || c == '~') {
            decoded += c;
        } else {
            return std::nullopt;
        }
    }
    return decoded;
}

// bcrypt run by the test itself: the hash that a password gives with the salt of `setting`.
std::string crypt_with(const std::string &password, const std::string &setting) {
    // crypt_data is a large structure, so it lives on the heap, and make_unique fills it with
    // zeros as libxcrypt wants before the first use.
    auto data = std::make_unique<crypt_data>();
    // crypt_rn returns null on failure, which becomes an empty string here. The password goes in
    // as a C string and therefore ends at its first NUL.
    const char *hashed =
        crypt_rn(password.c_str(), setting.c_str(), data.get(), static_cast<int>(sizeof *data));
    return hashed == nullptr ? std::string() : std::string(hashed);
}

// Checks the layout and then the content. The 60 characters are 7 of prefix with version and cost
// 10, 22 of salt and 31 of hash; from index 7 on they must come from bcrypt's own base64 alphabet.
void expect_bcrypt_text_of(const std::string &password, const std::string &hash) {
    EXPECT_EQ(hash.size(), 60u) << hash;
    EXPECT_EQ(hash.substr(0, 7), "$2b$10$");
    EXPECT_EQ(hash.find_first_not_of("./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                     "0123456789",
                                     7),
              std::string::npos)
        << hash;
    // A bcrypt text serves as its own setting, because the version, cost and salt are read from
    // its first 29 characters. Hashing the password again must therefore give back the same text.
    EXPECT_EQ(crypt_with(password, hash), hash);
}

// A peer standing in for the account service, at the address the build settings name.
class AccountService {
  protected:
    AccountService() {
        // client_state() outlives a single test, so a token set by an earlier one would otherwise
        // still be there.
        client_state().gl_access_token.clear();
        peer.on_request([](const ReceivedRequest &) { return PeerReply::json(200, kAccepted); });
    }

    // Logs in and returns the bcrypt text that the login sent.
    std::string sent_hash(const std::string &password) {
        // The peer keeps the requests of the whole test, so the count before the login is needed
        // to see that this login added exactly one.
        const std::size_t before = peer.requests().size();
        EXPECT_EQ(post_login("someone@example.com", password).kind, Kind::accepted);
        const std::vector<ReceivedRequest> requests = peer.requests();
        if (requests.size() != before + 1) {
            // ASSERT_ macros need a function that returns void; here the failure is recorded and
            // an empty text returned.
            ADD_FAILURE() << "the login sent " << requests.size() - before << " requests";
            return {};
        }
        const std::vector<FormField> fields = split_form(requests.back().body);
        if (fields.size() != 2) {
            ADD_FAILURE() << "the login body has " << fields.size() << " fields";
            return {};
        }
        return strict_form_decode(fields[1].raw).value_or("");
    }

    const testing_support::Endpoint endpoint = endpoint_of(settings::account_base_url);
    // Must stay below endpoint: members are initialised in the order of their declaration, and the
    // peer takes its host and port from it.
    TlsPeer peer{endpoint.host, endpoint.port};
};

struct WireCase {
    std::string name;
    std::string mail;
    std::string password;
    std::string email_field;  // the mail as it must travel
};

// GoogleTest finds this overload through the namespace of WireCase; without it a failing case
// would be printed as raw bytes.
void PrintTo(const WireCase &c, std::ostream *out) {
    *out << c.name;
}

class LoginWire : public AccountService, public testing::TestWithParam<WireCase> {};

TEST_P(LoginWire, SendsTheMailAndTheBcryptTextOfThePasswordAsAForm) {
    const WireCase &c = GetParam();
    // With a token in place, the check for no Authorization header below shows that a login leaves
    // the token out, not just that there was none to send.
    client_state().gl_access_token = "token-of-an-earlier-login";
    StdoutCapture capture;
    const LoginOutcome outcome = post_login(c.mail, c.password);
    EXPECT_EQ(outcome.kind, Kind::accepted);
    EXPECT_EQ(outcome.token, "tok");
    EXPECT_EQ(capture.lines(), Lines{});

    const std::vector<ReceivedRequest> requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    const ReceivedRequest &request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/accounts/login");
    // The count is checked apart from the value, so that a header sent twice is noticed.
    EXPECT_EQ(request.header_count("Content-Type"), 1u);
    EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.header_count("Authorization"), 0u);

    const std::vector<FormField> fields = split_form(request.body);
    ASSERT_EQ(fields.size(), 2u) << request.body;
    EXPECT_EQ(fields[0].name, "email");
    EXPECT_EQ(fields[0].raw, c.email_field);
    // Decoding must lead back to the mail. A value outside the strict form decodes to nullopt,
    // which equals no string.
    EXPECT_EQ(strict_form_decode(fields[0].raw), c.mail);
    EXPECT_EQ(fields[1].name, "password");
    const std::optional<std::string> hash = strict_form_decode(fields[1].raw);
    ASSERT_TRUE(hash) << fields[1].raw;
    expect_bcrypt_text_of(c.password, *hash);
}

// The names become part of the test names, so they must be unique and alphanumeric. "Blanks" keeps
// the outer blanks as "+". In "NonAscii" the letter U+00EB travels as its UTF-8 bytes C3 AB.
// "FormSyntax" has separators in the mail, which must be escaped or the body would split into more
// than two fields; its password looks like a bcrypt setting but is hashed like every other text.
INSTANTIATE_TEST_SUITE_P(
    Table, LoginWire,
    testing::Values(WireCase{"Empty", "", "", ""},
                    WireCase{"Blanks", " a b ", " pass word ", "+a+b+"},
                    WireCase{"AtSign", "user@example.com", "p@ss", "user%40example.com"},
                    WireCase{"NonAscii", "zo\u00eb@\u4f8b\u3048.jp", "p\u00e4ssw\u00f6rd\u2713",
                             "zo%C3%AB%40%E4%BE%8B%E3%81%88.jp"},
                    WireCase{"Unreserved", "a~b.c-d_e", "~", "a~b.c-d_e"},
                    WireCase{"FormSyntax", "a+b&c=d%e/f", "$2b$10$x&y=z", "a%2Bb%26c%3Dd%25e%2Ff"}),
    [](const testing::TestParamInfo<WireCase> &info) { return info.param.name; });

class LoginExchange : public AccountService, public testing::Test {};

TEST_F(LoginExchange, EachLoginMakesItsOwnSaltOnItsOwnConnection) {
    const std::string first = sent_hash("same password");
    const std::string second = sent_hash("same password");
    expect_bcrypt_text_of("same password", first);
    expect_bcrypt_text_of("same password", second);
    // Characters 7 to 28 are the salt, so this shows that the salts themselves differ.
    EXPECT_NE(first.substr(7, 22), second.substr(7, 22));
    const std::vector<ReceivedRequest> requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].connection, requests[1].connection);
}

TEST_F(LoginExchange, OnlyTheFirst72BytesOfThePasswordTakePart) {
    std::string long_password;  // 80 bytes of two-byte letters
    for (int i = 0; i < 40; ++i) {
        long_password += "\u00e4";
    }
    // 72 bytes are 36 whole two-byte letters; the last 8 of the 80 bytes fall away.
    const std::string first_72 = long_password.substr(0, 72);
    const std::string hash_of_long = sent_hash(long_password);
    const std::string hash_of_first_72 = sent_hash(first_72);
    EXPECT_EQ(crypt_with(first_72, hash_of_long), hash_of_long);
    EXPECT_EQ(crypt_with(long_password, hash_of_first_72), hash_of_first_72);
    // One byte less must give another hash, which shows that the 72nd byte still counts.
    EXPECT_NE(crypt_with(first_72.substr(0, 71), hash_of_long), hash_of_long);

    // Beyond libxcrypt's own limit of 512 bytes, and with a NUL past the 72nd byte: still the
    // hash of the first 72 bytes.
    const std::string huge = first_72 + std::string(1, '\0') + std::string(600, 'x');
    const std::string hash_of_huge = sent_hash(huge);
    EXPECT_EQ(crypt_with(first_72, hash_of_huge), hash_of_huge);
}

// The hash function reads a C string, so "pass\0word" would be hashed as "pass" alone. The login
// must fail before anything is sent. The length 9 is given because a std::string made from the
// bare literal would also stop at the NUL.
TEST_F(LoginExchange, APasswordWithANulInItsHashedPartIsNotSent) {
    StdoutCapture capture;
    const LoginOutcome outcome = post_login("someone@example.com", std::string("pass\0word", 9));
    EXPECT_EQ(outcome.kind, Kind::failed);
    EXPECT_EQ(capture.lines(),
              Lines{"cannot compute the bcrypt hash: the password holds a NUL character"});
    EXPECT_TRUE(peer.requests().empty());
}

struct OutcomeCase {
    std::string name;
    PeerReply reply;
    Kind kind;
    std::string token;
    Lines lines;
};

void PrintTo(const OutcomeCase &c, std::ostream *out) {
    *out << c.name;
}

class LoginOverTheWire : public AccountService, public testing::TestWithParam<OutcomeCase> {};

// The password, the token and the reply body carry a marker that no line may show; neither may
// the bcrypt text, in either of its forms.
TEST_P(LoginOverTheWire, EndsInTheOutcomeWithoutShowingSecrets) {
    const OutcomeCase &c = GetParam();
    // Replaces the accepting handler of the AccountService constructor. The reference stays valid
    // because the parameter outlives the test body.
    peer.on_request([&c](const ReceivedRequest &) { return c.reply; });
    StdoutCapture capture;
    const LoginOutcome outcome = post_login("someone@example.com", "pw-CANARY");
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.token, c.token);
    EXPECT_EQ(capture.lines(), c.lines);

    const std::vector<ReceivedRequest> requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string encoded_hash = split_form(requests[0].body).back().raw;
    const std::string hash = strict_form_decode(encoded_hash).value_or("");
    // Has to stop the test on a bad hash: substr(29) throws on a text shorter than 29, and an
    // empty remainder would be found in every line.
    ASSERT_EQ(hash.size(), 60u);
    EXPECT_THAT(capture.lines(), Each(Not(HasSubstr("CANARY"))));
    // From index 29 on come the 31 characters of the hash itself, after 7 of prefix and 22 of
    // salt.
    EXPECT_THAT(capture.lines(), Each(Not(HasSubstr(hash.substr(29)))));
    // In the encoded form each of the three "$" becomes "%24", so it has at least 66 characters
    // and 26 or more remain after the cut at 40.
    EXPECT_THAT(capture.lines(), Each(Not(HasSubstr(encoded_hash.substr(40)))));
}

// Assigns the whole header list, so headers that the reply had before are dropped.
PeerReply with_content_type(PeerReply reply, std::string content_type) {
    reply.headers = {{"Content-Type", std::move(content_type)}};
    return reply;
}

// A numeric 1 for "result" counts as true and an empty text as false, which is a rejection and not
// a failure. In "Latin1Token" the single byte E9 must come out as the UTF-8 pair C3 A9, following
// the charset in the Content-Type.
INSTANTIATE_TEST_SUITE_P(
    Table, LoginOverTheWire,
    testing::Values(
        OutcomeCase{"Accepted",
                    PeerReply::json(200, R"({"result": 1, "data": {"refresh_token": "CANARY"}})"),
                    Kind::accepted,
                    "CANARY",
                    {}},
        OutcomeCase{"Rejected",
                    PeerReply::json(200, R"({"result": "", "data": {"refresh_token": "CANARY"}})"),
                    Kind::rejected,
                    "",
                    {}},
        OutcomeCase{"Forbidden",
                    PeerReply::json(403, R"({"result": false, "x": "CANARY"})"),
                    Kind::failed,
                    "",
                    {}},
        OutcomeCase{"TokenNotAText",
                    PeerReply::json(200, R"({"result": true, "data": {"refresh_token": 1},)"
                                         R"( "x": "CANARY"})"),
                    Kind::failed,
                    "",
                    {"'refresh_token' is not a text"}},
        OutcomeCase{"NotJson",
                    PeerReply::json(200, "<p>CANARY</p>"),
                    Kind::failed,
                    "",
                    {"the reply body is not JSON text"}},
        OutcomeCase{"Latin1Token",
                    with_content_type(PeerReply::json(200,
                                                      "{\"result\": true, \"data\": "
                                                      "{\"refresh_token\": \"\xE9-CANARY\"}}"),
                                      "application/json; charset=iso-8859-1"),
                    Kind::accepted,
                    "\xC3\xA9-CANARY",
                    {}}),
    [](const testing::TestParamInfo<OutcomeCase> &info) { return info.param.name; });

class NodeListExchange : public AccountService, public testing::Test {};

// The token changes between the two calls, so the second request shows that it is read anew for
// each fetch. The data is written out once per call, and the exact comparison of the lines also
// proves that no token appears in them.
TEST_F(NodeListExchange, AsksWithTheCurrentBearerTokenAndYieldsTheAddresses) {
    peer.on_request([](const ReceivedRequest &) {
        return PeerReply::json(200, R"({"data": [{"dedicatedip": "10.0.0.7"}, )"
                                    R"({"dedicatedip": "node.example"}]})");
    });
    StdoutCapture capture;
    client_state().gl_access_token = "tok-CANARY-1";
    const auto first = fetch_node_list();
    client_state().gl_access_token = "tok-CANARY-2";
    const auto second = fetch_node_list();

    const std::vector<std::string> expected{"10.0.0.7", "node.example"};
    EXPECT_EQ(first, expected);
    EXPECT_EQ(second, expected);
    const std::string data_line =
        R"([{"dedicatedip": "10.0.0.7"}, {"dedicatedip": "node.example"}])";
    EXPECT_EQ(capture.lines(), (Lines{data_line, data_line}));

    const std::vector<ReceivedRequest> requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].method, "GET");
        EXPECT_EQ(requests[i].target, "/api/vps/get_activation_quarn");
        EXPECT_EQ(requests[i].header_count("Authorization"), 1u);
        EXPECT_EQ(requests[i].header("Authorization"),
                  "Bearer tok-CANARY-" + std::to_string(i + 1));
        EXPECT_EQ(requests[i].header_count("Content-Type"), 0u);
        EXPECT_EQ(requests[i].body, "");
    }
    EXPECT_NE(requests[0].connection, requests[1].connection);
}

// The body holds a good list, yet the result is nullopt and not an empty list: the status alone
// decides.
TEST_F(NodeListExchange, ARefusedTokenIsFailureWithoutALine) {
    peer.on_request([](const ReceivedRequest &) {
        return PeerReply::json(401, R"({"data": [{"dedicatedip": "10.0.0.7"}]})");
    });
    client_state().gl_access_token = "tok-CANARY";
    StdoutCapture capture;
    EXPECT_EQ(fetch_node_list(), std::nullopt);
    EXPECT_EQ(capture.lines(), Lines{});
}

struct NoReplyCase {
    std::string name;
    TlsPeer::Certificate certificate;
    PeerReply::Fault fault;
    // Whether the connection gets far enough for the peer to see a request; a refused certificate
    // ends it before that.
    bool request_arrives;
};

void PrintTo(const NoReplyCase &c, std::ostream *out) {
    *out << c.name;
}

// Not built on AccountService, because the certificate has to be passed when the peer is
// constructed.
class WithoutReply : public testing::TestWithParam<NoReplyCase> {};

// The login writes what the transport reports for the failed exchange, and nothing else; the
// node list writes nothing.
TEST_P(WithoutReply, LoginFailsAndTheNodeListIsNone) {
    const NoReplyCase &c = GetParam();
    const testing_support::Endpoint endpoint = endpoint_of(settings::account_base_url);
    TlsPeer peer(endpoint.host, endpoint.port, c.certificate);
    peer.on_request([&c](const ReceivedRequest &) {
        // This reply would be accepted if it came whole, so a failure can only stem from the
        // certificate or the fault.
        PeerReply reply = PeerReply::json(200, kAccepted);
        reply.fault = c.fault;
        return reply;
    });
    // Makes the same kind of exchange directly through the transport to learn its failure text, so
    // that the expected line need not be written down here. It runs before the capture starts and
    // counts as one request at the peer.
    net::Request probe;
    probe.method = net::Method::Post;
    probe.url = settings::login_url();
    const net::Outcome probed = net::Transport(std::string(settings::ca_bundle)).perform(probe);
    ASSERT_FALSE(probed.reply);

    client_state().gl_access_token = "tok-CANARY";
    StdoutCapture capture;
    EXPECT_EQ(post_login("someone@example.com", "pw-CANARY").kind, Kind::failed);
    EXPECT_EQ(fetch_node_list(), std::nullopt);
    EXPECT_EQ(capture.lines(), Lines{probed.failure});
    // The probe, the login and the node list, when the connection gets as far as a request.
    EXPECT_EQ(peer.requests().size(), c.request_arrives ? 3u : 0u);
}

// The first two cases fail on the certificate, so the peer sees no request. "CutShort" passes that
// stage and breaks off within the reply body, which leaves three requests.
INSTANTIATE_TEST_SUITE_P(
    Table, WithoutReply,
    testing::Values(NoReplyCase{"UntrustedCa", TlsPeer::Certificate::untrusted_ca,
                                PeerReply::Fault::none, false},
                    NoReplyCase{"OtherName", TlsPeer::Certificate::other_name,
                                PeerReply::Fault::none, false},
                    NoReplyCase{"CutShort", TlsPeer::Certificate::trusted,
                                PeerReply::Fault::close_mid_body, true}),
    [](const testing::TestParamInfo<NoReplyCase> &info) { return info.param.name; });

}  // namespace
