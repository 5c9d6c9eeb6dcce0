#include "service/accounts/tokens.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using std::chrono::hours;
using std::chrono::seconds;
using wendrake::service::TokenLimits;
using wendrake::service::TokenRegistry;

// A registry on a clock the test moves, over accounts whose password generations it changes.
class TokenRegistryTest : public ::testing::Test {
  protected:
    std::optional<std::string> account_of(const std::string &token) {
        return tokens_.account_of("Bearer " + token);
    }

    TokenRegistry::Clock::time_point now_{};
    std::map<std::string, std::int64_t> generations_{{"alice", 0}, {"bob", 0}};
    TokenRegistry tokens_{[this](const std::string &account) -> std::optional<std::int64_t> {
                              const auto found = generations_.find(account);
                              return found == generations_.end()
                                         ? std::nullopt
                                         : std::optional<std::int64_t>(found->second);
                          },
                          TokenLimits{hours(1), hours(10), 3}, [this] { return now_; }};
};

TEST_F(TokenRegistryTest, PasswordChangeEndsTheAccountsTokensOnly) {
    const std::string old_alice = tokens_.issue("alice", 0);
    const std::string bob = tokens_.issue("bob", 0);
    ASSERT_EQ(account_of(old_alice), "alice");

    generations_["alice"] = 1;
    EXPECT_FALSE(account_of(old_alice));
    generations_["alice"] = 0;
    EXPECT_FALSE(account_of(old_alice)) << "an ended token stays ended";
    generations_["alice"] = 1;
    EXPECT_EQ(account_of(tokens_.issue("alice", 1)), "alice");
    EXPECT_EQ(account_of(bob), "bob");

    generations_.erase("bob");
    EXPECT_FALSE(account_of(bob)) << "a removed account's tokens end";
}

TEST_F(TokenRegistryTest, TokensEndWhenIdleOrOld) {
    const std::string idle = tokens_.issue("alice");
    const std::string busy = tokens_.issue("alice");
    for (int i = 0; i < 9; ++i) {
        now_ += hours(1) - seconds(1);
        ASSERT_EQ(account_of(busy), "alice") << "use keeps it alive, hour " << i;
    }
    EXPECT_FALSE(account_of(idle));
    now_ += hours(1) - seconds(20);
    ASSERT_EQ(account_of(busy), "alice") << "just before its lifetime ends";
    now_ += seconds(30);
    EXPECT_FALSE(account_of(busy)) << "no token outlives its lifetime";
}

TEST_F(TokenRegistryTest, LoginBeyondTheCapEndsTheOldestToken) {
    std::vector<std::string> issued;
    for (int i = 0; i < 5; ++i) {
        issued.push_back(tokens_.issue("alice"));
        now_ += seconds(1);
    }
    EXPECT_FALSE(account_of(issued[0]));
    EXPECT_FALSE(account_of(issued[1]));
    for (int i = 2; i < 5; ++i) {
        EXPECT_EQ(account_of(issued[i]), "alice") << i;
    }
    const std::string bob = tokens_.issue("bob");
    EXPECT_EQ(account_of(bob), "bob") << "the cap is per account";
}

TEST_F(TokenRegistryTest, OnlyBearerValuesOfIssuedTokensNameAnAccount) {
    const std::string token = tokens_.issue("alice");
    for (const std::string &value : {token, "Basic " + token, "Bearer " + token + "x",
                                     "Bearer " + token.substr(1), std::string("Bearer ")}) {
        EXPECT_FALSE(tokens_.account_of(value)) << value;
    }
}

}  // namespace
