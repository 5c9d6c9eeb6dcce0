#include "net/plain_json.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "net/json.h"

namespace {

// Notes every call a SAX handler gets, and answers false from call number `stop_at` on (0:
// never), so that a reading that stops can be held against nlohmann's at each point.
class CallLog {
  public:
    explicit CallLog(std::size_t stop_at = 0) : stop_at_(stop_at) {}

    const std::vector<std::string> &calls() const { return calls_; }

    bool null() { return note("null"); }
    bool boolean(bool v) { return note(v ? "true" : "false"); }
    bool number_integer(Json::number_integer_t v) { return note("int " + std::to_string(v)); }
    bool number_unsigned(Json::number_unsigned_t v) {
        return note("unsigned " + std::to_string(v));
    }
    bool number_float(Json::number_float_t, const std::string &text) {
        return note("float " + text);
    }
    bool string(std::string &v) { return note("string " + v); }
    bool binary(Json::binary_t &) { return note("binary"); }
    bool start_object(std::size_t) { return note("{"); }
    bool start_array(std::size_t) { return note("["); }
    bool end_object() { return note("}"); }
    bool end_array() { return note("]"); }
    bool key(std::string &name) { return note("key " + name); }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) {
        calls_.emplace_back("error");
        return false;
    }

  private:
    bool note(std::string call) {
        calls_.push_back(std::move(call));
        return stop_at_ == 0 || calls_.size() < stop_at_;
    }

    std::size_t stop_at_;
    std::vector<std::string> calls_;
};

struct PlainCase {
    std::string name;
    std::string text;
    PlainJson reading;
};

void PrintTo(const PlainCase &c, std::ostream *out) {
    *out << c.name;
}

class PlainJsonReading : public testing::TestWithParam<PlainCase> {};

// What the reader hands on is what nlohmann's parser hands on: the same calls in the same order
// and the same result, whether the handler lets the reading go to the end or stops it at any
// call; a text it leaves to nlohmann it says so of at once or later, never with a wrong call.
TEST_P(PlainJsonReading, MakesTheCallsOfNlohmannsParser) {
    const PlainCase &c = GetParam();
    CallLog expected;
    const bool parsed = Json::sax_parse(c.text.begin(), c.text.end(), &expected);
    CallLog got;
    const PlainJson reading = read_plain_json(c.text, got);
    ASSERT_EQ(reading, c.reading);
    if (reading == PlainJson::not_plain) {
        return;
    }
    EXPECT_EQ(parsed, reading == PlainJson::read);
    EXPECT_EQ(got.calls(), expected.calls());

    for (std::size_t stop_at = 1; stop_at <= expected.calls().size(); ++stop_at) {
        CallLog stopped_expected(stop_at);
        const bool stopped_parsed =
            Json::sax_parse(c.text.begin(), c.text.end(), &stopped_expected);
        CallLog stopped_got(stop_at);
        ASSERT_EQ(read_plain_json(c.text, stopped_got), PlainJson::stopped) << "at " << stop_at;
        EXPECT_FALSE(stopped_parsed);
        EXPECT_EQ(stopped_got.calls(), stopped_expected.calls()) << "at " << stop_at;
    }
}

// Texts of the plain form, with blanks anywhere JSON allows them, and texts that leave it or that
// are no JSON at all at the start, the middle or the end.
INSTANTIATE_TEST_SUITE_P(
    Table, PlainJsonReading,
    testing::Values(
        PlainCase{"Listing", R"({"links": [{"key": "docs/a.txt", "size": 4194304}, {"key": "b"}]})",
                  PlainJson::read},
        PlainCase{"CompactWithoutBlanks", R"({"links":[{"key":"a","size":0}]})", PlainJson::read},
        PlainCase{"BlanksOfEveryKind", " \t\r\n{ \"a\" \n:\t[ 1 , true ,false, null ] }\r\n ",
                  PlainJson::read},
        PlainCase{"EmptyContainers", R"({"a": {}, "b": [], "c": [{}, [[]]], "d": { }})",
                  PlainJson::read},
        PlainCase{"ValuesAtTheTop", R"("text")", PlainJson::read},
        PlainCase{"NumberAtTheTop", "0", PlainJson::read},
        PlainCase{"EighteenDigits", "[999999999999999999, 0, 10]", PlainJson::read},
        PlainCase{"RepeatedNames", R"({"a": 1, "a": 2})", PlainJson::read},
        PlainCase{"EmptyTextsAndNames", R"({"": "", " ": "~ !#$%&'()*+,-./:;<=>?@[]^_`{|}"})",
                  PlainJson::read},
        PlainCase{"NineteenDigits", "[1234567890123456789]", PlainJson::not_plain},
        PlainCase{"Negative", "[-1]", PlainJson::not_plain},
        PlainCase{"Fraction", "[1.5]", PlainJson::not_plain},
        PlainCase{"Exponent", "[1e5]", PlainJson::not_plain},
        PlainCase{"LeadingZero", "[01]", PlainJson::not_plain},
        PlainCase{"Escape", R"(["a\"b"])", PlainJson::not_plain},
        PlainCase{"BeyondAscii", "[\"b\xc3\xbc\"]", PlainJson::not_plain},
        PlainCase{"ByteOrderMark", "\xef\xbb\xbf[]", PlainJson::not_plain},
        PlainCase{"ControlCharacter", "[\"a\tb\"]", PlainJson::not_plain},
        PlainCase{"Delete", "[\"a\x7f\"]", PlainJson::not_plain},
        PlainCase{"Empty", "", PlainJson::not_plain},
        PlainCase{"OnlyBlanks", " \n", PlainJson::not_plain},
        PlainCase{"CutOffObject", R"({"a": 1)", PlainJson::not_plain},
        PlainCase{"CutOffText", R"(["abc)", PlainJson::not_plain},
        PlainCase{"TrailingComma", "[1, 2,]", PlainJson::not_plain},
        PlainCase{"TrailingCommaInObject", R"({"a": 1,})", PlainJson::not_plain},
        PlainCase{"MissingColon", R"({"a" 1})", PlainJson::not_plain},
        PlainCase{"NameNotAText", "{1: 2}", PlainJson::not_plain},
        PlainCase{"WrongCloser", "[1}", PlainJson::not_plain},
        PlainCase{"SecondValue", "[] []", PlainJson::not_plain},
        PlainCase{"TextAfterTheEnd", "{}x", PlainJson::not_plain},
        PlainCase{"LiteralRunOn", "[truex]", PlainJson::not_plain},
        PlainCase{"NumberRunOn", "[12a]", PlainJson::not_plain},
        PlainCase{"CutOffLiteral", "[nul", PlainJson::not_plain},
        PlainCase{"CapitalLiteral", "[True]", PlainJson::not_plain},
        PlainCase{"Nul", std::string("[1,\0 2]", 7), PlainJson::not_plain}),
    [](const testing::TestParamInfo<PlainCase> &info) { return info.param.name; });

// During each call the handler can tell where the reader stands: just past what the call is
// given, so that a handler can take parts of the text as they stand.
class PlaceLog {
  public:
    explicit PlaceLog(const std::size_t &read_up_to) : read_up_to_(read_up_to) {}
    const std::vector<std::size_t> &places() const { return places_; }

    bool null() { return note(); }
    bool boolean(bool) { return note(); }
    bool number_integer(Json::number_integer_t) { return note(); }
    bool number_unsigned(Json::number_unsigned_t) { return note(); }
    bool number_float(Json::number_float_t, const std::string &) { return note(); }
    bool string(std::string &) { return note(); }
    bool binary(Json::binary_t &) { return note(); }
    bool start_object(std::size_t) { return note(); }
    bool start_array(std::size_t) { return note(); }
    bool end_object() { return note(); }
    bool end_array() { return note(); }
    bool key(std::string &) { return note(); }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) {
        return false;
    }

  private:
    bool note() {
        places_.push_back(read_up_to_);
        return true;
    }

    const std::size_t &read_up_to_;
    std::vector<std::size_t> places_;
};

TEST(PlainJsonReading, TellsTheHandlerWhereItStands) {
    const std::string text = R"({"a": [1, "bc"], "d" : { } , "e":[], "f": null})";
    std::size_t read_up_to = 99;
    PlaceLog log(read_up_to);
    ASSERT_EQ(read_plain_json(text, log, &read_up_to), PlainJson::read);
    // { "a" [ 1 "bc" ] "d" { } "e" [ ] "f" null }
    EXPECT_EQ(log.places(),
              (std::vector<std::size_t>{1, 4, 7, 8, 14, 15, 20, 24, 26, 32, 34, 35, 40, 46, 47}));
}

// Deep nesting costs nothing per level of the reader itself: a list of a hundred thousand levels
// is read through to its end.
TEST(PlainJsonReading, ReadsAnyDepthWithoutRecursion) {
    constexpr std::size_t kDepth = 100000;
    const std::string text = std::string(kDepth, '[') + std::string(kDepth, ']');
    CallLog log;
    ASSERT_EQ(read_plain_json(text, log), PlainJson::read);
    EXPECT_EQ(log.calls().size(), 2 * kDepth);
}

}  // namespace
