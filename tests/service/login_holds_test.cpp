#include "service/accounts/login_holds.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using std::chrono::seconds;
using wendrake::service::LoginHolds;

const LoginHolds::Clock::time_point start{};

// Admits `count` logins for `email` at `at` that all turn out wrong; how many were admitted.
unsigned fail(LoginHolds &holds, const std::string &email, unsigned count,
              LoginHolds::Clock::time_point at) {
    unsigned admitted = 0;
    for (unsigned i = 0; i < count; ++i) {
        admitted += holds.admit(email, at) ? 0 : 1;
    }
    return admitted;
}

TEST(LoginHoldsTest, GuessesInFlightCountBeforeTheirOutcomeIsKnown) {
    // Eight guesses that arrive together are all admitted before the first bcrypt ends: only
    // the free ones may be.
    LoginHolds holds(100);
    EXPECT_EQ(fail(holds, "target@example.com", 8, start), LoginHolds::free_failures);
    EXPECT_EQ(holds.admit("target@example.com", start), seconds(1));
    EXPECT_FALSE(holds.admit("other@example.com", start)) << "holds are per address";
}

TEST(LoginHoldsTest, HoldDoublesUpToItsMaximumAndASuccessClearsIt) {
    LoginHolds holds(100);
    const std::string mail = "target@example.com";
    auto now = start;
    fail(holds, mail, LoginHolds::free_failures, now);
    for (const seconds expected : {seconds(1), seconds(2), seconds(4), seconds(8)}) {
        const auto wait = holds.admit(mail, now);
        ASSERT_TRUE(wait);
        EXPECT_EQ(*wait, expected);
        now += *wait;
        ASSERT_EQ(fail(holds, mail, 1, now), 1u) << "the hold has passed";
    }
    for (int i = 0; i < 20; ++i) {
        now += *holds.admit(mail, now);
        fail(holds, mail, 1, now);
    }
    EXPECT_EQ(holds.admit(mail, now), LoginHolds::max_hold);

    now += LoginHolds::max_hold;
    ASSERT_FALSE(holds.admit(mail, now));
    holds.succeeded(mail);
    EXPECT_EQ(fail(holds, mail, LoginHolds::free_failures, now), LoginHolds::free_failures);
}

TEST(LoginHoldsTest, FailuresAreForgottenAfterAWhile) {
    LoginHolds holds(100);
    const std::string mail = "target@example.com";
    fail(holds, mail, LoginHolds::free_failures - 1, start);
    const auto later = start + LoginHolds::failure_memory + seconds(1);
    EXPECT_EQ(fail(holds, mail, LoginHolds::free_failures, later), LoginHolds::free_failures);
}

// A full table: made-up addresses flood in after a target is held.
class FullTableTest : public ::testing::Test {
  protected:
    static constexpr std::size_t capacity = 1000;
    LoginHolds holds_{capacity};
    const std::string target_ = "target@example.com";
};

TEST_F(FullTableTest, HeldAddressSurvivesAFloodOfOthers) {
    fail(holds_, target_, LoginHolds::free_failures, start);
    // Addresses of every sort order, each tried once, many times the table's size.
    for (std::size_t i = 0; i < 5 * capacity; ++i) {
        ASSERT_FALSE(holds_.admit(std::to_string(i) + "@flood", start + seconds(0)));
        ASSERT_FALSE(holds_.admit("~" + std::to_string(i) + "@flood", start));
    }
    EXPECT_EQ(holds_.size(), capacity);
    EXPECT_EQ(holds_.admit(target_, start), seconds(1)) << "the hold still holds";
}

TEST_F(FullTableTest, LeastRecentlyUsedFreeAddressMakesRoom) {
    for (std::size_t i = 0; i < capacity; ++i) {
        fail(holds_, std::to_string(i) + "@free", 1, start);
    }
    fail(holds_, "0@free", 1, start + seconds(1));  // used again: now the most recent
    ASSERT_FALSE(holds_.admit(target_, start + seconds(2)));
    EXPECT_EQ(holds_.size(), capacity);
    // 0@free kept its count of 2: three more failures hold it.
    EXPECT_EQ(fail(holds_, "0@free", 4, start + seconds(3)), 3u);
    // 1@free was dropped and starts afresh with five free failures.
    EXPECT_EQ(fail(holds_, "1@free", 6, start + seconds(3)), LoginHolds::free_failures);
}

TEST_F(FullTableTest, NewAddressWaitsWhenEveryAddressIsHeld) {
    for (std::size_t i = 0; i < capacity; ++i) {
        fail(holds_, std::to_string(i) + "@held", LoginHolds::free_failures, start);
    }
    EXPECT_EQ(holds_.admit(target_, start), seconds(1));
    EXPECT_EQ(holds_.size(), capacity);
    EXPECT_FALSE(holds_.admit(target_, start + seconds(1))) << "a hold that has passed makes room";
    EXPECT_EQ(holds_.size(), capacity);
}

}  // namespace
