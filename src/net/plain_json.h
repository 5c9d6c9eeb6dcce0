#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/json.h"

// A reader for the plain JSON text that servers write for large replies: texts of printable ASCII
// without escapes, whole numbers of at most 18 digits without a sign, true, false, null, lists and
// objects. It hands a SAX handler the very calls that nlohmann's sax_parse makes for such a text,
// in the same order, several times faster; at the first byte outside that form (an escape, a
// letter beyond ASCII, a sign, a fraction, an error) it gives up, and the caller reads the text
// again with nlohmann, from the start and with a fresh handler.
enum class PlainJson {
    read,      // the whole text read: sax_parse would return true
    stopped,   // a call of the handler returned false: sax_parse would return false there too
    not_plain  // the text is not of this form, or not JSON: the handler's state means nothing
};

namespace plain_json_detail {

inline bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace plain_json_detail

// Reads `text` as a SAX parse would. The containers open are kept in a list of their own: the
// cost is linear in the text however deep it nests. A handler that takes parts of the text as
// they stand finds in `*read_up_to`, during each of its calls, the offset just past what that
// call is given (the quote that closes a text, the bracket that opens or closes a list).
template <typename Sax>
PlainJson read_plain_json(std::string_view text, Sax &sax, std::size_t *read_up_to = nullptr) {
    using namespace plain_json_detail;
    const std::size_t size = text.size();
    std::size_t own_offset = 0;
    std::size_t &at = read_up_to != nullptr ? *read_up_to : own_offset;
    at = 0;
    std::string token;
    std::vector<bool> in_object;  // the open containers, innermost last
    const auto skip_blanks = [&] {
        while (at < size && is_blank(text[at])) {
            ++at;
        }
    };
    // The text that starts at the quote at `at`, into `token`; false when it is not plain.
    const auto read_text = [&] {
        const std::size_t begin = ++at;
        while (at < size && kPlainJsonText[static_cast<unsigned char>(text[at])] != 0) {
            ++at;
        }
        if (at == size || text[at] != '"') {
            return false;
        }
        token.clear();
        token.append(text.data() + begin, at - begin);
        ++at;
        return true;
    };

    enum class Next { value, member, after_value };
    Next next = Next::value;
    for (;;) {
        skip_blanks();
        if (next == Next::after_value && in_object.empty()) {
            return at == size ? PlainJson::read : PlainJson::not_plain;
        }
        if (at == size) {
            return PlainJson::not_plain;
        }
        const char c = text[at];
        if (next == Next::member) {
            if (c != '"' || !read_text()) {
                return PlainJson::not_plain;
            }
            if (!sax.key(token)) {
                return PlainJson::stopped;
            }
            skip_blanks();
            if (at == size || text[at] != ':') {
                return PlainJson::not_plain;
            }
            ++at;
            next = Next::value;
            continue;
        }
        if (next == Next::after_value) {
            ++at;
            if (c == ',') {
                next = in_object.back() ? Next::member : Next::value;
            } else if (c == (in_object.back() ? '}' : ']')) {
                const bool object = in_object.back();
                in_object.pop_back();
                if (!(object ? sax.end_object() : sax.end_array())) {
                    return PlainJson::stopped;
                }
            } else {
                return PlainJson::not_plain;
            }
            continue;
        }
        // A value.
        if (c == '{' || c == '[') {
            const bool object = c == '{';
            ++at;
            if (!(object ? sax.start_object(static_cast<std::size_t>(-1))
                         : sax.start_array(static_cast<std::size_t>(-1)))) {
                return PlainJson::stopped;
            }
            skip_blanks();
            if (at < size && text[at] == (object ? '}' : ']')) {
                ++at;
                if (!(object ? sax.end_object() : sax.end_array())) {
                    return PlainJson::stopped;
                }
                next = Next::after_value;
                continue;
            }
            in_object.push_back(object);
            next = object ? Next::member : Next::value;
            continue;
        }
        next = Next::after_value;
        if (c == '"') {
            if (!read_text()) {
                return PlainJson::not_plain;
            }
            if (!sax.string(token)) {
                return PlainJson::stopped;
            }
        } else if (is_digit(c)) {
            // 0 alone or digits without a leading zero, and no fraction or exponent after them.
            const std::size_t begin = at;
            std::uint64_t number = 0;
            while (at < size && is_digit(text[at])) {
                number = number * 10 + static_cast<std::uint64_t>(text[at] - '0');
                ++at;
            }
            const std::size_t digits = at - begin;
            if (digits > 18 || (c == '0' && digits > 1) ||
                (at < size && (text[at] == '.' || text[at] == 'e' || text[at] == 'E'))) {
                return PlainJson::not_plain;
            }
            if (!sax.number_unsigned(static_cast<Json::number_unsigned_t>(number))) {
                return PlainJson::stopped;
            }
        } else {
            const std::string_view rest = text.substr(at);
            bool went_on = false;
            if (rest.substr(0, 4) == "true") {
                at += 4;
                went_on = sax.boolean(true);
            } else if (rest.substr(0, 5) == "false") {
                at += 5;
                went_on = sax.boolean(false);
            } else if (rest.substr(0, 4) == "null") {
                at += 4;
                went_on = sax.null();
            } else {
                return PlainJson::not_plain;
            }
            if (!went_on) {
                return PlainJson::stopped;
            }
        }
    }
}
