// The four node requests as they are built, before any peer sees them: address, headers, body,
// part name, time limit and reply bound.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "storage/node_requests.h"

namespace {

using Headers = std::vector<std::string>;

// A complete header line; the builders are expected to pass it on unchanged as the first header.
const std::string kBearer = "Authorization: Bearer tok";
// The two values differ, so a builder that swapped the connect and idle limits would fail.
const net::TimeLimit kLimit{std::chrono::seconds(3), std::chrono::seconds(4)};

// Passing {} asks for the default limit, which is what the listing and the completion, built
// without a limit argument, must carry.
void expect_limit(const net::Request &request, const net::TimeLimit &limit) {
    EXPECT_EQ(request.limit.connect, limit.connect);
    EXPECT_EQ(request.limit.idle, limit.idle);
}

// The port is 443, and this address leaves it out, unlike the completion's, which spells out :443.
// The reply bound is kListReplyLimit rather than the kReplyLimit of the create and the part.
TEST(NodeRequests, TheListingIsAPlainGetWithTheLongBound) {
    const net::Request request = node_requests::listing("10.0.0.7", "443", kBearer);
    EXPECT_EQ(request.method, net::Method::Get);
    EXPECT_EQ(request.url, "https://10.0.0.7/nixls");
    EXPECT_EQ(request.headers, Headers{kBearer});
    EXPECT_TRUE(request.body.empty());
    EXPECT_FALSE(request.form_file.has_value());
    expect_limit(request, {});
    EXPECT_EQ(request.max_body, net::kListReplyLimit);
    EXPECT_TRUE(request.read_body);
}

// The file name goes into both the path and the query, percent-encoded each time: "a b.pdf"
// becomes a%20b.pdf. The bare `upload_id` at the end has no value, as the id is what the reply
// brings.
TEST(NodeRequests, TheCreateIsAnEmptyPostWithoutContentType) {
    const net::Request request =
        node_requests::create("node.example", "8443", kBearer, "a b.pdf", "NoneType", kLimit);
    EXPECT_EQ(request.method, net::Method::Post);
    EXPECT_EQ(request.url,
              "https://node.example:8443/mp/a%20b.pdf?file=a%20b.pdf&content_type=NoneType"
              "&upload_id");
    // The second entry has nothing after its colon; it stands for leaving the content type out,
    // not for an empty one.
    EXPECT_EQ(request.headers, (Headers{kBearer, "Content-Type:"}));
    ASSERT_NE(request.body.data(), nullptr);  // a POST of length 0, not one without a body
    EXPECT_TRUE(request.body.empty());
    EXPECT_FALSE(request.form_file.has_value());
    expect_limit(request, kLimit);
    EXPECT_EQ(request.max_body, net::kReplyLimit);
}

struct PartNameCase {
    const char *name;
    std::string file_name;
    long long part_number;
    // The expected form file name: "c_", the part number and the file name joined without a
    // separator, so part 3 of report.pdf is c_3report.pdf.
    std::string part_name;
};

class PartRequest : public ::testing::TestWithParam<PartNameCase> {};

TEST_P(PartRequest, IsOneFormPartNamedFromTheFileNameInUtf8) {
    const PartNameCase &c = GetParam();
    const net::Request request =
        node_requests::part("::1", "443", kBearer, c.file_name, "id/1", c.part_number, kLimit);
    EXPECT_EQ(request.method, net::Method::Put);
    // rfind with position 0 can match only at the start, so this is a prefix test. The encoded
    // file name that follows is not compared.
    EXPECT_EQ(request.url.rfind("https://::1:443/mp/", 0), 0u) << request.url;
    // The id "id/1" must appear as id%2F1; a plain slash would not match.
    EXPECT_NE(request.url.find("?upload_id=id%2F1&part_number=" + std::to_string(c.part_number)),
              std::string::npos)
        << request.url;
    EXPECT_EQ(request.headers, Headers{kBearer});
    ASSERT_TRUE(request.form_file.has_value());
    EXPECT_EQ(request.form_file->filename, c.part_name);
    EXPECT_EQ(request.form_file->content_type, "application/octet-stream");
    expect_limit(request, kLimit);
    EXPECT_EQ(request.max_body, net::kReplyLimit);
}

// The second name is given as UTF-8 bytes and has to reach the part name unencoded, unlike in an
// address. A hex escape takes in every hex digit that follows, so a letter from a to f right after
// \xA9 would need a split literal.
INSTANTIATE_TEST_SUITE_P(Names, PartRequest,
                         ::testing::Values(PartNameCase{"Plain", "report.pdf", 3, "c_3report.pdf"},
                                           PartNameCase{"BeyondAscii", "r\xC3\xA9sum\xC3\xA9 1.txt",
                                                        12, "c_12r\xC3\xA9sum\xC3\xA9 1.txt"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The body must go out as given, and the id "u 1" is encoded as u%201.
TEST(NodeRequests, TheCompletionPostsItsTextWithoutContentType) {
    const std::string body = R"({"parts": []})";
    const net::Request request =
        node_requests::completion("10.0.0.7", "443", kBearer, "f", "NoneType", "u 1", body);
    EXPECT_EQ(request.method, net::Method::Post);
    EXPECT_EQ(request.url,
              "https://10.0.0.7:443/mp/f?file=f&content_type=NoneType&upload_id=u%201");
    EXPECT_EQ(request.headers, (Headers{kBearer, "Content-Type:"}));
    EXPECT_EQ(request.body, body);
    EXPECT_FALSE(request.form_file.has_value());
    expect_limit(request, {});
    // The reply's body is not asked for, which fits decide_completion: it accepts a 200 whose body
    // is not even JSON.
    EXPECT_FALSE(request.read_body);
}

}  // namespace
