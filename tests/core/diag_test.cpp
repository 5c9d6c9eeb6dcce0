#include "core/diag.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/json_diag.h"
#include "support/stdout_capture.h"

namespace {

using testing_support::StdoutCapture;

// A kind the bottom layer knows nothing of, given its text the way a higher layer does.
struct NodeName {
    std::string text;
};

}  // namespace

template <>
struct diag::Text<NodeName> {
    static std::string of(const NodeName &name) { return "<" + name.text + ">"; }
};

namespace {

TEST(DiagLine, JoinsItemsWithOneBlankAndEndsTheLine) {
    StdoutCapture capture;
    const std::string text = "to :";
    diag::line(text, std::int64_t{4194304});
    diag::line("from :", 0, std::string_view("x"), -7L);
    diag::line(NodeName{"n1"});
    diag::request_exception("timed out");
    EXPECT_EQ(capture.text(), "to : 4194304\nfrom : 0 x -7\n<n1>\nrequest exception: timed out\n");
}

TEST(DiagLine, WritesJsonAndTextListsAsAsciiJson) {
    StdoutCapture capture;
    diag::line(Json::parse(R"({"upload_id": "u-1", "n": [1, 2.5]})"));
    diag::line(TextList(std::vector<std::string>{"docs/a.png", "\xc3\xa9"}));
    diag::line(TextList());
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{R"({"upload_id": "u-1", "n": [1, 2.5]})",
                                                         R"(["docs/a.png", "\u00e9"])", "[]"}));
}

// A line written in pieces is one line: the thread's prefix once, the pieces, its end.
TEST(DiagLine, OfPiecesIsOneLineWithThePrefixOnce) {
    StdoutCapture capture;
    {
        const diag::LinePrefix named("part 2: ");
        diag::PiecedLine line;
        line.append("[1, ");
        line.append("");
        line.append("2]");
    }
    diag::line("after");
    EXPECT_EQ(capture.text(), "part 2: [1, 2]\nafter\n");
}

}  // namespace
