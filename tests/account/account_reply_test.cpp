// What the client makes of each kind of reply from the account service, and the diagnostic lines
// it writes on the way; the replies are handed over directly, without a network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "account/account_replies.h"
#include "net/transport.h"
#include "support/stdout_capture.h"

namespace {

using testing::Each;
using testing::HasSubstr;
using testing::Not;
using testing_support::StdoutCapture;
using Kind = LoginOutcome::Kind;
using Lines = std::vector<std::string>;
using Addresses = std::vector<std::string>;

// Planted in login reply bodies and tokens: no diagnostic line may show any of it.
constexpr const char *kCanary = "CANARY";

// Builds an outcome as if a reply had arrived: the failure text is empty and the failure kind
// keeps its default. JSON without a charset is the usual content type, so a case names one only
// where it matters.
net::Outcome reply(long status, std::string body, std::string content_type = "application/json") {
    return net::Outcome{net::Reply{status, std::move(body), std::move(content_type)}, {}};
}

// Leaves the failure kind at its default, which is enough for the tests that look at the value and
// the lines; refused() below sets the kind as well.
net::Outcome no_reply(std::string failure) {
    return net::Outcome{std::nullopt, std::move(failure)};
}

// A complete, acceptable body with the marker in the token and in a field that the client has no
// use for. It is also sent with status 201 and 500, where the status must outweigh it.
constexpr const char *kAcceptedBody =
    R"({"result": true, "data": {"refresh_token": "tok-CANARY"}, "note": "CANARY"})";

// One transport outcome with everything that decide_login must make of it: the kind, the token and
// the exact lines.
struct LoginCase {
    std::string name;
    net::Outcome outcome;
    // "rejected" stands for a well-formed answer whose "result" counts as false: false, 0, 0.0,
    // "", null, [] or {}. Other values count as true, even the texts "false" and "0", the number
    // -1 and the array [0]. "failed" means that no usable answer was found.
    Kind kind;
    // Always expected in UTF-8, whatever charset the reply names: E9 in ISO-8859-1 becomes C3 A9,
    // and 80 in windows-1252 becomes E2 82 AC. It is empty unless the login is accepted, but an
    // accepted login may carry an empty token too.
    std::string token;
    // Compared in full and in order, so an extra line fails the case just as a missing one does.
    Lines lines;
};

// Prints the case name for GoogleTest, which would otherwise dump the bytes of the structure.
void PrintTo(const LoginCase &c, std::ostream *out) {
    *out << c.name;
}

class LoginReply : public testing::TestWithParam<LoginCase> {};

// Calls decide_login directly and looks at the value part of its result; the failure kind is
// covered by the FailureKind tests further down.
TEST_P(LoginReply, DecidesTheOutcomeAndWritesOnlyADescription) {
    const LoginCase &c = GetParam();
    StdoutCapture capture;
    const LoginOutcome outcome = decide_login(c.outcome).value;
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.token, c.token);
    EXPECT_EQ(capture.lines(), c.lines);
    // Independent of the table: if a row were changed to expect a line with the marker, the
    // comparison above would pass and this one would still fail.
    EXPECT_THAT(capture.lines(), Each(Not(HasSubstr(kCanary))));
}

// Serves as the transport's failure text and as the expected line, which shows that the login
// writes that text unchanged. No connection is made.
const char *const kRefused = "Failed to connect to localhost port 48443: Connection refused";

// The rows follow the order of the decisions: a reply at all, status 200 and no other, JSON text,
// an object, "result", then "data" and "refresh_token". A missing key is reported as its quoted
// name alone, a value of the wrong type with a few words more. "ResultNullDataIgnored" has 17 as
// its data and is still a plain rejection, so "data" is not examined once "result" counts as
// false. A body with the byte E9 and no charset is read as UTF-8 and fails as JSON.
INSTANTIATE_TEST_SUITE_P(
    Table, LoginReply,
    testing::Values(
        LoginCase{"NoReply", no_reply(kRefused), Kind::failed, "", {kRefused}},
        LoginCase{"Status201", reply(201, kAcceptedBody), Kind::failed, "", {}},
        LoginCase{"Status204", reply(204, ""), Kind::failed, "", {}},
        LoginCase{"Status401",
                  reply(401, R"({"result": false, "note": "CANARY"})"),
                  Kind::failed,
                  "",
                  {}},
        LoginCase{"Status500", reply(500, kAcceptedBody), Kind::failed, "", {}},
        LoginCase{"NotJson",
                  reply(200, "<html>CANARY</html>", "text/html"),
                  Kind::failed,
                  "",
                  {"the reply body is not JSON text"}},
        LoginCase{
            "EmptyBody", reply(200, ""), Kind::failed, "", {"the reply body is not JSON text"}},
        LoginCase{"JsonArray",
                  reply(200, R"(["CANARY", {"result": true}])"),
                  Kind::failed,
                  "",
                  {"the reply body is not a JSON object"}},
        LoginCase{"JsonText",
                  reply(200, R"("CANARY")"),
                  Kind::failed,
                  "",
                  {"the reply body is not a JSON object"}},
        LoginCase{"NoResult",
                  reply(200, R"({"data": {"refresh_token": "tok-CANARY"}})"),
                  Kind::failed,
                  "",
                  {"'result'"}},
        LoginCase{"ResultFalse",
                  reply(200, R"({"result": false, "data": {"refresh_token": "tok-CANARY"}})"),
                  Kind::rejected,
                  "",
                  {}},
        LoginCase{"ResultZero",
                  reply(200, R"({"result": 0, "data": {"refresh_token": "tok-CANARY"}})"),
                  Kind::rejected,
                  "",
                  {}},
        LoginCase{"ResultZeroFloat", reply(200, R"({"result": 0.0})"), Kind::rejected, "", {}},
        LoginCase{"ResultEmptyText",
                  reply(200, R"({"result": "", "data": {"refresh_token": "tok-CANARY"}})"),
                  Kind::rejected,
                  "",
                  {}},
        LoginCase{"ResultNullDataIgnored",
                  reply(200, R"({"result": null, "data": 17})"),
                  Kind::rejected,
                  "",
                  {}},
        LoginCase{"ResultEmptyArray", reply(200, R"({"result": []})"), Kind::rejected, "", {}},
        LoginCase{"ResultEmptyObject", reply(200, R"({"result": {}})"), Kind::rejected, "", {}},
        LoginCase{"ResultTrue", reply(200, kAcceptedBody), Kind::accepted, "tok-CANARY", {}},
        LoginCase{"ResultTextFalseIsTrue",
                  reply(200, R"({"result": "false", "data": {"refresh_token": "tok-CANARY"}})"),
                  Kind::accepted,
                  "tok-CANARY",
                  {}},
        LoginCase{"ResultTextZeroIsTrue",
                  reply(200, R"({"result": "0", "data": {"refresh_token": "tok-CANARY"}})"),
                  Kind::accepted,
                  "tok-CANARY",
                  {}},
        LoginCase{"ResultNegativeNumber",
                  reply(200, R"({"result": -1, "data": {"refresh_token": "tok-CANARY"}})"),
                  Kind::accepted,
                  "tok-CANARY",
                  {}},
        LoginCase{"ResultArrayOfZero",
                  reply(200, R"({"result": [0], "data": {"refresh_token": "tok-CANARY"}})"),
                  Kind::accepted,
                  "tok-CANARY",
                  {}},
        LoginCase{"EmptyTokenTakenAsItComes",
                  reply(200, R"({"result": true, "data": {"refresh_token": ""}})"),
                  Kind::accepted,
                  "",
                  {}},
        LoginCase{"NoData",
                  reply(200, R"({"result": true, "note": "CANARY"})"),
                  Kind::failed,
                  "",
                  {"'data'"}},
        LoginCase{"DataNull",
                  reply(200, R"({"result": true, "data": null})"),
                  Kind::failed,
                  "",
                  {"'data' is not an object"}},
        LoginCase{"DataText",
                  reply(200, R"({"result": true, "data": "tok-CANARY"})"),
                  Kind::failed,
                  "",
                  {"'data' is not an object"}},
        LoginCase{"DataArray",
                  reply(200, R"({"result": true, "data": [{"refresh_token": "tok-CANARY"}]})"),
                  Kind::failed,
                  "",
                  {"'data' is not an object"}},
        LoginCase{"NoToken",
                  reply(200, R"({"result": true, "data": {"token": "tok-CANARY"}})"),
                  Kind::failed,
                  "",
                  {"'refresh_token'"}},
        LoginCase{"TokenNumber",
                  reply(200, R"({"result": true, "data": {"refresh_token": 42}})"),
                  Kind::failed,
                  "",
                  {"'refresh_token' is not a text"}},
        LoginCase{"TokenNull",
                  reply(200, R"({"result": true, "data": {"refresh_token": null}})"),
                  Kind::failed,
                  "",
                  {"'refresh_token' is not a text"}},
        LoginCase{"TokenObject",
                  reply(200, R"({"result": true, "data": {"refresh_token": {"v": "CANARY"}}})"),
                  Kind::failed,
                  "",
                  {"'refresh_token' is not a text"}},
        LoginCase{"Latin1Charset",
                  reply(200, "{\"result\": true, \"data\": {\"refresh_token\": \"t\xE9-CANARY\"}}",
                        "application/json; charset=iso-8859-1"),
                  Kind::accepted,
                  "t\xC3\xA9-CANARY",
                  {}},
        LoginCase{"QuotedCharsetAnyCase",
                  reply(200, "{\"result\": true, \"data\": {\"refresh_token\": \"t\xE9-CANARY\"}}",
                        "application/json;Charset=\"ISO-8859-1\""),
                  Kind::accepted,
                  "t\xC3\xA9-CANARY",
                  {}},
        LoginCase{"Windows1252Charset",
                  reply(200, "{\"result\": true, \"data\": {\"refresh_token\": \"\x80-CANARY\"}}",
                        "application/json; charset=windows-1252"),
                  Kind::accepted,
                  "\xE2\x82\xAC-CANARY",
                  {}},
        LoginCase{"Utf8Named",
                  reply(200, "{\"result\": true, \"data\": {\"refresh_token\": \"t\xC3\xA9\"}}",
                        "application/json; charset=utf-8"),
                  Kind::accepted,
                  "t\xC3\xA9",
                  {}},
        LoginCase{"UnknownCharsetReadAsUtf8",
                  reply(200, "{\"result\": true, \"data\": {\"refresh_token\": \"t\xC3\xA9\"}}",
                        "application/json; charset=x-no-such-charset"),
                  Kind::accepted,
                  "t\xC3\xA9",
                  {}},
        LoginCase{"WithoutCharsetLatin1IsNotJson",
                  reply(200, "{\"result\": true, \"data\": {\"refresh_token\": \"t\xE9-CANARY\"}}"),
                  Kind::failed,
                  "",
                  {"the reply body is not JSON text"}}),
    [](const testing::TestParamInfo<LoginCase> &info) { return info.param.name; });

// Like LoginCase, but for decide_node_list, whose result can be a list, a partial list or none.
struct NodeListCase {
    std::string name;
    net::Outcome outcome;
    // nullopt and an empty list are different results. nullopt stands for no reply, a status other
    // than 200 or an address that is not a text. An empty list comes from a body that cannot be
    // used, from data that counts as false, or from a first record that is broken.
    std::optional<Addresses> addresses;
    // Where "data" was found its text comes first, followed by a "request exception" line if the
    // walk over the records broke off. Unlike the login, a missing reply is not reported here.
    Lines lines;
};

void PrintTo(const NodeListCase &c, std::ostream *out) {
    *out << c.name;
}

class NodeListReply : public testing::TestWithParam<NodeListCase> {};

// The lines matter as much as the value: several rows yield the same empty list and differ in
// nothing but what was written.
TEST_P(NodeListReply, YieldsTheAddressesAndWritesTheDataAndWhatWasWrong) {
    const NodeListCase &c = GetParam();
    StdoutCapture capture;
    // Compares optionals, so a case that expects nullopt fails on an empty list and the other way
    // round.
    EXPECT_EQ(decide_node_list(c.outcome).value, c.addresses);
    EXPECT_EQ(capture.lines(), c.lines);
}

// Would yield one address with status 200; with 401 and 201 it shows that the status is judged
// before the body.
const char *const kGoodList = R"({"data": [{"dedicatedip": "10.0.0.1"}]})";

INSTANTIATE_TEST_SUITE_P(
    Table, NodeListReply,
    testing::Values(
        NodeListCase{"NoReply", no_reply(kRefused), std::nullopt, {}},
        NodeListCase{"Status401", reply(401, kGoodList), std::nullopt, {}},
        NodeListCase{"Status201", reply(201, kGoodList), std::nullopt, {}},
        NodeListCase{"Status500", reply(500, "<html>oops</html>", "text/html"), std::nullopt, {}},
        NodeListCase{"NotJson",
                     reply(200, "<html>oops</html>", "text/html"),
                     Addresses{},
                     {"request exception: the reply body is not JSON text"}},
        NodeListCase{"JsonArray",
                     reply(200, R"([{"dedicatedip": "10.0.0.1"}])"),
                     Addresses{},
                     {"request exception: the reply body is not a JSON object"}},
        NodeListCase{"NoData",
                     reply(200, R"({"result": true})"),
                     Addresses{},
                     {"request exception: 'data'"}},
        NodeListCase{"DataEmptyArray", reply(200, R"({"data": []})"), Addresses{}, {"[]"}},
        NodeListCase{"DataNull", reply(200, R"({"data": null})"), Addresses{}, {"null"}},
        NodeListCase{"DataFalse", reply(200, R"({"data": false})"), Addresses{}, {"false"}},
        NodeListCase{"DataZero", reply(200, R"({"data": 0})"), Addresses{}, {"0"}},
        // A text is written as it is, the empty one as an empty line.
        NodeListCase{"DataEmptyText", reply(200, R"({"data": ""})"), Addresses{}, {""}},
        NodeListCase{"DataEmptyObject", reply(200, R"({"data": {}})"), Addresses{}, {"{}"}},
        NodeListCase{"DataText",
                     reply(200, R"({"data": "10.0.0.1"})"),
                     Addresses{},
                     {"10.0.0.1", "request exception: 'data' is not an array"}},
        NodeListCase{
            "DataObject",
            reply(200, R"({"data": {"dedicatedip":"10.0.0.1"}})"),
            Addresses{},
            {R"({"dedicatedip": "10.0.0.1"})", "request exception: 'data' is not an array"}},
        NodeListCase{"AllRecordsInOrderWithDuplicatesAndEmptyTexts",
                     reply(200, R"({"result":true,"data":[{"dedicatedip":"10.0.0.1","name":"a"},)"
                                R"({"dedicatedip":"node.example"},{"dedicatedip":"10.0.0.1"},)"
                                R"({"dedicatedip":""}]})"),
                     Addresses{"10.0.0.1", "node.example", "10.0.0.1", ""},
                     {R"([{"dedicatedip": "10.0.0.1", "name": "a"}, {"dedicatedip": )"
                      R"("node.example"}, {"dedicatedip": "10.0.0.1"}, {"dedicatedip": ""}])"}},
        NodeListCase{"SecondRecordWithoutAddress",
                     reply(200, R"({"data": [{"dedicatedip": "10.0.0.1"}, {"ip": "10.0.0.2"},)"
                                R"( {"dedicatedip": "10.0.0.3"}]})"),
                     Addresses{"10.0.0.1"},
                     {R"([{"dedicatedip": "10.0.0.1"}, {"ip": "10.0.0.2"}, )"
                      R"({"dedicatedip": "10.0.0.3"}])",
                      "request exception: 'dedicatedip'"}},
        NodeListCase{"RecordNotAnObject",
                     reply(200, R"({"data": [{"dedicatedip": "10.0.0.1"}, "10.0.0.2"]})"),
                     Addresses{"10.0.0.1"},
                     {R"([{"dedicatedip": "10.0.0.1"}, "10.0.0.2"])",
                      "request exception: a node record is not an object"}},
        NodeListCase{"FirstRecordNotAnObject",
                     reply(200, R"({"data": [null, {"dedicatedip": "10.0.0.2"}]})"),
                     Addresses{},
                     {R"([null, {"dedicatedip": "10.0.0.2"}])",
                      "request exception: a node record is not an object"}},
        NodeListCase{"AddressANumber",
                     reply(200, R"({"data": [{"dedicatedip": "10.0.0.1"}, {"dedicatedip": 7}]})"),
                     std::nullopt,
                     {R"([{"dedicatedip": "10.0.0.1"}, {"dedicatedip": 7}])"}},
        NodeListCase{"AddressNull",
                     reply(200, R"({"data": [{"dedicatedip": null}]})"),
                     std::nullopt,
                     {R"([{"dedicatedip": null}])"}},
        NodeListCase{"AddressANumberThenARecordWithoutOne",
                     reply(200, R"({"data": [{"dedicatedip": 7}, {}]})"),
                     std::nullopt,
                     {R"([{"dedicatedip": 7}, {}])", "request exception: 'dedicatedip'"}},
        NodeListCase{"Latin1Charset",
                     reply(200,
                           "{\"data\": [{\"dedicatedip\": \"n\xF6"
                           "de\"}]}",
                           "application/json; charset=ISO-8859-1"),
                     Addresses{"n\xC3\xB6"
                               "de"},
                     {R"([{"dedicatedip": "n\u00f6de"}])"}},
        // Nested this deep, copying the data overflowed the stack and ended the program.
        NodeListCase{
            "DataNestedTooDeep",
            reply(200, "{\"data\": " + std::string(100000, '[') + std::string(100000, ']') + "}"),
            Addresses{},
            {"request exception: the reply body is not JSON text"}}),
    [](const testing::TestParamInfo<NodeListCase> &info) { return info.param.name; });

// ---- Why an exchange failed ----

enum class Decider { login, node_list };

// Covers the kind of failure that both deciders return beside their value. One table serves the
// two, so the same situations can be compared for login and node list.
struct KindCase {
    std::string name;
    // Selects the function that is given the outcome; the case says nothing about the value that
    // function returns.
    Decider decider;
    net::Outcome outcome;
    // "none" means that the service gave an answer, not that the answer was favourable: a rejected
    // login and a node list with null data both expect it.
    net::FailureKind kind;
};

void PrintTo(const KindCase &c, std::ostream *out) {
    *out << c.name;
}

// The fixture shares its name with net::FailureKind, so the enumeration has to be written with its
// namespace throughout this part.
class FailureKind : public testing::TestWithParam<KindCase> {};

// Without a reply the transport's own kind must come through unchanged. With one, a wrong status
// gives "status", an unusable body gives "reply" and a proper answer gives "none".
TEST_P(FailureKind, PassesTheTransportsOnAndNamesWhatWasWrongWithAReply) {
    const KindCase &c = GetParam();
    // Its lines are not compared here; it keeps what the deciders write out of the test output.
    StdoutCapture capture;
    // The two deciders return different value types, so the condition picks between their kind
    // members, which have the same type.
    EXPECT_EQ(c.decider == Decider::login ? decide_login(c.outcome).kind
                                          : decide_node_list(c.outcome).kind,
              c.kind);
}

// Unlike no_reply(), sets a definite kind, so that a decider which dropped it or put its own in
// place would be noticed.
net::Outcome refused() {
    return net::Outcome{std::nullopt, kRefused, net::FailureKind::connect};
}

// "NodeListCutShort" breaks at its second record and expects "reply", although NodeListReply shows
// that such a reply keeps the addresses read before the break. A caller can therefore meet a list
// with entries together with a failure kind, and must not take one as proof against the other.
// "LoginNoToken" passes the "result" check with the number 1 and fails at the empty "data" object.
INSTANTIATE_TEST_SUITE_P(
    Table, FailureKind,
    testing::Values(
        KindCase{"LoginNoReply", Decider::login, refused(), net::FailureKind::connect},
        KindCase{"LoginStatus500", Decider::login, reply(500, kAcceptedBody),
                 net::FailureKind::status},
        KindCase{"LoginNotJson", Decider::login, reply(200, "<html>"), net::FailureKind::reply},
        KindCase{"LoginNoToken", Decider::login, reply(200, R"({"result": 1, "data": {}})"),
                 net::FailureKind::reply},
        KindCase{"LoginRejectedIsAnAnswer", Decider::login, reply(200, R"({"result": false})"),
                 net::FailureKind::none},
        KindCase{"LoginAccepted", Decider::login, reply(200, kAcceptedBody),
                 net::FailureKind::none},
        KindCase{"NodeListNoReply", Decider::node_list, refused(), net::FailureKind::connect},
        KindCase{"NodeListStatus401", Decider::node_list, reply(401, kGoodList),
                 net::FailureKind::status},
        KindCase{"NodeListNotJson", Decider::node_list, reply(200, "<html>"),
                 net::FailureKind::reply},
        KindCase{"NodeListCutShort", Decider::node_list,
                 reply(200, R"({"data": [{"dedicatedip": "a"}, {}]})"), net::FailureKind::reply},
        KindCase{"NodeListAddressNotText", Decider::node_list,
                 reply(200, R"({"data": [{"dedicatedip": 7}]})"), net::FailureKind::reply},
        KindCase{"NodeListDataNull", Decider::node_list, reply(200, R"({"data": null})"),
                 net::FailureKind::none},
        KindCase{"NodeListGood", Decider::node_list, reply(200, kGoodList),
                 net::FailureKind::none}),
    [](const testing::TestParamInfo<KindCase> &info) { return info.param.name; });

}  // namespace
