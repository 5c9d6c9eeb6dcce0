// How a diagnostic line writes a value taken from a reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/json_diag.h"

namespace {

struct ValueCase {
    const char *name;
    const char *json;  // the value as a reply holds it
    std::string line;
};

class LineOfAValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(LineOfAValue, ATextAsItIsAnyOtherKindInItsJsonForm) {
    EXPECT_EQ(diag::render(*parse_json(GetParam().json)), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LineOfAValue,
    ::testing::Values(
        ValueCase{"Text", R"("up-1")", "up-1"},
        ValueCase{"TextWithSlashBlankAndAccent", R"("up/1 \u00e9")", "up/1 \xC3\xA9"},
        ValueCase{"TextWithQuotesAndBackslash", R"("a\"b\\c")", "a\"b\\c"},
        ValueCase{"EmptyText", R"("")", ""}, ValueCase{"Whole", "17", "17"},
        ValueCase{"Negative", "-7", "-7"}, ValueCase{"Fraction", "1.5", "1.5"},
        ValueCase{"Null", "null", "null"}, ValueCase{"Boolean", "true", "true"},
        ValueCase{"ListKeepsItsJsonForm", R"(["up-1", "\u00e9"])", R"(["up-1", "\u00e9"])"},
        ValueCase{"RecordKeepsItsJsonForm", R"({"b": 1, "a": "x"})", R"({"b": 1, "a": "x"})"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LineOfTexts, IsTheJsonFormOfTheList) {
    const std::vector<std::string> keys = {"a/b", "", "\xC3\xA9\xF0\x9F\x98\x80", "q\"\\\n"};
    EXPECT_EQ(diag::render(TextList(keys)), to_ascii_json(Json(keys)));
    EXPECT_EQ(diag::render(TextList{}), "[]");
}

}  // namespace
