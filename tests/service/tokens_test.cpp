/*
 * Checks when a token still names its account and when it has ended: after a password change,
 * after the account is removed, when idle, when past its lifetime, or when pushed out by the cap.
 * The fixture puts an AccountStore and a TokenRegistry on one database file, so what one writes
 * the other reads. Tests issue a token for an account's generation, move now_ or edit rows with
 * SQL, then look the token up.
 */
#include "service/accounts/tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/accounts/accounts.h"
#include "service_fixture.h"

namespace service_testing {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using wendrake::service::AccountStore;
using wendrake::service::Database;
using wendrake::service::TokenLimits;
using wendrake::service::TokenRegistry;

// A registry on a clock the test moves, over an accounts database whose passwords it changes.
class TokenRegistryTest : public ::testing::Test {
  protected:
    TokenRegistryTest() {
        accounts_.add("alice", "alice's password");
        accounts_.add("bob", "bob's password");
    }

    std::optional<std::string> account_of(const std::string &token) {
        return tokens_.account_of("Bearer " + token);
    }

    // The registry a restarted service (or another process) would have on the same database.
    std::unique_ptr<TokenRegistry> another_registry() {
        // Shares the file, the limits and the fixture's clock but no memory with tokens_, so
        // whatever it knows came from the database. The lambda holds this, so the registry must
        // not outlive the fixture.
        return std::make_unique<TokenRegistry>(file_, limits_, [this] { return now_; });
    }

    Database raw_database() { return Database::open(file_, log_.sink()); }

    // Members are built in this order, and the later ones use the earlier: the file needs the
    // directory, the store needs the file and the log, and the registry needs the limits and now_.
    const TempDir dir_;
    const std::filesystem::path file_ = dir_.path() / "accounts.db";
    LogCapture log_;
    AccountStore accounts_{file_, log_.sink()};
    // One hour idle, ten hours of lifetime, three tokens per account.
    const TokenLimits limits_{hours(1), hours(10), 3};
    TokenRegistry::Clock::time_point now_ = TokenRegistry::Clock::time_point{} + hours(1000);
    TokenRegistry tokens_{file_, limits_, [this] { return now_; }};
};

TEST_F(TokenRegistryTest, PasswordChangeEndsTheAccountsTokensOnly) {
    const std::string old_alice = tokens_.issue("alice", 0);
    const std::string bob = tokens_.issue("bob", 0);
    ASSERT_EQ(account_of(old_alice), "alice");

    accounts_.add("alice", "alice's new password");
    EXPECT_FALSE(account_of(old_alice));
    // Back to the generation the old token was issued for: a mere comparison of generations would
    // let it in again.
    raw_database().exec("UPDATE accounts SET generation = 0 WHERE email = 'alice'");
    EXPECT_FALSE(account_of(old_alice)) << "an ended token stays ended";
    raw_database().exec("UPDATE accounts SET generation = 1 WHERE email = 'alice'");
    EXPECT_EQ(account_of(tokens_.issue("alice", 1)), "alice");
    EXPECT_EQ(account_of(bob), "bob");

    raw_database().exec("DELETE FROM accounts WHERE email = 'bob'");
    EXPECT_FALSE(account_of(bob)) << "a removed account's tokens end";
}

// The lane of logins for mails that signed in before is theirs after a restart too.
TEST_F(TokenRegistryTest, MailsWithKeptSessionsSignedInBeforeARestart) {
    tokens_.issue("alice", 0);
    EXPECT_FALSE(accounts_.signed_in_before("alice")) << "a token is no sign-in of this store";
    // accounts_ was opened before the token was issued; this store is opened after it and finds
    // alice's token in the database. Bob has an account but no token, so he stays unknown.
    const AccountStore restarted(file_, log_.sink());
    EXPECT_TRUE(restarted.signed_in_before("alice"));
    EXPECT_FALSE(restarted.signed_in_before("bob"));
}

TEST_F(TokenRegistryTest, TokensEndWhenIdleOrOld) {
    const std::string idle = tokens_.issue("alice", 0);
    const std::string busy = tokens_.issue("alice", 0);
    for (int i = 0; i < 9; ++i) {
        // One second short of the idle limit, so each lookup of busy has to renew it. After nine
        // rounds its age is 9 h less 9 s.
        now_ += hours(1) - seconds(1);
        ASSERT_EQ(account_of(busy), "alice") << "use keeps it alive, hour " << i;
    }
    EXPECT_FALSE(account_of(idle));
    // Age is now 10 h less 29 s; the next 30 s bring it to 10 h and 1 s, though it was used just
    // before.
    now_ += hours(1) - seconds(20);
    ASSERT_EQ(account_of(busy), "alice") << "just before its lifetime ends";
    now_ += seconds(30);
    EXPECT_FALSE(account_of(busy)) << "no token outlives its lifetime";
}

TEST_F(TokenRegistryTest, LoginBeyondTheCapEndsTheOldestToken) {
    std::vector<std::string> issued;
    for (int i = 0; i < 5; ++i) {
        issued.push_back(tokens_.issue("alice", 0));
        // Gives the tokens distinct issue times, so that it is clear which is the oldest.
        now_ += seconds(1);
    }
    EXPECT_FALSE(account_of(issued[0]));
    EXPECT_FALSE(account_of(issued[1]));
    for (int i = 2; i < 5; ++i) {
        EXPECT_EQ(account_of(issued[i]), "alice") << i;
    }
    const std::string bob = tokens_.issue("bob", 0);
    EXPECT_EQ(account_of(bob), "bob") << "the cap is per account";
}

TEST_F(TokenRegistryTest, OnlyBearerValuesOfIssuedTokensNameAnAccount) {
    const std::string token = tokens_.issue("alice", 0);
    for (const std::string &value : {token, "Basic " + token, "Bearer " + token + "x",
                                     "Bearer " + token.substr(1), std::string("Bearer ")}) {
        EXPECT_FALSE(tokens_.account_of(value)) << value;
    }
}

// The database is the record: another registry on it (a restarted service) knows every token
// and the last use the first one wrote, and ends what the first one ended.
TEST_F(TokenRegistryTest, TheDatabaseKeepsTheTokensAndTheirTimesByHashOnly) {
    const std::string kept = tokens_.issue("alice", 0);
    const std::string used = tokens_.issue("alice", 0);
    const std::string ended = tokens_.issue("bob", 0);
    now_ += hours(1) - seconds(1);
    ASSERT_EQ(account_of(used), "alice");
    // Now 1 h and 1 s after the issue: kept and ended are past the idle limit, while used was
    // looked up 2 s ago.
    now_ += seconds(2);
    ASSERT_FALSE(account_of(ended));

    const auto restarted = another_registry();
    EXPECT_FALSE(restarted->account_of("Bearer " + kept)) << "unused for the idle limit";
    EXPECT_EQ(restarted->account_of("Bearer " + used), "alice") << "its last use was recorded";
    EXPECT_FALSE(restarted->account_of("Bearer " + ended));
    const std::string fresh = restarted->issue("bob", 0);
    EXPECT_EQ(account_of(fresh), "bob") << "issued by the other, known here at once";

    auto rows = raw_database().prepare("SELECT hash FROM tokens ORDER BY issued");
    std::vector<std::string> hashes;
    while (rows.step()) {
        hashes.push_back(rows.text(0));
    }
    EXPECT_EQ(hashes, (std::vector<std::string>{sha256_hex(used), sha256_hex(fresh)}))
        << "ended tokens are removed; the rest are kept as their SHA-256 only";
}

}  // namespace
}  // namespace service_testing
