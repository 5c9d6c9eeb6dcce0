/*
 * Runs the node client's exchanges (listing files, creating an upload, sending a part, completing
 * the upload) against a TLS peer on loopback. The fixture puts the node address and the access
 * token into the client state, which the client calls read, and provides a directory for staging
 * files. A test sets the peer's reply first, then starts capturing stdout, makes its calls, and
 * compares up to three things: the returned value, the requests the peer recorded and the lines
 * written. Tables of replies cover how each exchange treats statuses, malformed bodies and broken
 * connections. The last group covers node addresses and upload ids with which no request may leave
 * the client, and names that must be used as given.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/client_state.h"
#include "core/settings.h"
#include "multipart.h"
#include "storage/node_client.h"
#include "support/stdout_capture.h"
#include "support/tls_peer.h"

namespace {

namespace fs = std::filesystem;
using testing_support::PeerReply;
using testing_support::ReceivedRequest;
using testing_support::StdoutCapture;
using testing_support::TlsPeer;
using Lines = std::vector<std::string>;

// Also searched for in the captured output, so it must be a text that no expected line contains by
// chance.
const std::string kToken = "tok-5e1f.secret";
const std::string kNoNode = "request exception: no node selected";
const std::string kNotPlain =
    "request exception: the node address is not a plain host name or IP address";
const std::string kIdNotText = "request exception: the upload id is not a JSON text";
// Bytes a careless multipart writer or reader would trip over.
const std::string kChunkBytes = std::string("\r\n--\0\xff\r\n\r\nPK\x03\x04", 14) + "end\r\n";
// Used where a table has a stalled row: one second runs out well before the peer's three-second
// stall, and gives the expected "1000 ms" in the message.
const net::TimeLimit kShortLimit{std::chrono::seconds(1), std::chrono::seconds(1)};

// The peer has to listen on the port the client will connect to, so both take it from the same
// setting.
std::uint16_t node_port() {
    return static_cast<std::uint16_t>(std::stoi(std::string(Config::ipfs_port)));
}

// This form names the port whatever it is, whereas node_address::listing_url leaves out 443, so a
// listing address built here fits only another port.
std::string node_url(const std::string &target) {
    return "https://127.0.0.1:" + std::string(Config::ipfs_port) + target;
}

// Dereferences the parse result unchecked, so pass only texts known to be valid JSON, as the
// tables' expected results and etags are.
Json json(const std::string &text) {
    return *parse_json(text);
}

// Works on its own copy of the reply. The exchanges differ in what this fault does to them:
// creating an upload and sending a part fail without a status line, while completing an upload
// still succeeds on a 200.
PeerReply cut_off(PeerReply reply) {
    reply.fault = PeerReply::Fault::close_mid_body;
    return reply;
}

// The body holds both an upload_id and an etag, so a client that waited out the stall would return
// "late" and fail the test, whichever of the two exchanges is running.
PeerReply stalled(std::chrono::milliseconds duration) {
    PeerReply reply = PeerReply::json(200, R"({"upload_id": "late", "etag": "late"})");
    reply.fault = PeerReply::Fault::stall;
    reply.stall_for = duration;
    return reply;
}

// Lines as written; an expected line ending in "*" stands for any line that begins with the rest
// (the wording of a transport failure is libcurl's).
void expect_lines(const Lines &actual, const Lines &expected) {
    // A fatal assertion leaves only this function, and the calling test carries on. Leaving here
    // keeps the loop from indexing past the end of a shorter list.
    ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::string &want = expected[i];
        // The test for an empty line comes first because back() needs at least one character. For
        // "request exception: *" the star is dropped, rfind with position 0 matches only at the
        // start of the line, and the size check asks for at least one character after the prefix.
        if (!want.empty() && want.back() == '*') {
            EXPECT_EQ(actual[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << actual[i];
            EXPECT_GT(actual[i].size(), want.size() - 1) << "a failure without description";
        } else {
            EXPECT_EQ(actual[i], want);
        }
    }
}

// A node on loopback at the upload port, selected in the client state, and a directory for
// staging files.
class NodeClient : public ::testing::Test {
  protected:
    // Both values are set before each test because tests overwrite the node address in the state.
    // A test that needs another node changes it after this has run.
    void SetUp() override {
        client_state().gl_ipfs_url = "127.0.0.1";
        client_state().gl_access_token = kToken;
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the
        // directory's final name can be taken from that buffer only after the call.
        std::string name = ::testing::TempDir() + "node-client-XXXXXX";
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        dir_ = name;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Binary mode keeps line breaks as they are. The stream is a temporary that closes at the end
    // of its statement, so the file is complete on disk before its path is returned.
    std::string stage(const std::string &name, const std::string &bytes = kChunkBytes) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // The handler keeps its own copy of the reply, so it stays valid after this function returns,
    // and every request of the test gets the same answer until another handler is set.
    void answer(PeerReply reply) {
        peer_.on_request([reply](const ReceivedRequest &) { return reply; });
    }

    // Built with the fixture, hence listening before SetUp runs. gtest makes a new fixture for
    // each test, so the requests recorded here belong to one test.
    TlsPeer peer_{"127.0.0.1", node_port()};
    std::string dir_;
};

// ---- What goes on the wire ----

struct NameCase {
    // Becomes part of the test's name, so it must be unique within its table and hold only
    // letters, digits and underscores.
    std::string label;
    std::string name;
    std::string encoded;
};

// gtest finds this function through the namespace of the parameter's type and prints the label in
// place of the object's raw bytes.
void PrintTo(const NameCase &c, std::ostream *out) {
    *out << c.label;
}

class AddressBytes : public NodeClient, public ::testing::WithParamInterface<NameCase> {};

TEST_P(AddressBytes, FileNameAndUploadIdArePercentEncodedInPathAndQuery) {
    const NameCase &c = GetParam();
    // Creation and completion are both POST requests and get the same reply. That does no harm, as
    // completion goes by the status and needs nothing from the body.
    peer_.on_request([](const ReceivedRequest &request) {
        return request.method == "PUT" ? PeerReply::json(200, R"({"etag": "e3"})")
                                       : PeerReply::json(200, R"({"upload_id": "id 1/+&=?"})");
    });
    // Blank, slash, plus, ampersand, equals sign and question mark become %20, %2F, %2B, %26, %3D
    // and %3F. The same encoded id is expected in the part's address and in the completion's.
    const std::string id_encoded = "id%201%2F%2B%26%3D%3F";
    StdoutCapture capture;
    const std::optional<UploadId> id = create_upload(c.name, "NoneType");
    ASSERT_EQ(id, Json("id 1/+&=?"));
    ASSERT_TRUE(put_part(c.name, *id, 3, stage("c_3part")).has_value());
    // The only part has number 3, which shows that the completion text repeats the numbers it is
    // given and does not count from 1.
    ASSERT_TRUE(finish_mp(c.name, "NoneType", *id, {{3, "e3"}}));

    const std::vector<ReceivedRequest> requests = peer_.requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string create =
        "/mp/" + c.encoded + "?file=" + c.encoded + "&content_type=NoneType&upload_id";
    const std::string part = "/mp/" + c.encoded + "?upload_id=" + id_encoded + "&part_number=3";
    const std::string completion = "/mp/" + c.encoded + "?file=" + c.encoded +
                                   "&content_type=NoneType&upload_id=" + id_encoded;
    EXPECT_EQ(requests[0].target, create);
    EXPECT_EQ(requests[1].target, part);
    EXPECT_EQ(requests[2].target, completion);
    // Each exchange writes two lines. Creation and part write their address and then the status,
    // while completion writes the text it sends in place of its address.
    expect_lines(capture.lines(), {node_url(create), "200", node_url(part), "200",
                                   R"({"parts": [{"part_number": 3, "etag": "e3"}]})", "200"});
}

// Encoding works byte by byte on the UTF-8 name, so the umlaut C3 BC becomes %C3%BC. The slash is
// encoded too, which keeps "dir/file" a single path segment after /mp/, and a percent sign becomes
// %25 so that decoding once gives the name back. The non-ASCII name is split into two literals
// because the "e" after \x9F would otherwise be read as another digit of the escape.
INSTANTIATE_TEST_SUITE_P(
    Names, AddressBytes,
    ::testing::Values(NameCase{"plain", "report.pdf", "report.pdf"},
                      NameCase{"unreserved", "~a-b_c.d", "~a-b_c.d"},
                      NameCase{"blanks", "my report 2.pdf", "my%20report%202.pdf"},
                      NameCase{"query_characters", "a&b#c?d=e", "a%26b%23c%3Fd%3De"},
                      NameCase{"percent_and_plus", "100%+1.txt", "100%25%2B1.txt"},
                      NameCase{"slash", "dir/file", "dir%2Ffile"},
                      NameCase{"non_ascii",
                               "Gr\xC3\xBC\xC3\x9F"
                               "e \xF0\x9F\x98\x80.txt",
                               "Gr%C3%BC%C3%9Fe%20%F0%9F%98%80.txt"}),
    [](const auto &info) { return info.param.label; });

TEST_F(NodeClient, EveryExchangeCarriesTheBearerTokenAndNothingOfItsOwnBeyondIt) {
    // Every reply offers a cookie, which no later request may carry back.
    peer_.on_request([](const ReceivedRequest &request) {
        // The listing is recognised by its target. One body can serve the other exchanges, since
        // each picks out the member it needs.
        PeerReply reply = request.target == "/nixls"
                              ? PeerReply::json(200, R"({"links": [{"key": "a"}]})")
                              : PeerReply::json(200, R"({"upload_id": "u", "etag": "e"})");
        reply.headers.emplace_back("Set-Cookie", "node_session=1; Path=/");
        return reply;
    });
    StdoutCapture capture;
    // The order of these calls fixes the indexes used below: 0 is the listing, 1 the creation, 2
    // the part and 3 the completion.
    ASSERT_TRUE(list_node_files().has_value());
    ASSERT_TRUE(create_upload("f.bin", "NoneType").has_value());
    ASSERT_TRUE(put_part("f.bin", "u", 1, stage("c_1f.bin")).has_value());
    ASSERT_TRUE(finish_mp("f.bin", "NoneType", "u", {{1, "e"}}));

    const std::vector<ReceivedRequest> requests = peer_.requests();
    ASSERT_EQ(requests.size(), 4u);
    const std::vector<std::string> methods = {"GET", "POST", "PUT", "POST"};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const ReceivedRequest &request = requests[i];
        EXPECT_EQ(request.method, methods[i]);
        // The count is checked besides the value, since a header sent twice could still show the
        // right value.
        EXPECT_EQ(request.header_count("Authorization"), 1u) << request.head;
        EXPECT_EQ(request.header("Authorization"), "Bearer " + kToken);
        EXPECT_EQ(request.header_count("Cookie"), 0u);
        // libcurl can add "Expect: 100-continue" to a request with a body and then wait for the
        // node's interim answer before sending it, so its absence has to be checked on the wire.
        EXPECT_EQ(request.header_count("Expect"), 0u) << request.head;
    }
    EXPECT_EQ(requests[0].target, "/nixls");
    // For a POST, libcurl supplies a form Content-Type of its own unless told otherwise. Neither
    // the empty creation request nor the JSON completion may carry one.
    EXPECT_EQ(requests[1].header_count("Content-Type"), 0u) << requests[1].head;
    EXPECT_EQ(requests[1].header("Content-Length"), "0");
    EXPECT_EQ(requests[1].body, "");
    // Only the beginning is compared, as the boundary that follows is chosen anew for each body. A
    // missing header becomes an empty text and so fails the comparison.
    EXPECT_EQ(
        requests[2].header("Content-Type").value_or("").rfind("multipart/form-data; boundary=", 0),
        0u);
    EXPECT_EQ(requests[3].header_count("Content-Type"), 0u) << requests[3].head;
    EXPECT_EQ(requests[3].header("Content-Length"), std::to_string(requests[3].body.size()));
    // The token is looked for by itself, and the header's name and scheme separately, so that a
    // printed header is noticed even if its token were cut short.
    EXPECT_EQ(capture.text().find(kToken), std::string::npos);
    EXPECT_EQ(capture.text().find("Authorization"), std::string::npos);
    EXPECT_EQ(capture.text().find("Bearer"), std::string::npos);
}

class PartBody : public NodeClient, public ::testing::WithParamInterface<std::string> {};

TEST_P(PartBody, HoldsOnePartWithTheStagingFileNameAndItsBytes) {
    const std::string &file_name = GetParam();
    // The expected name is "c_", the part number and the file name: for part 3 of report.pdf it is
    // c_3report.pdf.
    const std::string staging_name = "c_3" + file_name;
    answer(PeerReply::json(200, R"({"etag": "e3"})"));
    const std::string staged = stage(staging_name);
    ASSERT_EQ(put_part(file_name, "u", 3, staged), Json("e3"));

    const std::vector<ReceivedRequest> requests = peer_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The boundary stands in the Content-Type header, so the body can be taken apart only together
    // with it.
    const auto parts = storage_test::parse_multipart(
        requests[0].header("Content-Type").value_or(""), requests[0].body);
    ASSERT_TRUE(parts.has_value()) << requests[0].body;
    ASSERT_EQ(parts->size(), 1u);
    // The header lines are compared as a complete list, so an extra header or a changed order
    // fails as well. The field name is empty but must still be written as name="".
    EXPECT_EQ(parts->front().header_lines,
              (std::vector<std::string>{
                  "Content-Disposition: form-data; name=\"\"; filename=\"" + staging_name + "\"",
                  "Content-Type: application/octet-stream"}));
    // The chunk contains line breaks, two hyphens and a NUL. Getting it back whole shows that none
    // of these was taken for the end of the part and that its closing line break was not trimmed.
    EXPECT_EQ(parts->front().data, kChunkBytes);
}

INSTANTIATE_TEST_SUITE_P(StagingNames, PartBody,
                         ::testing::Values("report.pdf",
                                           "mein Bericht \xC3\xBC"
                                           "ber \xF0\x9F\x98\x80 & #?%+.bin"));

// The part is named from the file name in UTF-8, whatever bytes the file system gave the staging
// file's name (under a Latin-1 locale, the path carries Latin-1).
TEST_F(NodeClient, ThePartIsNamedInUtf8WhateverTheStagingPathHolds) {
    answer(PeerReply::json(200, R"({"etag": "e"})"));
    // The same letter is the two bytes C3 A9 in the file name and the single byte E9 in the path.
    // A part name cut from the path would carry E9 and fail the search below.
    ASSERT_TRUE(put_part("r\xC3\xA9sum\xC3\xA9.txt", "u", 2, stage("c_2r\xE9sum\xE9.txt")));
    const std::vector<ReceivedRequest> requests = peer_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find("filename=\"c_2r\xC3\xA9sum\xC3\xA9.txt\""), std::string::npos)
        << requests[0].body;
}

TEST_F(NodeClient, AnEmptyChunkIsSentAsAnEmptyPart) {
    answer(PeerReply::json(200, R"({"etag": "e"})"));
    ASSERT_TRUE(put_part("f", "u", 2, stage("c_2f", "")).has_value());
    const std::vector<ReceivedRequest> requests = peer_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto parts = storage_test::parse_multipart(
        requests[0].header("Content-Type").value_or(""), requests[0].body);
    ASSERT_TRUE(parts.has_value());
    // An empty file must still give one part with its headers, not a body without parts. The count
    // is asserted first because front() needs an element.
    ASSERT_EQ(parts->size(), 1u);
    EXPECT_EQ(parts->front().data, "");
}

struct CompletionCase {
    std::string label;
    std::vector<std::string> etags;  // JSON texts as the node sent them, for parts 1, 2, ...
    std::string text;
};

void PrintTo(const CompletionCase &c, std::ostream *out) {
    *out << c.label;
}

class CompletionText : public NodeClient, public ::testing::WithParamInterface<CompletionCase> {};

// The etags go through the JSON parser just as those from a reply would, so the expected text
// shows how parsed values are written again. The same text must appear in the request body and on
// stdout.
TEST_P(CompletionText, IsSentAndWrittenByteForByte) {
    const CompletionCase &c = GetParam();
    std::vector<PartRecord> parts;
    for (const std::string &etag : c.etags) {
        // The size is read before the new record is added, so the first part gets number 1.
        parts.push_back({static_cast<long long>(parts.size() + 1), json(etag)});
    }
    answer(PeerReply::json(200, "{}"));
    StdoutCapture capture;
    ASSERT_TRUE(finish_mp("f", "NoneType", "u", parts));
    const std::vector<ReceivedRequest> requests = peer_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, c.text);
    expect_lines(capture.lines(), {c.text, "200"});
}

INSTANTIATE_TEST_SUITE_P(
    Parts, CompletionText,
    ::testing::Values(
        CompletionCase{"none", {}, R"({"parts": []})"},
        CompletionCase{
            "two",
            {R"("e1")", R"("e2")"},
            R"({"parts": [{"part_number": 1, "etag": "e1"}, {"part_number": 2, "etag": "e2"}]})"},
        CompletionCase{
            "three_in_order",
            {R"("c")", R"("a")", R"("b")"},
            R"({"parts": [{"part_number": 1, "etag": "c"}, {"part_number": 2, "etag": "a"}, {"part_number": 3, "etag": "b"}]})"},
        CompletionCase{"beyond_ascii",
                       {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
                       R"({"parts": [{"part_number": 1, "etag": "\u00e9\u20ac\ud83d\ude00"}]})"},
        CompletionCase{"escaped_in_reply",
                       {R"("\u00E9\ud83d\ude00")"},
                       R"({"parts": [{"part_number": 1, "etag": "\u00e9\ud83d\ude00"}]})"},
        CompletionCase{
            "short_escapes",
            {R"("q\"b\\s/\b\f\n\r\t\u0001\u007f")"},
            R"({"parts": [{"part_number": 1, "etag": "q\"b\\s/\b\f\n\r\t\u0001\u007f"}]})"},
        CompletionCase{
            "numbers",
            {"42", "-7", "1.5"},
            R"({"parts": [{"part_number": 1, "etag": 42}, {"part_number": 2, "etag": -7}, {"part_number": 3, "etag": 1.5}]})"},
        CompletionCase{
            "null_and_bool",
            {"null", "true"},
            R"({"parts": [{"part_number": 1, "etag": null}, {"part_number": 2, "etag": true}]})"},
        CompletionCase{
            "array", {R"(["a",1,[]])"}, R"({"parts": [{"part_number": 1, "etag": ["a", 1, []]}]})"},
        CompletionCase{"object_in_its_order",
                       {R"({"z":{},"a":["\u00fc"]})"},
                       R"({"parts": [{"part_number": 1, "etag": {"z": {}, "a": ["\u00fc"]}}]})"}),
    [](const auto &info) { return info.param.label; });

// Far past the bound of the other replies, well within the listing's.
TEST_F(NodeClient, AListingMayBeFarLongerThanOtherReplies) {
    std::string links;
    for (int i = 0; i < 100000; ++i) {
        // The entries are joined with commas, and the first gets none. All 100000 together come to
        // about 2.9 million bytes.
        links += std::string(links.empty() ? "" : ",") + R"({"key": "folder/file-)" +
                 std::to_string(i) + R"("})";
    }
    // Guards the premise of the test: if the general limit were raised far enough, this would fail
    // here, where otherwise the test would pass without showing anything.
    ASSERT_GT(links.size(), 2 * net::kReplyLimit);
    answer(PeerReply::json(200, R"({"links": [)" + links + "]}"));
    // Its text is not examined; it keeps the huge links line out of the test program's own output.
    StdoutCapture capture;
    const std::optional<TextList> keys = list_node_files();
    ASSERT_TRUE(keys.has_value());
    ASSERT_EQ(keys->size(), 100000u);
    EXPECT_EQ(keys->back(), "folder/file-99999");
}

TEST_F(NodeClient, AnUploadTravelsOverOneConnection) {
    peer_.on_request([](const ReceivedRequest &) {
        return PeerReply::json(200, R"({"upload_id": "u", "etag": "e"})");
    });
    const std::optional<UploadId> id = create_upload("f", "NoneType");
    ASSERT_TRUE(id.has_value());
    std::vector<PartRecord> parts;
    for (long long n = 1; n <= 3; ++n) {
        const std::optional<Json> etag =
            put_part("f", *id, n, stage("c_" + std::to_string(n) + "f"));
        ASSERT_TRUE(etag.has_value());
        parts.push_back({n, *etag});
    }
    ASSERT_TRUE(finish_mp("f", "NoneType", *id, parts));
    // One creation, three parts and one completion make five requests. They come from separate
    // function calls, so a single connection means that the client keeps it open from one call to
    // the next.
    EXPECT_EQ(peer_.requests().size(), 5u);
    EXPECT_EQ(peer_.connections(), 1);
}

// ---- How replies are read ----

struct ReplyCase {
    // One row type serves several tables, and each test reads the result in its own way: as the
    // list of keys, the upload id or the etag. For a completion only the presence of a result
    // counts.
    std::string label;
    PeerReply reply;
    std::optional<std::string> result;  // JSON text of the result, or nothing
    Lines lines;                        // after the address line (or the body line)
};

void PrintTo(const ReplyCase &c, std::ostream *out) {
    *out << c.label;
}

std::string label_of(const ::testing::TestParamInfo<ReplyCase> &info) {
    return info.param.label;
}

class ListingReply : public NodeClient, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ListingReply, GivesTheKeysOrFailure) {
    const ReplyCase &c = GetParam();
    answer(c.reply);
    StdoutCapture capture;
    const std::optional<TextList> keys = list_node_files();
    if (c.result) {
        ASSERT_TRUE(keys.has_value());
        // The keys are gathered into a JSON array so that they can be compared with the row's
        // text, which checks their order as well as their values.
        EXPECT_EQ(Json(Lines(keys->begin(), keys->end())), json(*c.result));
    } else {
        EXPECT_EQ(keys, std::nullopt);
    }
    // The listing writes no status line and no reason for a failure. After the address comes the
    // links array if the listing succeeded, and nothing otherwise, so the failing rows have no
    // lines.
    Lines expected = {node_url("/nixls")};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expect_lines(capture.lines(), expected);
}

// Only status 200 with a complete JSON object will do, and one bad entry makes the whole listing
// fail. The nesting limit is 512 levels. In "nested_to_the_bound" the reply object, the links
// array and the entry take three levels, and 509 arrays bring the depth to exactly 512. In
// "nested_past_the_bound" the reply object and 512 arrays make 513, and the reply is refused
// although the deep value lies outside links. Numbers are rewritten too: 1e300 appears as 1e+300.
INSTANTIATE_TEST_SUITE_P(
    Table, ListingReply,
    ::testing::Values(
        ReplyCase{"empty_links", PeerReply::json(200, R"({"links": []})"), "[]", {"[]"}},
        ReplyCase{
            "keys_in_order",
            PeerReply::json(
                200,
                R"({"other": 1, "links": [{"key": "b/c", "size": 3}, {"key": "\u00fc"}, {"key": ""}]})"),
            R"(["b/c", "\u00fc", ""])",
            {R"([{"key": "b/c", "size": 3}, {"key": "\u00fc"}, {"key": ""}])"}},
        ReplyCase{"links_missing", PeerReply::json(200, R"({"keys": []})"), std::nullopt, {}},
        ReplyCase{"links_not_a_list",
                  PeerReply::json(200, R"({"links": {"key": "a"}})"),
                  std::nullopt,
                  {}},
        ReplyCase{"entry_without_key",
                  PeerReply::json(200, R"({"links": [{"key": "a"}, {"name": "b"}]})"),
                  std::nullopt,
                  {}},
        ReplyCase{
            "key_not_a_text", PeerReply::json(200, R"({"links": [{"key": 5}]})"), std::nullopt, {}},
        ReplyCase{
            "entry_not_an_object", PeerReply::json(200, R"({"links": ["a"]})"), std::nullopt, {}},
        ReplyCase{"not_json", PeerReply::json(200, "links: []"), std::nullopt, {}},
        ReplyCase{"status_201", PeerReply::json(201, R"({"links": []})"), std::nullopt, {}},
        ReplyCase{"status_500", PeerReply::json(500, R"({"links": []})"), std::nullopt, {}},
        ReplyCase{"closed_mid_reply",
                  cut_off(PeerReply::json(200, R"({"links": [{"key": "a"}]})")),
                  std::nullopt,
                  {}},
        // Read as a parsed document reads it: of two members of one name the last counts, in the
        // place of the first, and a later `links` replaces an earlier one, good or bad.
        ReplyCase{"repeated_member_last_counts",
                  PeerReply::json(200, R"({"links": [{"key": "a", "size": 1, "key": "b"}]})"),
                  R"(["b"])",
                  {R"([{"key": "b", "size": 1}])"}},
        ReplyCase{
            "repeated_name_nested_then_more_entries",
            PeerReply::json(
                200,
                R"({"links": [{"key": "k", "m": {"a": 1, "b": [2], "a": {"c": 3}}}, {"key": "l"}]})"),
            R"(["k", "l"])",
            {R"([{"key": "k", "m": {"a": {"c": 3}, "b": [2]}}, {"key": "l"}])"}},
        ReplyCase{
            "repeated_name_in_links_replaced",
            PeerReply::json(
                200,
                R"({"links": [{"key": "a", "key": "b"}], "links": [{"key": "c", "x": [1, {"y": 2}]}]})"),
            R"(["c"])",
            {R"([{"key": "c", "x": [1, {"y": 2}]}])"}},
        ReplyCase{"key_repeated_last_not_a_text",
                  PeerReply::json(200, R"({"links": [{"key": "a", "key": 1}]})"),
                  std::nullopt,
                  {}},
        ReplyCase{
            "later_links_replaces_earlier",
            PeerReply::json(200, R"({"links": [{"key": "a"}], "n": 1, "links": [{"key": "b"}]})"),
            R"(["b"])",
            {R"([{"key": "b"}])"}},
        ReplyCase{"later_links_not_a_list",
                  PeerReply::json(200, R"({"links": [{"key": "a"}], "links": 5})"),
                  std::nullopt,
                  {}},
        ReplyCase{"bad_links_replaced_by_good",
                  PeerReply::json(200, R"({"links": ["a"], "links": [{"key": "c"}]})"),
                  R"(["c"])",
                  {R"([{"key": "c"}])"}},
        ReplyCase{
            "entry_values_written_whole",
            PeerReply::json(
                200,
                R"({"links": [{"x": {"b": [1, -2, 2.5, 1e300, null, true, "\u00fc\ud83d\ude00"], "a": {}}, "key": "k"}, {"key": "l", "k": [[], {}]}]})"),
            R"(["k", "l"])",
            {R"([{"x": {"b": [1, -2, 2.5, 1e+300, null, true, "\u00fc\ud83d\ude00"], "a": {}}, "key": "k"}, {"key": "l", "k": [[], {}]}])"}},
        ReplyCase{
            "links_elsewhere_ignored",
            PeerReply::json(
                200,
                R"({"meta": {"links": [{"key": "x"}]}, "links": [{"key": "a", "links": []}]})"),
            R"(["a"])",
            {R"([{"key": "a", "links": []}])"}},
        ReplyCase{"reply_not_an_object",
                  PeerReply::json(200, R"([{"links": [{"key": "a"}]}])"),
                  std::nullopt,
                  {}},
        ReplyCase{"text_after_the_reply",
                  PeerReply::json(200, R"({"links": [{"key": "a"}]} {})"),
                  std::nullopt,
                  {}},
        ReplyCase{
            "nested_to_the_bound",
            PeerReply::json(200, R"({"links": [{"key": "a", "x": )" + std::string(509, '[') +
                                     std::string(509, ']') + "}]}"),
            R"(["a"])",
            {R"([{"key": "a", "x": )" + std::string(509, '[') + std::string(509, ']') + "}]"}},
        ReplyCase{"nested_past_the_bound",
                  PeerReply::json(200, R"({"links": [{"key": "a"}], "x": )" +
                                           std::string(512, '[') + std::string(512, ']') + "}"),
                  std::nullopt,
                  {}},
        // Nested this deep, writing the links line overflowed the stack and ended the program.
        ReplyCase{
            "nested_too_deep",
            PeerReply::json(200, R"({"links": [{"key": "a", "x": )" + std::string(100000, '[') +
                                     std::string(100000, ']') + "}]}"),
            std::nullopt,
            {}}),
    label_of);

class CreateReply : public NodeClient, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(CreateReply, GivesTheUploadIdOrNone) {
    const ReplyCase &c = GetParam();
    answer(c.reply);
    StdoutCapture capture;
    // The short limit matters to the stalled row, which would otherwise wait as long as the
    // client's default allows.
    const std::optional<UploadId> id = create_upload("report.pdf", "NoneType", kShortLimit);
    if (c.result) {
        // The id is compared as a JSON value, not as text, because a number or an object is
        // accepted here. Such an id fails only when a later exchange has to put it into an
        // address.
        EXPECT_EQ(id, json(*c.result));
    } else {
        EXPECT_EQ(id, std::nullopt);
    }
    // The address is written before the exchange takes place, so it comes first in every row, even
    // where no reply arrives.
    Lines expected = {node_url("/mp/report.pdf?file=report.pdf&content_type=NoneType&upload_id")};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expect_lines(capture.lines(), expected);
}

// The status is written but does not decide: a 500 with an upload_id gives an id. It is written
// before the body is read, so a malformed body leaves a status line and then the reason, whereas a
// cut or stalled reply leaves the reason alone. A null id gives no result and no reason, while an
// absent one is reported by its quoted member name. An empty text is a valid id.
INSTANTIATE_TEST_SUITE_P(
    Table, CreateReply,
    ::testing::Values(
        ReplyCase{
            "text", PeerReply::json(200, R"({"upload_id": "abc", "x": 1})"), R"("abc")", {"200"}},
        ReplyCase{"status_not_examined",
                  PeerReply::json(500, R"({"upload_id": "x"})"),
                  R"("x")",
                  {"500"}},
        ReplyCase{
            "empty_text_counts", PeerReply::json(201, R"({"upload_id": ""})"), R"("")", {"201"}},
        ReplyCase{"number", PeerReply::json(200, R"({"upload_id": 17})"), "17", {"200"}},
        ReplyCase{"object",
                  PeerReply::json(200, R"({"upload_id": {"b": 1, "a": 2}})"),
                  R"({"b": 1, "a": 2})",
                  {"200"}},
        ReplyCase{"null", PeerReply::json(200, R"({"upload_id": null})"), std::nullopt, {"200"}},
        ReplyCase{"missing",
                  PeerReply::json(200, R"({"uploadId": "abc"})"),
                  std::nullopt,
                  {"200", "request exception: 'upload_id'"}},
        ReplyCase{"not_json",
                  PeerReply::json(502, "<html>Bad Gateway</html>"),
                  std::nullopt,
                  {"502", "request exception: the reply body is not JSON text"}},
        ReplyCase{"empty_body",
                  PeerReply::json(204, ""),
                  std::nullopt,
                  {"204", "request exception: the reply body is not JSON text"}},
        ReplyCase{"not_an_object",
                  PeerReply::json(200, R"(["abc"])"),
                  std::nullopt,
                  {"200", "request exception: the reply body is not a JSON object"}},
        // Nested this deep, copying the upload id overflowed the stack and ended the program.
        ReplyCase{"nested_too_deep",
                  PeerReply::json(200, R"({"upload_id": )" + std::string(100000, '[') +
                                           std::string(100000, ']') + "}"),
                  std::nullopt,
                  {"200", "request exception: the reply body is not JSON text"}},
        ReplyCase{"closed_mid_reply",
                  cut_off(PeerReply::json(200, R"({"upload_id": "abc"})")),
                  std::nullopt,
                  {"request exception: *"}},
        ReplyCase{"stalled",
                  stalled(std::chrono::seconds(3)),
                  std::nullopt,
                  {"request exception: no data moved for 1000 ms"}}),
    label_of);

class PartReply : public NodeClient, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(PartReply, GivesTheEtagOrFailure) {
    const ReplyCase &c = GetParam();
    answer(c.reply);
    StdoutCapture capture;
    // The staging file must exist, because the part's body is read from it. The number 3 appears
    // both in its name and in the expected address.
    const std::optional<Json> etag =
        put_part("report.pdf", "u", 3, stage("c_3report.pdf"), kShortLimit);
    if (c.result) {
        // For the "null_counts" row this expects an optional that holds a JSON null, which is a
        // success and differs from the std::nullopt of a failure.
        EXPECT_EQ(etag, json(*c.result));
    } else {
        EXPECT_EQ(etag, std::nullopt);
    }
    Lines expected = {node_url("/mp/report.pdf?upload_id=u&part_number=3")};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expect_lines(capture.lines(), expected);
}

// Unlike creation, a part needs exactly status 200: a 201 with a good etag ends in "failed". An
// etag of null counts as a result, whereas an upload id of null does not. Quotation marks inside
// the etag belong to its value and must be kept, since the completion has to send the same value
// back.
INSTANTIATE_TEST_SUITE_P(
    Table, PartReply,
    ::testing::Values(
        ReplyCase{"text",
                  PeerReply::json(200, R"({"etag": "\"9b2cf535\""})"),
                  R"("\"9b2cf535\"")",
                  {"200"}},
        ReplyCase{"null_counts", PeerReply::json(200, R"({"etag": null})"), "null", {"200"}},
        ReplyCase{"number", PeerReply::json(200, R"({"etag": 12})"), "12", {"200"}},
        ReplyCase{"missing",
                  PeerReply::json(200, R"({"ETag": "e"})"),
                  std::nullopt,
                  {"200", "request exception: 'etag'"}},
        ReplyCase{"not_json",
                  PeerReply::json(200, "etag=e"),
                  std::nullopt,
                  {"200", "request exception: the reply body is not JSON text"}},
        ReplyCase{"not_an_object",
                  PeerReply::json(200, R"("e")"),
                  std::nullopt,
                  {"200", "request exception: the reply body is not a JSON object"}},
        ReplyCase{"status_201",
                  PeerReply::json(201, R"({"etag": "e"})"),
                  std::nullopt,
                  {"201", "failed"}},
        ReplyCase{"status_500",
                  PeerReply::json(500, R"({"etag": "e"})"),
                  std::nullopt,
                  {"500", "failed"}},
        ReplyCase{"closed_mid_reply",
                  cut_off(PeerReply::json(200, R"({"etag": "e"})")),
                  std::nullopt,
                  {"request exception: *"}},
        ReplyCase{"stalled",
                  stalled(std::chrono::seconds(3)),
                  std::nullopt,
                  {"request exception: no data moved for 1000 ms"}}),
    label_of);

class CompletionReply : public NodeClient, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(CompletionReply, IsDoneOnlyForASuccessStatus) {
    const ReplyCase &c = GetParam();
    answer(c.reply);
    StdoutCapture capture;
    // No time limit is passed, as this table has no stalled row.
    const bool done = finish_mp("report.pdf", "NoneType", "u", {{1, "e1"}});
    EXPECT_EQ(done, c.result.has_value());
    // The first line is the text sent to the node; a completion does not write its address.
    Lines expected = {R"({"parts": [{"part_number": 1, "etag": "e1"}]})"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expect_lines(capture.lines(), expected);
}

// A 204 without a body is a success here, though a part accepts nothing but 200. No row expects a
// "request exception" line, because a malformed or cut body does not matter once the status has
// arrived.
INSTANTIATE_TEST_SUITE_P(
    Table, CompletionReply,
    ::testing::Values(
        ReplyCase{"status_200", PeerReply::json(200, R"({"location": "x"})"), "true", {"200"}},
        ReplyCase{"status_204", PeerReply::json(204, ""), "true", {"204"}},
        ReplyCase{"body_not_read", PeerReply::json(200, "<html>"), "true", {"200"}},
        ReplyCase{"status_404", PeerReply::json(404, "{}"), std::nullopt, {"404", "failed"}},
        ReplyCase{"status_500", PeerReply::json(500, "{}"), std::nullopt, {"500", "failed"}},
        // The status decides before the body would be read.
        ReplyCase{"closed_mid_reply",
                  cut_off(PeerReply::json(200, R"({"location": "x"})")),
                  "true",
                  {"200"}}),
    label_of);

TEST_F(NodeClient, ANodeWhoseCertificateIsNotTrustedGivesNoReply) {
    TlsPeer rogue("127.0.0.2", node_port(), TlsPeer::Certificate::untrusted_ca);
    rogue.on_request(
        [](const ReceivedRequest &) { return PeerReply::json(200, R"({"upload_id": "u"})"); });
    client_state().gl_ipfs_url = "127.0.0.2";
    StdoutCapture capture;
    EXPECT_EQ(create_upload("f", "NoneType"), std::nullopt);
    expect_lines(capture.lines(), {"https://127.0.0.2:" + std::string(Config::ipfs_port) +
                                       "/mp/f?file=f&content_type=NoneType&upload_id",
                                   "request exception: *"});
    // The certificate is rejected during the TLS handshake, before any HTTP is sent, so the
    // request and the bearer token in its header never reach this peer.
    EXPECT_TRUE(rogue.requests().empty());
}

// ---- Exchanges that cannot be made ----

TEST_F(NodeClient, AnUploadIdThatIsNotATextMakesLaterExchangesFailBeforeSending) {
    answer(PeerReply::json(200, R"({"upload_id": 17})"));
    // The numeric id is accepted at this point. The call is made before the capture starts, so its
    // address and status lines are missing from the expected ones.
    const std::optional<UploadId> id = create_upload("f", "NoneType");
    ASSERT_EQ(id, Json(17));

    StdoutCapture capture;
    EXPECT_EQ(put_part("f", *id, 1, stage("c_1f")), std::nullopt);
    EXPECT_FALSE(finish_mp("f", "NoneType", *id, {}));
    // The part writes no address line, since the address cannot be formed without a text id. The
    // completion writes its body first and only then fails on the id.
    expect_lines(capture.lines(), {kIdNotText, R"({"parts": []})", kIdNotText});
    // The one request is the creation above.
    EXPECT_EQ(peer_.requests().size(), 1u);
}

TEST_F(NodeClient, WithoutASelectedNodeTheAddressHasNoHostAndNothingIsSent) {
    // Replaces the address set by the fixture. The peer keeps listening, so the empty request list
    // at the end shows that the client did not fall back on some default host.
    client_state().gl_ipfs_url.clear();
    const std::string port = std::string(Config::ipfs_port);
    StdoutCapture capture;
    EXPECT_EQ(list_node_files(), std::nullopt);
    EXPECT_EQ(create_upload("f", "NoneType"), std::nullopt);
    EXPECT_EQ(put_part("f", "u", 1, stage("c_1f")), std::nullopt);
    EXPECT_FALSE(finish_mp("f", "NoneType", "u", {}));
    // The address is written before the missing node is noticed, so it appears with nothing
    // between the slashes and the port. The listing fails without giving a reason, while each of
    // the other exchanges adds one.
    expect_lines(capture.lines(),
                 {"https://:" + port + "/nixls",
                  "https://:" + port + "/mp/f?file=f&content_type=NoneType&upload_id", kNoNode,
                  "https://:" + port + "/mp/f?upload_id=u&part_number=1", kNoNode,
                  R"({"parts": []})", kNoNode});
    EXPECT_TRUE(peer_.requests().empty());
}

struct RefusedNodeCase {
    std::string label;
    // The "Nul" row is eleven bytes long, the tenth being the NUL. Held as a C string it would end
    // there and leave the valid address 127.0.0.1.
    std::string node;
    bool address_line;  // the address as formed, unless it would break the line apart
};

void PrintTo(const RefusedNodeCase &c, std::ostream *out) {
    *out << c.label;
}

class RefusedNode : public NodeClient, public ::testing::WithParamInterface<RefusedNodeCase> {};

TEST_P(RefusedNode, NothingIsSentAndTheLinesAreThoseOfAFailedExchange) {
    const RefusedNodeCase &c = GetParam();
    client_state().gl_ipfs_url = c.node;
    // This body would satisfy each of the exchanges, so a request that did get through would show
    // up as a success and not as some other failure.
    answer(PeerReply::json(200, R"({"links": [], "upload_id": "u", "etag": "e"})"));
    StdoutCapture capture;
    EXPECT_EQ(list_node_files(), std::nullopt);
    EXPECT_EQ(create_upload("f", "NoneType"), std::nullopt);
    EXPECT_EQ(put_part("f", "u", 1, stage("c_1f")), std::nullopt);
    EXPECT_FALSE(finish_mp("f", "NoneType", "u", {}));
    const std::string port = std::string(Config::ipfs_port);
    Lines expected;
    // The node name is expected exactly as it was set, blanks and all, so the line shows what was
    // wrong with it.
    if (c.address_line) {
        expected = {
            "https://" + c.node + ":" + port + "/nixls",
            "https://" + c.node + ":" + port + "/mp/f?file=f&content_type=NoneType&upload_id",
            kNotPlain, "https://" + c.node + ":" + port + "/mp/f?upload_id=u&part_number=1",
            kNotPlain};
    } else {
        // Only creation and part give a reason here. The listing, whose one line on failure is the
        // address, writes nothing at all.
        expected = {kNotPlain, kNotPlain};
    }
    // Completion never writes an address, so its two lines are the same for both kinds of node
    // name.
    expected.insert(expected.end(), {R"({"parts": []})", kNotPlain});
    expect_lines(capture.lines(), expected);
    EXPECT_TRUE(peer_.requests().empty());
}

// Each would reach the loopback node (or another) if it were pasted into the address.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedNode,
    ::testing::Values(RefusedNodeCase{"Path", "127.0.0.1/mp", true},
                      RefusedNodeCase{"Port", "127.0.0.1:" + std::string(Config::ipfs_port), true},
                      RefusedNodeCase{"User", "user@127.0.0.1", true},
                      RefusedNodeCase{"BracketedIpv4", "[127.0.0.1]", true},
                      RefusedNodeCase{"TrailingBlank", "127.0.0.1 ", true},
                      RefusedNodeCase{"LeadingBlank", " 127.0.0.1", true},
                      RefusedNodeCase{"Fragment", "127.0.0.1#x", true},
                      RefusedNodeCase{"Query", "127.0.0.1?x", true},
                      RefusedNodeCase{"LineBreak", "127.0.0.1\r\nX: 1", false},
                      RefusedNodeCase{"Nul", std::string("127.0.0.1\0x", 11), false}),
    [](const auto &info) { return info.param.label; });

struct NodeNameCase {
    std::string label;
    std::string node;
};

void PrintTo(const NodeNameCase &c, std::ostream *out) {
    *out << c.label;
}

class NodeName : public NodeClient, public ::testing::WithParamInterface<NodeNameCase> {};

// Names under localhost reach the loopback node, whose certificate names them: the request goes
// out with the address as the account service gave it.
TEST_P(NodeName, IsUsedUnchanged) {
    const NodeNameCase &c = GetParam();
    client_state().gl_ipfs_url = c.node;
    answer(PeerReply::json(200, R"({"upload_id": "u"})"));
    StdoutCapture capture;
    // A returned id means that the name was resolved, the certificate matched it and the peer
    // answered.
    EXPECT_EQ(create_upload("f", "NoneType"), Json("u"));
    expect_lines(capture.lines(), {"https://" + c.node + ":" + std::string(Config::ipfs_port) +
                                       "/mp/f?file=f&content_type=NoneType&upload_id",
                                   "200"});
    ASSERT_EQ(peer_.requests().size(), 1u);
    // The target begins at the path, so the spelling of the host has no effect on it.
    EXPECT_EQ(peer_.requests()[0].target, "/mp/f?file=f&content_type=NoneType&upload_id");
}

// The second and third rows are one host name in two spellings, and each must be printed as it was
// set, even though the UTF-8 form has to be converted for the name lookup. Its literal is split
// because the "c" after \xBC would otherwise be read as part of the escape.
INSTANTIATE_TEST_SUITE_P(Table, NodeName,
                         ::testing::Values(NodeNameCase{"Underscore", "node_1.localhost"},
                                           NodeNameCase{"Internationalised",
                                                        "b\xC3\xBC"
                                                        "cher.localhost"},
                                           NodeNameCase{"AlreadyConverted",
                                                        "xn--bcher-kva.localhost"},
                                           NodeNameCase{"Ipv4", "127.0.0.1"}),
                         [](const auto &info) { return info.param.label; });

// Does without the fixture, whose peer listens on IPv4 only, and therefore has to set the node and
// the token itself.
TEST(NodeClientIpv6, AnIpv6NodeIsAddressedInBrackets) {
    // An optional lets the peer be built inside the try block and still be alive after it. On a
    // machine without an IPv6 loopback address the constructor throws, and the test is skipped and
    // not failed.
    std::optional<TlsPeer> peer;
    try {
        peer.emplace("::1", node_port());
    } catch (const std::exception &error) {
        GTEST_SKIP() << "no IPv6 loopback here: " << error.what();
    }
    peer->on_request(
        [](const ReceivedRequest &) { return PeerReply::json(200, R"({"upload_id": "u6"})"); });
    // The node is given without brackets; the client has to add them, or the colons of the address
    // could not be told from the one before the port.
    client_state().gl_ipfs_url = "::1";
    client_state().gl_access_token = kToken;
    StdoutCapture capture;
    EXPECT_EQ(create_upload("f", "NoneType"), Json("u6"));
    expect_lines(capture.lines(), {"https://[::1]:" + std::string(Config::ipfs_port) +
                                       "/mp/f?file=f&content_type=NoneType&upload_id",
                                   "200"});
    EXPECT_EQ(peer->requests().size(), 1u);
}

}  // namespace
