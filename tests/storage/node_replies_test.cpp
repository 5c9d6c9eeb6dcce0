// Why an exchange with a node failed, as each reply decision gives it beside its result; the
// outcomes are handed over directly, without a network. The results and lines themselves are
// tried against a loopback node in node_client_test.cpp.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "net/json.h"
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

// Member names inside a listing's entries, repeated or not, at every level: the keys and the one
// `links` line are those of the parsed reply (of two members of one name the last counts, in the
// place of the first), however far apart the two names stand.
struct NamesCase {
    std::string name;
    std::string body;
};

void PrintTo(const NamesCase &c, std::ostream *out) {
    *out << c.name;
}

// An entry with `count` members "m0", "m1", … after its key, then `tail` (", …" or nothing).
std::string wide_entry(int count, const std::string &tail) {
    std::string entry = R"({"key": "wide")";
    for (int i = 0; i < count; ++i) {
        entry += R"(, "m)" + std::to_string(i) + R"(": )" + std::to_string(i);
    }
    return entry + tail + "}";
}

class ListingMemberNames : public testing::TestWithParam<NamesCase> {};

TEST_P(ListingMemberNames, GiveTheKeysAndLineOfTheParsedReply) {
    const NamesCase &c = GetParam();
    const std::optional<Json> parsed = parse_json(c.body);
    ASSERT_TRUE(parsed.has_value());
    TextList expected_keys;
    for (const Json &entry : parsed->at("links")) {
        expected_keys.push_back(entry.at("key").get_ref<const std::string &>());
    }
    StdoutCapture capture;
    const std::optional<TextList> keys = decide_listing(reply(200, c.body)).value;
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(*keys, expected_keys);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{to_ascii_json(parsed->at("links"))});
}

INSTANTIATE_TEST_SUITE_P(
    Table, ListingMemberNames,
    testing::Values(
        NamesCase{"SameNameInSiblingObjects",
                  R"({"links": [{"key": "a", "m": {"x": 1, "y": 2}, "n": {"y": 3, "x": 4}}]})"},
        NamesCase{"SameNameOnEveryLevel",
                  R"({"links": [{"key": "a", "x": {"x": {"x": [{"x": 1}, {"x": 2}]}}}]})"},
        NamesCase{
            "SameNamesInEveryEntry",
            R"({"links": [{"key": "a", "s": 1}, {"key": "b", "s": 2}, {"s": 3, "key": "c"}]})"},
        NamesCase{
            "KeyInsideANestedObject",
            R"({"links": [{"key": "a", "o": {"key": "b"}}, {"o": {"key": "c"}, "key": "d"}]})"},
        NamesCase{"NamesThatDifferByCaseOrBlank",
                  R"({"links": [{"key": "a", "X": 1, "x": 2, "x ": 3, "": 4, " ": 5}]})"},
        NamesCase{"RepeatedKeyTheLastCounts",
                  R"({"links": [{"key": "a", "size": 1, "key": "b"}, {"key": "c"}]})"},
        NamesCase{"RepeatWrittenWithAnEscape",
                  R"({"links": [{"key": "a", "x": 1, "\u0078": 2}, {"key": "\u00fc"}]})"},
        NamesCase{"RepeatedEmptyName", R"({"links": [{"key": "a", "": 1, "": [2]}]})"},
        NamesCase{"RepeatAfterANestedObjectClosed",
                  R"({"links": [{"key": "a", "o": {"p": 1, "q": 2}, "p": 3, "o": 4}]})"},
        NamesCase{"RepeatInsideAListOfObjects",
                  R"({"links": [{"key": "a", "l": [{"x": 1, "x": 2}, {"x": 3}]}, {"key": "b"}]})"},
        NamesCase{"RepeatInALaterEntryOnly",
                  R"({"links": [{"key": "a", "s": 1}, {"key": "b", "s": 2, "t": 3, "s": 4}]})"},
        NamesCase{"WideEntryWithoutRepeat",
                  R"({"links": [)" + wide_entry(5000, "") + R"(, {"key": "next"}]})"},
        NamesCase{"WideEntryRepeatingItsFirstMember",
                  R"({"links": [)" + wide_entry(5000, R"(, "m0": "last")") + "]}"},
        NamesCase{"WideEntryRepeatingItsKeyAtTheEnd",
                  R"({"links": [)" + wide_entry(5000, R"(, "key": "moved")") + "]}"},
        NamesCase{"RepeatAsTheEighthName",
                  R"({"links": [)" + wide_entry(6, R"(, "m0": "last")") + "]}"},
        NamesCase{"RepeatAsTheNinthName",
                  R"({"links": [)" + wide_entry(7, R"(, "m0": "last")") + "]}"},
        NamesCase{"RepeatOfTheLastAsTheTenthName",
                  R"({"links": [)" + wide_entry(8, R"(, "m7": "last")") + "]}"},
        NamesCase{"EntriesOfSomeNamesAfterAWideOne",
                  R"({"links": [)" + wide_entry(5000, "") + ", " + wide_entry(9, "") + ", " +
                      wide_entry(3, "") + ", " + wide_entry(12, R"(, "m3": "last")") + "]}"}),
    [](const testing::TestParamInfo<NamesCase> &info) { return info.param.name; });

}  // namespace
