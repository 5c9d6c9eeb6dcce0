// Why an exchange with a node failed, as each reply decision gives it beside its result, and what
// a failed reply tells beyond that (whether to send it again, an unknown upload, a damaged part);
// the outcomes are handed over directly, without a network. The results and lines themselves are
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

// Names the function that judges an exchange. The same outcome can count differently in each, so
// every row has to say which one it means.
enum class Decider { listing, create, part, completion };

// One row of the table: an outcome, the function it is handed to and the failure kind expected
// back.
struct KindCase {
    std::string name;
    Decider decider;
    net::Outcome outcome;
    // Kind::none means that the function took the exchange as a success.
    Kind kind;
};

// GoogleTest finds this overload through the namespace of the row's type, so it has to stay beside
// that type. Without it a failing row would be printed as raw bytes instead of its name.
void PrintTo(const KindCase &c, std::ostream *out) {
    *out << c.name;
}

// An exchange that brought a reply. The transport's own kind is none here, so a failure kind in
// the result can only come from the judgement of the status or the body.
net::Outcome reply(long status, std::string body) {
    return net::Outcome{net::Reply{status, std::move(body), "application/json"}, {}, Kind::none};
}

// An exchange without a reply. The kind is the transport's own and has to come out of every
// decision unchanged; the description is filler that the table does not compare.
net::Outcome none(Kind kind) {
    return net::Outcome{std::nullopt, "the transport's description", kind};
}

// Lets one table serve four functions whose results differ in type: only the `kind` member is
// taken, and the value beside it is dropped.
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
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // that warns about unhandled enumerators can point here when one is added.
    return Kind::none;
}

class NodeFailureKind : public testing::TestWithParam<KindCase> {};

TEST_P(NodeFailureKind, PassesTheTransportsOnAndNamesWhatWasWrongWithAReply) {
    const KindCase &c = GetParam();
    // The decisions may write lines to standard output; the capture keeps them out of the test's
    // own output. What was written is not compared here.
    StdoutCapture capture;
    EXPECT_EQ(kind_of(c.decider, c.outcome), c.kind);
}

// The rows pin where the four differ. Status 201 fails a listing or a part even though the body is
// well formed, while a create with status 500 passes because it carries an id. A null upload id is
// a bad reply, but a null etag counts as present. A completion is judged by its status alone, so
// "<html>" with 200 passes. Row names become test names, so they must be unique and hold only
// letters, digits and underscores.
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

// A listing reply that a node accepts: its keys and its one `links` line must be those of the
// parsed reply, whichever way the reply is read.
struct BodyCase {
    std::string name;
    // The whole reply text. Each entry of its `links` needs a textual key, since the check below
    // reads that key without asking first.
    std::string body;
};

// Prints the name alone; some bodies here run to a hundred thousand characters and would bury a
// failure message.
void PrintTo(const BodyCase &c, std::ostream *out) {
    *out << c.name;
}

std::string case_name(const testing::TestParamInfo<BodyCase> &info) {
    return info.param.name;
}

// Works out the expectation from a full parse of the same text and compares it with what
// decide_listing returns and prints. The tables therefore need no expected values, but a mistake
// in parse_json or to_ascii_json itself would not show here. It returns void because the ASSERT
// macros require that, and a failed ASSERT leaves only this helper, not the calling test.
void expect_keys_and_line_of_parsed_reply(const std::string &body) {
    const std::optional<Json> parsed = parse_json(body);
    ASSERT_TRUE(parsed.has_value());
    TextList expected_keys;
    for (const Json &entry : parsed->at("links")) {
        // For {"key": "a", "size": 1, "key": "b"} the parse has already settled the repeat, so the
        // expected key is "b".
        expected_keys.push_back(entry.at("key").get_ref<const std::string &>());
    }
    // Has to stand before decide_listing, because the line is written during that call.
    StdoutCapture capture;
    const std::optional<TextList> keys = decide_listing(reply(200, body)).value;
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(*keys, expected_keys);
    // Compares the whole list of captured lines, so a second line or a missing one fails as well
    // as a wrong text.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{to_ascii_json(parsed->at("links"))});
}

// Member names inside a listing's entries, repeated or not, at every level (of two members of one
// name the last counts, in the place of the first), however far apart the two names stand.

// An entry with `count` members "m0", "m1", … after its key, then `tail` (", …" or nothing).
std::string wide_entry(int count, const std::string &tail) {
    std::string entry = R"({"key": "wide")";
    for (int i = 0; i < count; ++i) {
        entry += R"(, "m)" + std::to_string(i) + R"(": )" + std::to_string(i);
    }
    return entry + tail + "}";
}

// A suite of its own, so that its table can be called `Table` like the others; the suite name
// keeps the test names apart.
class ListingMemberNames : public testing::TestWithParam<BodyCase> {};

TEST_P(ListingMemberNames, GiveTheKeysAndLineOfTheParsedReply) {
    expect_keys_and_line_of_parsed_reply(GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ListingMemberNames,
    testing::Values(
        BodyCase{"SameNameInSiblingObjects",
                 R"({"links": [{"key": "a", "m": {"x": 1, "y": 2}, "n": {"y": 3, "x": 4}}]})"},
        BodyCase{"SameNameOnEveryLevel",
                 R"({"links": [{"key": "a", "x": {"x": {"x": [{"x": 1}, {"x": 2}]}}}]})"},
        BodyCase{
            "SameNamesInEveryEntry",
            R"({"links": [{"key": "a", "s": 1}, {"key": "b", "s": 2}, {"s": 3, "key": "c"}]})"},
        BodyCase{
            "KeyInsideANestedObject",
            R"({"links": [{"key": "a", "o": {"key": "b"}}, {"o": {"key": "c"}, "key": "d"}]})"},
        BodyCase{"NamesThatDifferByCaseOrBlank",
                 R"({"links": [{"key": "a", "X": 1, "x": 2, "x ": 3, "": 4, " ": 5}]})"},
        BodyCase{"RepeatedKeyTheLastCounts",
                 R"({"links": [{"key": "a", "size": 1, "key": "b"}, {"key": "c"}]})"},
        BodyCase{"RepeatWrittenWithAnEscape",
                 R"({"links": [{"key": "a", "x": 1, "\u0078": 2}, {"key": "\u00fc"}]})"},
        BodyCase{"RepeatedEmptyName", R"({"links": [{"key": "a", "": 1, "": [2]}]})"},
        BodyCase{"RepeatAfterANestedObjectClosed",
                 R"({"links": [{"key": "a", "o": {"p": 1, "q": 2}, "p": 3, "o": 4}]})"},
        BodyCase{"RepeatInsideAListOfObjects",
                 R"({"links": [{"key": "a", "l": [{"x": 1, "x": 2}, {"x": 3}]}, {"key": "b"}]})"},
        BodyCase{"RepeatInALaterEntryOnly",
                 R"({"links": [{"key": "a", "s": 1}, {"key": "b", "s": 2, "t": 3, "s": 4}]})"},
        BodyCase{"WideEntryWithoutRepeat",
                 R"({"links": [)" + wide_entry(5000, "") + R"(, {"key": "next"}]})"},
        BodyCase{"WideEntryRepeatingItsFirstMember",
                 R"({"links": [)" + wide_entry(5000, R"(, "m0": "last")") + "]}"},
        BodyCase{"WideEntryRepeatingItsKeyAtTheEnd",
                 R"({"links": [)" + wide_entry(5000, R"(, "key": "moved")") + "]}"},
        BodyCase{"RepeatAsTheEighthName",
                 R"({"links": [)" + wide_entry(6, R"(, "m0": "last")") + "]}"},
        BodyCase{"RepeatAsTheNinthName",
                 R"({"links": [)" + wide_entry(7, R"(, "m0": "last")") + "]}"},
        BodyCase{"RepeatOfTheLastAsTheTenthName",
                 R"({"links": [)" + wide_entry(8, R"(, "m7": "last")") + "]}"},
        BodyCase{"EntriesOfSomeNamesAfterAWideOne",
                 R"({"links": [)" + wide_entry(5000, "") + ", " + wide_entry(9, "") + ", " +
                     wide_entry(3, "") + ", " + wide_entry(12, R"(, "m3": "last")") + "]}"}),
    case_name);

// A plain reply's `links` line is its text with the line's blanks: replies written compact (as
// the local service writes them), with the line's blanks (as other nodes do) and with blanks
// anywhere JSON allows them, commas, colons and blanks inside texts left as they are, and
// replies long enough to be written in many pieces.
std::string long_body(int entries, const std::string &comma, const std::string &colon) {
    std::string body = "{\"links\"" + colon + "[";
    for (int i = 0; i < entries; ++i) {
        // The separator goes before each entry but the first, so none trails after the last one,
        // which JSON would not allow.
        body += (i == 0 ? "" : comma) + "{\"key\"" + colon + "\"dir/file" + std::to_string(i) +
                ".bin\"" + comma + "\"size\"" + colon + std::to_string(i) + "}";
    }
    return body + "]}";
}

// Runs the same check as ListingMemberNames, but its table varies the blanks and the length of the
// text rather than the names.
class ListingLayout : public testing::TestWithParam<BodyCase> {};

TEST_P(ListingLayout, GivesTheKeysAndLineOfTheParsedReply) {
    expect_keys_and_line_of_parsed_reply(GetParam().body);
}

// The expected line is the same for any layout of one content, so "Compact" and "BlanksEverywhere"
// both have to come out with one blank after each comma and colon. SeparatorsInsideTexts holds the
// opposite rule: `a,b:c ` is a text and gains or loses nothing. In LinksAmongOtherMembers only the
// outer `links` counts, giving the key "a", and in LaterLinksReplacesEarlier only "b" is left. The
// large number lies above 2^53, so a detour through a double would change its digits.
INSTANTIATE_TEST_SUITE_P(
    Table, ListingLayout,
    testing::Values(
        BodyCase{"LineBlanks", R"({"links": [{"key": "a", "size": 1}, {"key": "b"}]})"},
        BodyCase{"Compact", R"({"links":[{"key":"a","size":1},{"key":"b","n":[1,2],"o":{}}]})"},
        BodyCase{
            "BlanksEverywhere",
            " {\t\"links\" :\r\n[ { \"key\" : \"a\" , \"l\" : [ 1 ,2 ] } ,\n{\"key\":\"b\"} ] } "},
        BodyCase{"TwoBlanksAfterAComma", R"({"links": [{"key": "a",  "size": 1}]})"},
        BodyCase{"TabAfterAColon", "{\"links\": [{\"key\":\t\"a\", \"size\": 1}]}"},
        BodyCase{"NewlineAfterAComma", "{\"links\": [{\"key\": \"a\",\n\"size\": 1}]}"},
        BodyCase{"BlankBeforeAComma", R"({"links": [{"key": "a" , "size": 1}]})"},
        BodyCase{"SeparatorsInsideTexts",
                 R"({"links":[{"key":"a,b:c ","x":" :, ","y": "d, e: f"},{"key":",: "}]})"},
        BodyCase{"EmptyListsAndObjectsWithBlanks",
                 R"({"links":[{"key":"a","l":[ ],"o":{ },"n":[[],{}]}]})"},
        BodyCase{"EmptyLinksWithBlanks", R"({"links": [ ]})"},
        BodyCase{
            "LiteralsAndNumbers",
            R"({"links":[{"key":"a","t":true,"f":false,"n":null,"z":0,"big":999999999999999999}]})"},
        BodyCase{"LinksAmongOtherMembers",
                 R"({"n":1,"links":[{"key":"a"}],"m":[1, 2],"o":{"links":[]}})"},
        BodyCase{"LaterLinksReplacesEarlier",
                 R"({"links":[{"key":"a"}],"links" :  [{"key":"b","s":1}]})"},
        BodyCase{"LongCompact", long_body(5000, ",", ":")},
        BodyCase{"LongWithLineBlanks", long_body(5000, ", ", ": ")},
        BodyCase{"LongWithOtherBlanks", long_body(5000, " ,\n", " :  ")},
        BodyCase{"LongTextAmongCompactEntries", R"({"links":[{"key":"a","s":1},{"key":")" +
                                                    std::string(100000, 'k') +
                                                    R"(","s":2},{"key":"b","s":3}]})"}),
    case_name);

// ---- which failed exchanges may do better a moment later ----

struct RetryCase {
    const char *name;
    net::Outcome outcome;
    bool transient;
    // The stricter of the two: a timeout is transient, yet the request may already have reached
    // the node, so this stays false for it.
    bool never_sent;
};

void PrintTo(const RetryCase &row, std::ostream *out) {
    *out << row.name;
}

class RetryDecision : public ::testing::TestWithParam<RetryCase> {};

// Both functions are asked about the same outcome, so each row also fixes how their answers go
// together.
TEST_P(RetryDecision, SendsAgainOnlyWhatFailedOnTheWay) {
    EXPECT_EQ(transient(GetParam().outcome), GetParam().transient);
    EXPECT_EQ(never_sent(GetParam().outcome), GetParam().never_sent);
}

net::Outcome failed(net::FailureKind kind) {
    return {std::nullopt, "x", kind};
}
// Leaves the failure kind out, so it keeps the default of net::Outcome. The body is empty: these
// rows must be decided by the status alone.
net::Outcome answered(long status) {
    return {net::Reply{status, "", ""}, ""};
}

// Only the refused connection is both transient and never sent. Of the other transport failures, a
// timeout, a closed and a cut-off connection are worth another try, while a TLS failure and an
// oversized reply are not. Among the replies 408, 429, 500 and 503 are transient; 400, 401 and 404
// are not, and neither is 200, which is no failure at all.
INSTANTIATE_TEST_SUITE_P(
    Rows, RetryDecision,
    ::testing::Values(RetryCase{"refused_connection", failed(net::FailureKind::connect), true,
                                true},
                      RetryCase{"time_limit", failed(net::FailureKind::timeout), true, false},
                      RetryCase{"closed", failed(net::FailureKind::closed), true, false},
                      RetryCase{"reset", failed(net::FailureKind::cut_off), true, false},
                      RetryCase{"certificate", failed(net::FailureKind::tls), false, false},
                      RetryCase{"too_large", failed(net::FailureKind::too_large), false, false},
                      RetryCase{"status_408", answered(408), true, false},
                      RetryCase{"status_429", answered(429), true, false},
                      RetryCase{"status_500", answered(500), true, false},
                      RetryCase{"status_503", answered(503), true, false},
                      RetryCase{"status_400", answered(400), false, false},
                      RetryCase{"status_401", answered(401), false, false},
                      RetryCase{"status_404", answered(404), false, false},
                      RetryCase{"status_200", answered(200), false, false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- what a reply says of the upload and of a part ----

struct UploadReplyCase {
    const char *name;
    net::Outcome outcome;
    bool upload_unknown;
    bool digest_refused;
};

void PrintTo(const UploadReplyCase &row, std::ostream *out) {
    *out << row.name;
}

class UploadReplyReading : public ::testing::TestWithParam<UploadReplyCase> {};

TEST_P(UploadReplyReading, TellsAnUnknownUploadAndARefusedDigest) {
    EXPECT_EQ(upload_unknown(GetParam().outcome), GetParam().upload_unknown);
    EXPECT_EQ(digest_refused(GetParam().outcome), GetParam().digest_refused);
}

// Like answered, but with a body, since some of these answers hang on its words as well as on the
// status.
net::Outcome answered_with(long status, std::string body) {
    return {net::Reply{status, std::move(body), ""}, ""};
}

// A 404 means an unknown upload even with an empty body, whereas with 400 the words decide: "never
// sent" points to the upload, "BadDigest" or "Content-MD5" to a damaged part. The same words under
// 409 or 500 count for nothing, so status and text must be matched together. An outcome without a
// reply gives false twice, which means the functions have to cope with an absent reply.
INSTANTIATE_TEST_SUITE_P(
    Rows, UploadReplyReading,
    ::testing::Values(
        UploadReplyCase{"not_found", answered_with(404, ""), true, false},
        UploadReplyCase{"parts_never_sent", answered_with(400, "part 3 was never sent"), true,
                        false},
        UploadReplyCase{"bad_digest_s3", answered_with(400, "<Code>BadDigest</Code>"), false, true},
        UploadReplyCase{"bad_digest_bundled",
                        answered_with(400, "the part is not what its Content-MD5 says"), false,
                        true},
        UploadReplyCase{"other_refusal", answered_with(400, "bad part number"), false, false},
        UploadReplyCase{"digest_words_in_another_status",
                        answered_with(500, "its Content-MD5 says"), false, false},
        UploadReplyCase{"never_sent_words_in_another_status", answered_with(409, "never sent"),
                        false, false},
        UploadReplyCase{"no_reply", failed(net::FailureKind::closed), false, false}),
    [](const auto &info) { return std::string(info.param.name); });

struct EtagCase {
    const char *name;
    // Held as JSON rather than text because a node's etag may be of another type; the last two
    // rows pass a number and null.
    Json etag;
    // False also covers an etag that cannot be compared, so it does not prove that the part
    // arrived intact.
    bool contradicts;
};

void PrintTo(const EtagCase &row, std::ostream *out) {
    *out << row.name;
}

class EtagCheck : public ::testing::TestWithParam<EtagCase> {};

// The digest that each row's etag is held against: 32 hex digits in lower case, without quotes.
const std::string kAbc = "900150983cd24fb0d6963f7d28e17f72";

TEST_P(EtagCheck, TakesOnlyThirtyTwoHexDigitsForAnMd5) {
    EXPECT_EQ(etag_contradicts(GetParam().etag, kAbc), GetParam().contradicts);
}

// Two rows contradict: one differs in the last digit, the other in the first and inside quotes, so
// a quoted etag is still compared. Letter case does not matter. Anything that is not exactly 32
// hex digits, bare or within a pair of quotes, is no evidence: 31 digits, a "-2" suffix, a W/
// prefix or a single quote mark all give false. Treating those as a mismatch would reject parts
// from nodes whose etags are not plain MD5 digests.
INSTANTIATE_TEST_SUITE_P(
    Rows, EtagCheck,
    ::testing::Values(EtagCase{"same", kAbc, false},
                      EtagCase{"same_upper_case", "900150983CD24FB0D6963F7D28E17F72", false},
                      EtagCase{"same_quoted", "\"" + kAbc + "\"", false},
                      EtagCase{"other", "900150983cd24fb0d6963f7d28e17f73", true},
                      EtagCase{"other_quoted", "\"000150983cd24fb0d6963f7d28e17f72\"", true},
                      EtagCase{"opaque", "v1-part-7", false},
                      EtagCase{"thirty_two_not_hex", std::string(32, 'z'), false},
                      EtagCase{"multipart_style", "\"" + kAbc + "-2\"", false},
                      EtagCase{"weak", "W/\"" + kAbc + "\"", false},
                      EtagCase{"thirty_one_digits", kAbc.substr(1), false},
                      EtagCase{"quote_on_one_side", "\"" + kAbc, false},
                      EtagCase{"number", 17, false}, EtagCase{"null", nullptr, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
