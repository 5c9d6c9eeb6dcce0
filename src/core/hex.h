#pragma once

#include <cstddef>
#include <string>

// Bytes as hexadecimal text: two lower-case digits a byte, the high half first.

inline void append_hex_byte(std::string &text, unsigned char byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
}

inline std::string hex_encode(const unsigned char *bytes, std::size_t size) {
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        append_hex_byte(text, bytes[i]);
    }
    return text;
}
