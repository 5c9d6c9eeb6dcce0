/*
 * Exercises the JSON layer from text to value and back. Most cases go through parse_json first, so
 * a fault in the parser also shows up in the tests of to_ascii_json and is_truthy. The parser
 * reports bad input as an empty optional, and the last tests fix how deep a value may nest before
 * it is refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/json.h"

namespace {

struct WriterCase {
    const char *name;
    const char *input;  // JSON text as a peer would send it
    const char *expected;
};

class AsciiJsonWriter : public ::testing::TestWithParam<WriterCase> {};

// Compares exact text, so spacing, member order and number format are all part of what is checked:
// one blank follows each comma and colon, and empty containers stay closed up.
TEST_P(AsciiJsonWriter, WritesTheValueBackInTheSameForm) {
    const auto value = parse_json(GetParam().input);
    // Stops the test here, since reading an empty optional below would be undefined behaviour.
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(to_ascii_json(*value), GetParam().expected);
}

// Beyond U+FFFF a character takes two escapes: U+1F600 less 0x10000 is 0xF600, whose upper ten
// bits give d83d and lower ten de00. Floats switch to an exponent of at least two digits from 1e16
// upwards and below 0.0001, so 1e15 is written out while 1e-5 becomes 1e-05.
INSTANTIATE_TEST_SUITE_P(
    Values, AsciiJsonWriter,
    ::testing::Values(
        WriterCase{"EmptyPartList", R"({"parts":[]})", R"({"parts": []})"},
        WriterCase{
            "TwoParts",
            R"({"parts":[{"part_number":1,"etag":"e1"},{"part_number":2,"etag":"e2"}]})",
            R"({"parts": [{"part_number": 1, "etag": "e1"}, {"part_number": 2, "etag": "e2"}]})"},
        WriterCase{"MembersKeepTheirOrder", R"({"b":[1,{"a":null}],"a":true,"c":[],"d":{}})",
                   R"({"b": [1, {"a": null}], "a": true, "c": [], "d": {}})"},
        WriterCase{"NonAsciiAsLowerCaseEscapes", "\"\xC3\xA9\xE2\x82\xAC\"", R"("\u00e9\u20ac")"},
        WriterCase{"BeyondBmpAsSurrogatePair", "\"\xF0\x9F\x98\x80\"", R"("\ud83d\ude00")"},
        WriterCase{"ShortEscapes", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
        WriterCase{"OtherControlsAndDelete", R"("\u0001\u001f\u007f")", R"("\u0001\u001f\u007f")"},
        WriterCase{"QuoteAndBackslashEscapedSlashNot", R"("\"\\\/~ ")", R"("\"\\/~ ")"},
        WriterCase{"KeysEscapedLikeValues", "{\"\xC3\xA9\":1}", R"({"\u00e9": 1})"},
        WriterCase{"Integers", "[100,-5,0,18446744073709551615,-9223372036854775808]",
                   "[100, -5, 0, 18446744073709551615, -9223372036854775808]"},
        WriterCase{"WholeFloatKeepsPointZero", "[1.5e3,1.0,-0.0,1e15]",
                   "[1500.0, 1.0, -0.0, 1000000000000000.0]"},
        WriterCase{"FloatsShortestRoundTrip", "[0.1,12345.678,0.0001,1.2345678901234568e17]",
                   "[0.1, 12345.678, 0.0001, 1.2345678901234568e+17]"},
        WriterCase{"FloatsWithExponent", "[1e16,1e-5,2.5e-7,1e22,5e-324,1.7976931348623157e308]",
                   "[1e+16, 1e-05, 2.5e-07, 1e+22, 5e-324, 1.7976931348623157e+308]"},
        WriterCase{"Literals", "[true,false,null]", "[true, false, null]"}),
    [](const auto &info) { return std::string(info.param.name); });

struct TruthCase {
    const char *input;
    bool truthy;
};

// Texts and containers count by being non-empty, whatever they hold: "0", "false" and [0] are all
// true, while 0.0 is false like 0.
TEST(Truthiness, FollowsTheValueNotItsType) {
    const TruthCase cases[] = {
        {"false", false}, {"null", false}, {"0", false},        {"0.0", false}, {"\"\"", false},
        {"[]", false},    {"{}", false},   {"true", true},      {"1", true},    {"-1", true},
        {"0.5", true},    {"\"0\"", true}, {"\"false\"", true}, {"[0]", true},  {"{\"a\":0}", true},
    };
    for (const TruthCase &c : cases) {
        const auto value = parse_json(c.input);
        ASSERT_TRUE(value.has_value()) << c.input;
        EXPECT_EQ(is_truthy(*value), c.truthy) << c.input;
    }
}

TEST(ParseJson, RejectsWhatIsNotJsonText) {
    for (const char *text : {"", "not json", "{\"a\":", "{'a':1}", "[1,]", "\xFF"}) {
        EXPECT_FALSE(parse_json(text).has_value()) << text;
    }
}

std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// The innermost value is 1, so depth 2 gives {"a": {"a": 1}}.
std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
        text += "{\"a\": ";
    }
    return text + "1" + std::string(depth, '}');
}

// Copying or writing a value nested some ten thousand levels deep overflowed the stack, so such
// a reply ended the program.
TEST(ParseJson, RefusesNestingDeeperThan512Levels) {
    EXPECT_TRUE(parse_json(nested_arrays(512)).has_value());
    EXPECT_FALSE(parse_json(nested_arrays(513)).has_value());
    EXPECT_TRUE(parse_json(nested_objects(512)).has_value());
    EXPECT_FALSE(parse_json(nested_objects(513)).has_value());
    EXPECT_FALSE(parse_json(nested_arrays(1000000)).has_value());

    // Brackets in a text are no nesting, and an escaped quotation mark does not end the text.
    const std::string brackets = std::string(600, '[') + "\"" + std::string(600, '{');
    // The outer array is one level and nested_arrays(511) brings it to exactly 512, so counting
    // even one bracket inside the text would have the input refused.
    const auto text = parse_json("[\"" + std::string(600, '[') + "\\\"" + std::string(600, '{') +
                                 "\", " + nested_arrays(511) + "]");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->at(0), brackets);
}

}  // namespace
