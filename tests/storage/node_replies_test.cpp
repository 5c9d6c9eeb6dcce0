// Why an exchange with a node failed, as each reply decision gives it beside its result; the
// outcomes are handed over directly, without a network. The results and lines themselves are
// tried against a loopback node in node_client_test.cpp.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "net/transport.h"
#include "storage/node_replies.h"
#include "support/stdout_capture.h"

namespace {

using testing_support::StdoutCapture;
using Kind = net::FailureKind;

enum class Decider { listing, create, part, completion };

struct KindCase {
    std::string name;
    Decider decider;
    net::Outcome outcome;
    Kind kind;
};

void PrintTo(const KindCase &c, std::ostream *out) {
    *out << c.name;
}

net::Outcome reply(long status, std::string body) {
    return net::Outcome{net::Reply{status, std::move(body), "application/json"}, {}, Kind::none};
}

net::Outcome none(Kind kind) {
    return net::Outcome{std::nullopt, "the transport's description", kind};
}

Kind kind_of(Decider decider, const net::Outcome &outcome) {
    switch (decider) {
        case Decider::listing:
            return decide_listing(outcome).kind;
        case Decider::create:
            return decide_create(outcome).kind;
        case Decider::part:
            return decide_part(outcome).kind;
        case Decider::completion:
            return decide_completion(outcome).kind;
    }
    return Kind::none;
}

class NodeFailureKind : public testing::TestWithParam<KindCase> {};

TEST_P(NodeFailureKind, PassesTheTransportsOnAndNamesWhatWasWrongWithAReply) {
    const KindCase &c = GetParam();
    StdoutCapture capture;
    EXPECT_EQ(kind_of(c.decider, c.outcome), c.kind);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NodeFailureKind,
    testing::Values(
        KindCase{"ListingTimeout", Decider::listing, none(Kind::timeout), Kind::timeout},
        KindCase{"ListingStatus201", Decider::listing, reply(201, R"({"links": []})"),
                 Kind::status},
        KindCase{"ListingKeyNotText", Decider::listing, reply(200, R"({"links": [{"key": 1}]})"),
                 Kind::reply},
        KindCase{"ListingEmpty", Decider::listing, reply(200, R"({"links": []})"), Kind::none},
        KindCase{"CreateTls", Decider::create, none(Kind::tls), Kind::tls},
        KindCase{"CreateStatusNotExamined", Decider::create, reply(500, R"({"upload_id": "u"})"),
                 Kind::none},
        KindCase{"CreateNullId", Decider::create, reply(200, R"({"upload_id": null})"),
                 Kind::reply},
        KindCase{"CreateNotJson", Decider::create, reply(200, "<html>"), Kind::reply},
        KindCase{"PartTooLarge", Decider::part, none(Kind::too_large), Kind::too_large},
        KindCase{"PartStatus201", Decider::part, reply(201, R"({"etag": "e"})"), Kind::status},
        KindCase{"PartNoEtag", Decider::part, reply(200, "{}"), Kind::reply},
        KindCase{"PartNullEtagCounts", Decider::part, reply(200, R"({"etag": null})"), Kind::none},
        KindCase{"CompletionClosed", Decider::completion, none(Kind::closed), Kind::closed},
        KindCase{"CompletionStatus500", Decider::completion, reply(500, ""), Kind::status},
        KindCase{"CompletionBodyNotRead", Decider::completion, reply(200, "<html>"), Kind::none}),
    [](const testing::TestParamInfo<KindCase> &info) { return info.param.name; });

}  // namespace
