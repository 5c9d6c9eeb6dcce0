// How a diagnostic line writes a value taken from a reply.
#include <gtest/gtest.h>

#include <ostream>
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

// Lists of texts that need no escapes are laid out in place; one byte that needs one, wherever it
// stands, sends the whole list through the writer of escapes.
struct TextsCase {
    const char *name;
    std::vector<std::string> texts;
};

void PrintTo(const TextsCase &c, std::ostream *out) {
    *out << c.name;
}

class LineOfTexts : public ::testing::TestWithParam<TextsCase> {};

TEST_P(LineOfTexts, IsTheJsonFormOfTheList) {
    const std::string line = diag::render(TextList(GetParam().texts));
    EXPECT_EQ(line, to_ascii_json(Json(GetParam().texts)));
    EXPECT_EQ(line.c_str()[line.size()], '\0') << "written past its end";
}

// Keys of 20 bytes, enough of them to fill a few blocks of 4096 bytes, then `last`.
std::vector<std::string> many_keys_then(const std::string &last) {
    std::vector<std::string> keys(1000, "docs/2026/file-0.bin");
    keys.push_back(last);
    return keys;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LineOfTexts,
    ::testing::Values(TextsCase{"None", {}}, TextsCase{"OneEmptyText", {""}},
                      TextsCase{"Plain", {"a/b", "", "~ !#$%&'()*+,-./:;<=>?@[]^_`{|}", "x"}},
                      TextsCase{"EscapesAndLettersBeyondAscii",
                                {"a/b", "", "\xC3\xA9\xF0\x9F\x98\x80", "q\"\\\n"}},
                      TextsCase{"ManyPlain", many_keys_then("last")},
                      TextsCase{"QuoteAfterManyPlain", many_keys_then("a\"b")},
                      TextsCase{"BackslashAfterManyPlain", many_keys_then("\\")},
                      TextsCase{"ControlCharacterAfterManyPlain", many_keys_then("\x1f")},
                      TextsCase{"DeleteAfterManyPlain", many_keys_then("\x7f")},
                      TextsCase{"LetterBeyondAsciiAfterManyPlain", many_keys_then("\xC3\xBC")}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
