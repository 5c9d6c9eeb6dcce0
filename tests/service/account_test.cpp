/*
 * Exercises sign-in, token checks, password change, the accounts file's mode and the log's
 * contents against a running service, through its HTTP interfaces. The service is started before
 * each test body, and the tests then act as a client would: they post a mail address with a bcrypt
 * text and present the refresh token they get back as a bearer token. A well-formed login is
 * answered 200 whether or not it matches, with the verdict in the body, while a malformed one must
 * end in a 4xx status. Two tables of rows drive these two kinds of login.
 */
#include <sys/stat.h>

#include "service_fixture.h"

namespace service_testing {
namespace {

// Tests here find the service running and token_ usable, because start() runs in SetUp. A derived
// fixture that overrides SetUp must call start() itself.
class AccountServiceTest : public ServiceTest {
  protected:
    void SetUp() override { start(); }
};

// Plain pointers are enough here because the rows point at strings that last as long as the
// program, longest_mail among them.
struct LoginCase {
    const char *name;
    const char *email;
    const char *password;  // hashed by the test as the client would
    int cost;
    bool accepted;
};

// The longest mail address the login takes, and one byte more.
const std::string longest_mail = std::string(254 - 12, 'm') + "@example.com";
// longest_mail has 242 letters and the 12 bytes of "@example.com", 254 in all, so this one has
// 255.
const std::string overlong_mail = "m" + longest_mail;

class LoginTest : public AccountServiceTest, public ::testing::WithParamInterface<LoginCase> {};

// The status is 200 for both outcomes, so the verdict is read from "result". A refused login must
// carry no "data" at all, which is why the test returns before looking for a token.
TEST_P(LoginTest, AnswersWhetherTheBcryptMatchesTheStoredPassword) {
    const LoginCase &row = GetParam();
    const httplib::Params form{{"email", row.email}, {"password", bcrypt(row.password, row.cost)}};
    const auto reply = account_client()->Post("/api/accounts/login", form);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
    const auto body = nlohmann::json::parse(reply->body);
    EXPECT_EQ(body.at("result"), row.accepted);
    if (!row.accepted) {
        EXPECT_FALSE(body.contains("data"));
        return;
    }
    const std::string token = body.at("data").at("refresh_token").get<std::string>();
    EXPECT_EQ(token.size(), 64u);
    EXPECT_NE(token, token_) << "every login gets a token of its own";
    // Using the token shows that the service knows it, which its length alone would not.
    const auto nodes = account_client()->Get("/api/vps/get_activation_quarn", bearer(token));
    ASSERT_TRUE(nodes);
    EXPECT_EQ(nodes->status, 200);
}

// An unknown mail address is expected to get the same answer as a wrong password. The 254-byte
// address must still reach that answer; its 255-byte sibling stands among the malformed rows.
INSTANTIATE_TEST_SUITE_P(
    Logins, LoginTest,
    ::testing::Values(LoginCase{"accepted_at_the_clients_cost", alice, alice_password, 10, true},
                      LoginCase{"wrong_password", alice, "correct horse battery!", 10, false},
                      LoginCase{"unknown_mail", "bob@example.com", alice_password, 10, false},
                      LoginCase{"unknown_mail_of_the_longest_length", longest_mail.c_str(),
                                alice_password, 10, false}),
    [](const auto &info) { return std::string(info.param.name); });

struct MalformedLogin {
    const char *name;
    const char *content_type;
    // Owns its text, since several rows join their body from temporaries that a pointer would
    // outlive.
    std::string body;
};

class MalformedLoginTest : public AccountServiceTest,
                           public ::testing::WithParamInterface<MalformedLogin> {};

TEST_P(MalformedLoginTest, IsRefusedWithoutAToken) {
    const auto reply =
        account_client()->Post("/api/accounts/login", GetParam().body, GetParam().content_type);
    ASSERT_TRUE(reply);
    EXPECT_GE(reply->status, 400);
    EXPECT_LT(reply->status, 500);
    // Searched as raw text because an error body need not be JSON.
    EXPECT_EQ(reply->body.find("refresh_token"), std::string::npos);
}

// Joins the fields without encoding them, so a row can send an escape exactly as written, even a
// broken one such as "alice%4".
std::string form(const std::string &email, const std::string &password) {
    return "email=" + email + "&password=" + password;
}

// Dollar signs, slashes and full stops may stand unencoded in a form value.
const std::string valid_hash = bcrypt(alice_password);
const char form_type[] = "application/x-www-form-urlencoded";

// Rows about the hash keep a valid mail address, and rows about the address keep a valid hash, so
// that one fault alone explains the refusal. The hashes of cost 4 and 11 are made from the right
// password: only the cost is wrong. A bcrypt text ends in 53 characters of salt and digest, so the
// last row keeps those and puts cost 31 before them. That cost means 2^31 rounds, so the service
// has to refuse it before hashing anything.
INSTANTIATE_TEST_SUITE_P(
    Refusals, MalformedLoginTest,
    ::testing::Values(
        MalformedLogin{"json_instead_of_form", "application/json",
                       R"({"email": "alice@example.com"})"},
        MalformedLogin{"empty_body", form_type, ""},
        MalformedLogin{"no_password", form_type, "email=alice%40example.com"},
        MalformedLogin{"no_email", form_type, "password=" + valid_hash},
        MalformedLogin{"email_twice", form_type,
                       "email=x&" + form("alice%40example.com", valid_hash)},
        MalformedLogin{"field_without_value", form_type, "email&password=" + valid_hash},
        MalformedLogin{"broken_escape", form_type, form("alice%4", valid_hash)},
        MalformedLogin{"plain_password", form_type,
                       form("alice%40example.com", "correct+horse+battery")},
        MalformedLogin{"truncated_bcrypt", form_type,
                       form("alice%40example.com", valid_hash.substr(0, 40))},
        MalformedLogin{"cheaper_cost_than_the_client_sends", form_type,
                       form("alice%40example.com", bcrypt(alice_password, 4))},
        MalformedLogin{"dearer_cost_than_the_client_sends", form_type,
                       form("alice%40example.com", bcrypt(alice_password, 11))},
        MalformedLogin{"mail_over_254_bytes", form_type, form(overlong_mail, valid_hash)},
        MalformedLogin{
            "cost_too_high_to_compute", form_type,
            form("alice%40example.com", "$2b$31$" + valid_hash.substr(valid_hash.size() - 53))}),
    [](const auto &info) { return std::string(info.param.name); });

// The unknown token has the 64 characters of a real one, so its length cannot be what gives it
// away. The two rows with a missing or wrong scheme carry the valid token, which leaves the scheme
// as the only reason for the 401.
TEST_F(AccountServiceTest, NodeListNeedsAValidBearerToken) {
    const struct {
        const char *name;
        httplib::Headers headers;
        int status;
    } rows[] = {
        {"no header", {}, 401},
        {"unknown token", bearer(std::string(64, 'a')), 401},
        {"token without scheme", {{"Authorization", token_}}, 401},
        {"token as basic", {{"Authorization", "Basic " + token_}}, 401},
        {"valid token", bearer(token_), 200},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const auto reply = account_client()->Get("/api/vps/get_activation_quarn", row.headers);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, row.status);
        if (row.status == 200) {
            // Comparing parsed JSON ignores spacing and key order, but the order of the nodes
            // still counts.
            EXPECT_EQ(
                nlohmann::json::parse(reply->body),
                nlohmann::json::parse(
                    R"({"data": [{"dedicatedip": "127.0.0.2"}, {"dedicatedip": "127.0.0.3"}]})"));
        }
    }
}

TEST_F(AccountServiceTest, PasswordChangeEndsTheTokensOfTheOldPassword) {
    const std::string other_node_token = login();
    // Shows that token_ works before the change, so that the 401 below can be put down to the new
    // password.
    ASSERT_EQ(node_client(1)->Get("/nixls", bearer(token_))->status, 200);
    // Adding an address that already has an account replaces its password.
    service_->accounts().add(alice, "a new password");
    for (const std::string &token : {token_, other_node_token}) {
        EXPECT_EQ(node_client(1)->Get("/nixls", bearer(token))->status, 401);
        EXPECT_EQ(account_client()->Get("/api/vps/get_activation_quarn", bearer(token))->status,
                  401);
    }
    // login() returns an empty string when it is refused.
    EXPECT_EQ(login(alice, alice_password), "") << "the old password no longer signs in";
    const std::string token = login(alice, "a new password");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(node_client(1)->Get("/nixls", bearer(token))->status, 200);
}

TEST_F(AccountServiceTest, AccountsFileIsReadableByItsOwnerOnly) {
    const auto file = config_.data_dir / "accounts.db";
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask strips the file type from st_mode: a regular file's 0100600 becomes 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600);

    // Opens the file to group and others, so that the second start() has something to correct and
    // to warn about.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    start();
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
    EXPECT_NE(log_.text().find("warning: " + file.string()), std::string::npos);
    EXPECT_FALSE(login().empty()) << "the accounts survive the mode change";
}

TEST_F(AccountServiceTest, LogNeverHoldsTokensPasswordsOrBcryptTexts) {
    const std::string hash = bcrypt(alice_password);
    const httplib::Params form{{"email", alice}, {"password", hash}};
    const auto reply = account_client()->Post("/api/accounts/login", form);
    ASSERT_TRUE(reply);
    const std::string token =
        nlohmann::json::parse(reply->body).at("data").at("refresh_token").get<std::string>();
    // Traffic on a node as well as on the account server, so that the log has lines from both to
    // search.
    ASSERT_EQ(upload(1, "secret.txt", {"part one", "part two"}), 200);
    ASSERT_EQ(account_client()->Get("/api/vps/get_activation_quarn", bearer(token))->status, 200);

    const std::string log = log_.text();
    // Without its first seven characters, the version and cost, a bcrypt text is just salt and
    // digest. Searching for that part also finds a hash logged without its prefix.
    for (const std::string &secret :
         {token, token_, hash, hash.substr(7), std::string(alice_password)}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
    // These lines must be present, or an empty log would pass the search above. The second text
    // stops before the upload id, which differs from run to run.
    EXPECT_NE(log.find("account POST /api/accounts/login 200"), std::string::npos);
    EXPECT_NE(log.find("node1 PUT /mp/secret.txt?upload_id="), std::string::npos);
}

}  // namespace
}  // namespace service_testing
