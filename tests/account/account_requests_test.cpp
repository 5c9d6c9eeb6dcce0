// The two account service requests as they are built, before any peer sees them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/account_requests.h"
#include "net/secret.h"

namespace {

using Headers = std::vector<std::string>;

// Pins the exact bytes and fields of the two requests. A table of mail and hash pairs runs through
// login_form, which writes the encoded form into a buffer the caller passes in. Two plain tests
// then read the net::Request values that login and node_list return, where nothing has been sent
// yet.
struct FormCase {
    const char *name;
    std::string mail;
    std::string hash;
    std::string form;
};

class LoginForm : public ::testing::TestWithParam<FormCase> {};

TEST_P(LoginForm, EncodesBothFieldsByteByByte) {
    // The buffer starts with other text, so the comparison also proves that login_form replaces
    // what it finds instead of appending to it.
    SecretText form(std::string("left over"));
    account_requests::login_form(GetParam().mail, GetParam().hash, form);
    EXPECT_EQ(form.str(), GetParam().form);
}

// Encoding goes by bytes: the two UTF-8 bytes C3 A9 of one letter become %C3%A9, a blank becomes +
// and a literal + becomes %2B. Case names end up in the test names, so they may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginForm,
    ::testing::Values(
        FormCase{"Empty", "", "", "email=&password="},
        FormCase{"Bcrypt", "user@example.com", "$2b$10$ab./CD",
                 "email=user%40example.com&password=%242b%2410%24ab.%2FCD"},
        FormCase{"BlanksAndBeyondAscii", " a\xC3\xA9 ", "x y", "email=+a%C3%A9+&password=x+y"},
        FormCase{"FormSyntax", "a+b&c=d%e", "~-._", "email=a%2Bb%26c%3Dd%25e&password=~-._"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(AccountRequests, TheLoginPostsTheFormWithoutAuthorization) {
    const SecretText form(std::string("email=a&password=b"));
    const net::Request request =
        account_requests::login("https://account/api/accounts/login", form);
    EXPECT_EQ(request.method, net::Method::Post);
    EXPECT_EQ(request.url, "https://account/api/accounts/login");
    EXPECT_EQ(request.headers, Headers{"Content-Type: application/x-www-form-urlencoded"});
    EXPECT_EQ(request.body, form.str());
    EXPECT_FALSE(request.form_file.has_value());
    EXPECT_EQ(request.limit.connect.count(), 0);
    EXPECT_EQ(request.limit.idle.count(), 0);
    EXPECT_EQ(request.max_body, net::kReplyLimit);
}

TEST(AccountRequests, TheNodeListIsAGetWithTheBearerHeader) {
    const net::Request request = account_requests::node_list(
        "https://account/api/vps/get_activation_quarn", "Authorization: Bearer tok");
    EXPECT_EQ(request.method, net::Method::Get);
    EXPECT_EQ(request.url, "https://account/api/vps/get_activation_quarn");
    EXPECT_EQ(request.headers, Headers{"Authorization: Bearer tok"});
    EXPECT_TRUE(request.body.empty());
    EXPECT_EQ(request.limit.idle.count(), 0);
    // The list has a reply bound of its own, apart from the kReplyLimit of the login.
    EXPECT_EQ(request.max_body, net::kListReplyLimit);
    EXPECT_TRUE(request.read_body);
}

}  // namespace
