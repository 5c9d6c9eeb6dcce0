// The service's own parsing of what arrives over HTTP, without a peer: multipart bodies in
// pieces of every size, query strings and the nesting check that guards the JSON parser.
#include <gtest/gtest.h>

#include "service/base/request_error.h"
#include "service/base/text.h"
#include "service/http/multipart.h"
#include "service_fixture.h"

namespace service_testing {
namespace {

using wendrake::service::MultipartSplitter;
using wendrake::service::RequestError;

// Must equal the boundary in the fixture's multipart_type, which MultipartBoundaryTest checks; the
// bodies written out below repeat it by hand.
constexpr char boundary[] = "wendrake-test-boundary";

// What one run of the splitter gave: the number of parts that finish() reports, and the bytes
// handed to the callback, joined together.
struct Split {
    unsigned parts = 0;
    std::string first;
};

// Feeds `body` in pieces of `piece` bytes.
Split split(const std::string &body, std::size_t piece, std::size_t max_header_bytes = 1024) {
    // Declared before the splitter, whose callback appends to it by reference.
    Split result;
    MultipartSplitter splitter(
        boundary, max_header_bytes,
        [&result](const char *data, std::size_t size) { result.first.append(data, size); });
    // The last piece may be shorter: 10 bytes in pieces of 3 go in as 3, 3, 3 and 1. A piece size
    // of 0 is fine only with an empty body, where nothing is fed and finish() alone decides.
    for (std::size_t at = 0; at < body.size(); at += piece) {
        splitter.feed(body.data() + at, std::min(piece, body.size() - at));
    }
    result.parts = splitter.finish();
    return result;
}

struct WellFormed {
    const char *name;
    std::string body;
    unsigned parts;
    std::string first;
};

class MultipartWellFormedTest : public ::testing::TestWithParam<WellFormed> {};

TEST_P(MultipartWellFormedTest, GivesTheFirstPartWhateverThePieces) {
    const WellFormed &row = GetParam();
    // The delimiter inside a body is a line break, two dashes and the boundary: 2 + 2 + 22 = 26
    // bytes. Pieces of 25, 26 and 27 bytes therefore cut it at shifting places, pieces of 1 cut it
    // everywhere, and the last size feeds the body whole.
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{25}, std::size_t{26},
          std::size_t{27}, std::size_t{4096}, row.body.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        const Split result = split(row.body, piece);
        EXPECT_EQ(result.parts, row.parts);
        // Compared as a bool so that a mismatch does not print thousands of bytes.
        EXPECT_TRUE(result.first == row.first) << "the first part's content differs";
    }
}

const std::string tricky = tricky_bytes(20000, 11);

// The part count tells "empty_content" from "no_part", since both give an empty first part. With
// two parts the second is counted, but its content must not reach the callback.
INSTANTIATE_TEST_SUITE_P(
    Bodies, MultipartWellFormedTest,
    ::testing::Values(
        WellFormed{"one_part_as_the_client_frames_it", multipart_body({tricky}), 1, tricky},
        WellFormed{"empty_content", multipart_body({""}), 1, ""},
        WellFormed{"content_of_line_breaks", multipart_body({"\r\n\r\n--\r\n"}), 1,
                   "\r\n\r\n--\r\n"},
        WellFormed{"two_parts_give_the_first", multipart_body({"one", "two"}), 2, "one"},
        WellFormed{"no_part", multipart_body({}), 0, ""},
        WellFormed{"part_without_header_lines",
                   "--wendrake-test-boundary\r\n\r\nbare\r\n--wendrake-test-boundary--", 1, "bare"},
        WellFormed{"preamble_and_epilogue_are_dropped",
                   "preamble\r\n" + multipart_body({"kept"}) + "epilogue", 1, "kept"}),
    [](const auto &info) { return std::string(info.param.name); });

struct Malformed {
    const char *name;
    std::string body;
};

class MultipartMalformedTest : public ::testing::TestWithParam<Malformed> {};

TEST_P(MultipartMalformedTest, IsRefusedWith400) {
    // A refusal must not depend on how the bytes arrive, so each body goes in byte by byte and
    // then whole. For the empty body the second size is 0 and nothing is fed.
    for (const std::size_t piece : {std::size_t{1}, GetParam().body.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        try {
            // The limit of 64 is there for the filler header, which is 10 + 100 = 110 bytes long
            // and would fit the default of 1024. The refusal may come from feed() or from
            // finish(); both are called inside split().
            split(GetParam().body, piece, 64);
            ADD_FAILURE() << "taken";
        } catch (const RequestError &refusal) {
            EXPECT_EQ(refusal.status(), 400);
        }
    }
}

const std::string framed = multipart_body({"content"});

// The 30 bytes cut from "unterminated" take the closing delimiter with them, which needs 28 bytes
// with its line break and final dashes.
INSTANTIATE_TEST_SUITE_P(
    Bodies, MultipartMalformedTest,
    ::testing::Values(Malformed{"unterminated", framed.substr(0, framed.size() - 30)},
                      Malformed{"no_delimiter_at_all", "just bytes"}, Malformed{"empty", ""},
                      Malformed{"delimiter_followed_by_junk",
                                "--wendrake-test-boundary!\r\n\r\nx\r\n--wendrake-test-boundary--"},
                      Malformed{"part_header_over_the_limit",
                                "--wendrake-test-boundary\r\nX-Filler: " + std::string(100, 'f') +
                                    "\r\n\r\nx\r\n--wendrake-test-boundary--"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(MultipartBoundaryTest, IsTakenFromTheContentType) {
    using wendrake::service::multipart_boundary;
    // A quoted value may hold a blank and ends at its quote, not at the end of the header. The
    // length may be 1 to 70 characters: 70 is taken, while 0 and 71 give no boundary.
    EXPECT_EQ(multipart_boundary(multipart_type), "wendrake-test-boundary");
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=\"a b\"; charset=x"), "a b");
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + std::string(70, 'b')),
              std::string(70, 'b'));
    EXPECT_FALSE(multipart_boundary("multipart/form-data"));
    EXPECT_FALSE(multipart_boundary("multipart/form-data; boundary="));
    EXPECT_FALSE(multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'b')));
}

TEST(QueryTest, SplitsAndDecodesParametersInOrder) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    using wendrake::service::parse_query;
    // A name without "=" gets an empty value, and a repeated name keeps both entries. A target
    // without parameters gives an empty list, which differs from the missing result for a broken
    // escape such as "%G1".
    EXPECT_EQ(parse_query("/mp/a?file=a%20b&content_type=NoneType&upload_id"),
              (Fields{{"file", "a b"}, {"content_type", "NoneType"}, {"upload_id", ""}}));
    EXPECT_EQ(parse_query("/mp/a?x=1&x=2+3"), (Fields{{"x", "1"}, {"x", "2 3"}}));
    EXPECT_EQ(parse_query("/nixls"), Fields{});
    EXPECT_EQ(parse_query("/nixls?"), Fields{});
    EXPECT_FALSE(parse_query("/mp/a?file=a%G1"));
}

TEST(JsonNestingTest, CountsBracketsOutsideStringsOnly) {
    using wendrake::service::json_nesting_within;
    // Opens `depth` arrays and closes them again, so the deepest point is exactly `depth`.
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_TRUE(json_nesting_within(nested(32), 32));
    EXPECT_FALSE(json_nesting_within(nested(33), 32));
    EXPECT_FALSE(json_nesting_within(std::string(1 << 20, '{'), 32)) << "unclosed still counts";
    // Two real brackets surround a string of 100 more, so the depth stays at 2.
    EXPECT_TRUE(
        json_nesting_within("[[" + std::string("\"" + std::string(100, '[') + "\"") + "]]", 2));
    EXPECT_TRUE(json_nesting_within(R"({"etag": "a\"[[[[\\"})", 1)) << "escapes end in strings";
    // The two backslashes are one escaped backslash, so the next quote ends the string and both
    // brackets count: 1 + 2 = 3, over the limit of 2.
    EXPECT_FALSE(json_nesting_within(R"({"etag": "a\\"[[})", 2)) << "an escaped backslash";
    // The depth runs 1, 0, 0, 1, 2, 1, 0.
    EXPECT_TRUE(json_nesting_within("[]][[]]", 2)) << "stray closers do not go below zero";
}

}  // namespace
}  // namespace service_testing
