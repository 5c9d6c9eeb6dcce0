/*
 * Pins down which bytes the two encoders leave alone and how they write the rest. percent_encode
 * and form_encode differ only on the blank, which becomes %20 in one and + in the other.
 */
#include <gtest/gtest.h>

#include "net/encoding.h"

namespace {

TEST(Encoding, UnreservedBytesStandForThemselves) {
    const std::string unreserved =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
    EXPECT_EQ(percent_encode(unreserved), unreserved);
    EXPECT_EQ(form_encode(unreserved), unreserved);
}

TEST(Encoding, EveryOtherByteBecomesUpperCaseHex) {
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        // std::isalnum gets the int, because a negative char would lie outside the range it
        // accepts.
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
            continue;
        }
        // Room for the percent sign, two digits and the terminating NUL: byte 10 gives %0A.
        char expected[4];
        std::snprintf(expected, sizeof expected, "%%%02X", byte);
        EXPECT_EQ(percent_encode(std::string(1, c)), expected) << byte;
        EXPECT_EQ(form_encode(std::string(1, c)), byte == ' ' ? "+" : expected) << byte;
    }
}

TEST(Encoding, TextsAsAWhole) {
    EXPECT_EQ(percent_encode("a b&c#d?e%f+g/h"), "a%20b%26c%23d%3Fe%25f%2Bg%2Fh");
    EXPECT_EQ(percent_encode("r\xC3\xA9sum\xC3\xA9.pdf"), "r%C3%A9sum%C3%A9.pdf");
    EXPECT_EQ(form_encode("first last@example.org"), "first+last%40example.org");
    EXPECT_EQ(form_encode("$2b$10$abc/def"), "%242b%2410%24abc%2Fdef");
    // Existing escapes are not recognised, so encoding twice changes the text.
    EXPECT_EQ(form_encode("%20"), "%2520");
    EXPECT_EQ(percent_encode(""), "");
    // The explicit length keeps the NUL, where the bare literal would end at "a".
    EXPECT_EQ(percent_encode(std::string("a\0b", 3)), "a%00b");
}

}  // namespace
