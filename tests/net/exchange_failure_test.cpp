// What a user is told of a failed exchange.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "net/exchange_failure.h"
#include "net/transport.h"

namespace {

// One row: an outcome holds an optional reply and the transport's error text, and the whole
// message is compared.
struct FailureCase {
    const char *name;
    net::Outcome outcome;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FailureCase.
void PrintTo(const FailureCase &row, std::ostream *out) {
    *out << row.name;
}

class ExchangeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ExchangeFailure, NamesTheStatusOrTheTransportFailure) {
    // The peer's name appears in the message once a reply came; without one, the transport's text
    // stands in brackets instead.
    EXPECT_EQ(net::exchange_failure(GetParam().outcome, "the node"), GetParam().expected);
}

// 401 asks for a new login, 507 is just quoted, and 200 reports an unreadable reply.
INSTANTIATE_TEST_SUITE_P(
    Rows, ExchangeFailure,
    ::testing::Values(
        FailureCase{"no_reply",
                    {std::nullopt, "Couldn't connect to server"},
                    "no reply (Couldn't connect to server)"},
        FailureCase{"expired_token",
                    {net::Reply{401, "", ""}, ""},
                    "the node refused the token (401): log in again"},
        FailureCase{"refused", {net::Reply{507, "", ""}, ""}, "the node answered 507"},
        FailureCase{
            "unreadable", {net::Reply{200, "x", ""}, ""}, "the node's reply could not be read"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
