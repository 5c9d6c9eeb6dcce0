/*
 * Turns text from requests into checked values and bytes into printable text. Forms and queries
 * share parse_fields, which splits the raw text first and decodes each piece with percent_decode
 * afterwards. object_key_from_target runs the same decoder and then is_acceptable_key, which ends
 * with is_valid_utf8. The parsers report malformed input through an empty optional or false;
 * object_key_from_target turns it into a RequestError instead. No state is kept between calls.
 */
#include "service/base/text.h"

#include <algorithm>

#include "service/base/request_error.h"

namespace wendrake::service {
namespace {

// Gives 0 to 15, or -1 for a non-digit, so percent_decode can detect a bad escape by the sign.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

constexpr std::size_t max_key_bytes = 1024;

constexpr char hex_digits[] = "0123456789abcdef";

// Fields split on "&", each a name and a value around "="; a field without "=" is a bare name
// with an empty value where `bare_names` allows it, and makes the text malformed otherwise.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_fields(std::string_view text,
                                                                             bool bare_names) {
    std::vector<std::pair<std::string, std::string>> fields;
    // Without this exit the loop would see one empty field: a nameless parameter in a query, a
    // malformed body in a form.
    if (text.empty()) {
        return fields;
    }
    std::size_t start = 0;
    while (true) {
        // The last field has no "&" after it, so its end is clamped to the text's size, which is
        // also the loop's exit test. "a=1&b" gives ends 3 and 5.
        const std::size_t end = std::min(text.find('&', start), text.size());
        const std::string_view field = text.substr(start, end - start);
        const std::size_t equals = field.find('=');
        if (equals == std::string_view::npos && !bare_names) {
            return std::nullopt;
        }
        // Decoding after the split keeps an encoded "%26" or "%3D" inside its value. Only the
        // first "=" separates, so "a=b=c" is "a" with "b=c".
        auto name = percent_decode(field.substr(0, equals), true);
        auto value = percent_decode(
            equals == std::string_view::npos ? std::string_view() : field.substr(equals + 1), true);
        if (!name || !value) {
            return std::nullopt;
        }
        fields.emplace_back(std::move(*name), std::move(*value));
        if (end == text.size()) {
            return fields;
        }
        start = end + 1;
    }
}

}  // namespace

std::string to_hex(const unsigned char *bytes, std::size_t size) {
    std::string hex;
    hex.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High half first: 0xaf becomes "af".
        hex += hex_digits[bytes[i] >> 4];
        hex += hex_digits[bytes[i] & 0x0f];
    }
    return hex;
}

std::optional<std::string> percent_decode(std::string_view encoded, bool plus_is_space) {
    std::string decoded;
    decoded.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '%') {
            // Both digits must exist before they are read: "%4" stops here, while "%41" has i + 2
            // = 2 below its size of 3.
            if (i + 2 >= encoded.size()) {
                return std::nullopt;
            }
            const int high = hex_value(encoded[i + 1]);
            const int low = hex_value(encoded[i + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            decoded += static_cast<char>(high * 16 + low);
            // With the loop's own step this passes the whole escape. Output is not scanned again,
            // so "%2541" decodes to "%41" and no further.
            i += 2;
        } else if (c == '+' && plus_is_space) {
            decoded += ' ';
        } else {
            decoded += c;
        }
    }
    return decoded;
}

std::optional<std::vector<std::pair<std::string, std::string>>> parse_form(std::string_view body) {
    return parse_fields(body, false);
}

std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(
    std::string_view target) {
    const std::size_t question = target.find('?');
    return parse_fields(
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1),
        true);
}

bool json_nesting_within(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            // Uses the flag left by the previous character, so it must run before the flag is
            // updated. After two backslashes the flag is false again, and a following quote ends
            // the string.
            in_string = escaped || c != '"';
            escaped = !escaped && c == '\\';
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) {
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // The lead byte fixes the length. 0xc0 and 0xc1 could only begin overlong two-byte forms,
        // and 0xf5 upwards would pass U+10FFFF, so the ranges below leave them out.
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
            code = lead & 0x1f;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            code = lead & 0x0f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        // Keeps the reads of text[i + k] inside the text when a sequence is cut off at its end.
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
            code = (code << 6) | (next & 0x3f);
        }
        // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not UTF-8.
        const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
        if (overlong || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) {
            return false;
        }
        i += length;
    }
    return true;
}

// Expects the decoded key, so the size limit counts decoded bytes and an encoded "/" or NUL is
// caught as well.
bool is_acceptable_key(std::string_view key) {
    return !key.empty() && key.size() <= max_key_bytes && key != "." && key != ".." &&
           key.find('/') == std::string_view::npos && key.find('\0') == std::string_view::npos &&
           is_valid_utf8(key);
}

std::string object_key_from_target(std::string_view target, std::string_view prefix) {
    const std::string_view path = target.substr(0, target.find('?'));
    // substr shortens to what is there, so a path shorter than the prefix fails the comparison,
    // and the next substr starts within the path.
    if (path.substr(0, prefix.size()) != prefix) {
        throw RequestError(400, "the path does not name an object");
    }
    const std::string_view segment = path.substr(prefix.size());
    // Looks at the raw segment, where only a literal "/" shows; "%2F" passes here and is refused
    // after decoding.
    if (segment.find('/') != std::string_view::npos) {
        throw RequestError(400, "an object name is a single path segment");
    }
    const auto key = percent_decode(segment, false);
    if (!key) {
        throw RequestError(400, "malformed percent-encoding in the object name");
    }
    // An empty segment, as in "/mp/" with the prefix "/mp/", is refused here too.
    if (!is_acceptable_key(*key)) {
        throw RequestError(400, "unacceptable object name");
    }
    return *key;
}

std::string printable(std::string_view text, std::size_t limit) {
    std::string out;
    for (const char c : text.substr(0, limit)) {
        // A plain char may be negative, which would fail the range test's purpose and give a
        // negative index into hex_digits.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            out += "\\x";
            out += hex_digits[byte >> 4];
            out += hex_digits[byte & 0x0f];
        }
    }
    return text.size() > limit ? out + "..." : out;
}

}  // namespace wendrake::service
