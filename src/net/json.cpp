#include "net/json.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/hex.h"

namespace {

// Whether arrays and objects in the text stand deeper than kMaxJsonNesting. Exact for JSON text:
// only brackets outside strings count. For other text the answer does not matter, as it is refused
// anyway.
bool nested_too_deep(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonNesting) {
                return true;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

void append_u_escape(std::string &out, std::uint32_t unit) {
    out += "\\u";
    append_hex_byte(out, static_cast<unsigned char>(unit >> 8));
    append_hex_byte(out, static_cast<unsigned char>(unit & 0xff));
}

// Decodes one UTF-8 sequence at text[i]; strings read by the JSON parser are valid UTF-8, and a
// stray byte is taken as the code point of the same value so that nothing is lost.
std::uint32_t next_code_point(std::string_view text, std::size_t &i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    if (i + extra >= text.size()) {
        extra = 0;  // a cut-off sequence: its lead byte alone
    }
    std::uint32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += 1 + extra;
    return code;
}

// Whether every byte stands for itself in a JSON text in ASCII form. Tested a block at a time
// without a branch per byte, which the compiler can turn into a few vector operations.
bool all_plain(std::string_view text) {
    constexpr std::size_t kBlock = 4096;
    for (std::size_t begin = 0; begin < text.size(); begin += kBlock) {
        const std::string_view block = text.substr(begin, kBlock);
        unsigned odd = 0;
        for (const char c : block) {
            const auto byte = static_cast<unsigned char>(c);
            odd |= static_cast<unsigned>(byte < ' ') | static_cast<unsigned>(byte > '~') |
                   static_cast<unsigned>(byte == '"') | static_cast<unsigned>(byte == '\\');
        }
        if (odd != 0) {
            return false;
        }
    }
    return true;
}

void append_string(std::string &out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        // A run of characters that stand for themselves goes in at once: a listing's line is
        // mostly such runs.
        std::size_t run = i;
        while (run < text.size() && kPlainJsonText[static_cast<unsigned char>(text[run])] != 0) {
            ++run;
        }
        if (run > i) {
            out.append(text.data() + i, run - i);
            i = run;
            continue;
        }
        const char c = text[i];
        switch (c) {
            case '"':
                out += "\\\"";
                ++i;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            case '\b':
                out += "\\b";
                ++i;
                continue;
            case '\f':
                out += "\\f";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            default:
                break;
        }
        const std::uint32_t code = next_code_point(text, i);
        if (code > 0xFFFF) {
            const std::uint32_t offset = code - 0x10000;
            append_u_escape(out, 0xD800 + (offset >> 10));
            append_u_escape(out, 0xDC00 + (offset & 0x3FF));
        } else {
            append_u_escape(out, code);
        }
    }
    out += '"';
}

// The shortest text that reads back as the same double, laid out as a decimal with ".0" when
// whole, or with an exponent of at least two digits when the point would stand more than 16
// places left or 4 places right of the first digit.
void append_float(std::string &out, double value) {
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e = scientific.find('e');
    std::string_view mantissa = scientific.substr(0, e);
    const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
    const bool negative = !mantissa.empty() && mantissa.front() == '-';
    if (negative) {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char d : mantissa) {
        if (d != '.') {
            digits += d;
        }
    }
    const int point = exponent + 1;  // digits before the decimal point
    if (point > 16 || point < -3) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) {
            out += '0';
        }
        out += std::to_string(magnitude);
    } else if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    }
}

void append_value(std::string &out, const Json &value) {
    switch (value.type()) {
        case Json::value_t::null:
            out += "null";
            break;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            break;
        case Json::value_t::number_float:
            append_float(out, value.get<double>());
            break;
        case Json::value_t::string:
            append_string(out, value.get_ref<const std::string &>());
            break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto &element : value) {
                out += first ? "" : ", ";
                first = false;
                append_value(out, element);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto &[key, member] : value.items()) {
                out += first ? "" : ", ";
                first = false;
                append_string(out, key);
                out += ": ";
                append_value(out, member);
            }
            out += '}';
            break;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded:
            out += "null";
            break;
    }
}

}  // namespace

std::optional<Json> parse_json(std::string_view text) {
    if (nested_too_deep(text)) {
        return std::nullopt;
    }
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

std::optional<Json> parse_object(std::string_view text, std::string &problem) {
    std::optional<Json> value = parse_json(text);
    if (!value) {
        problem = "the reply body is not JSON text";
        return std::nullopt;
    }
    if (!value->is_object()) {
        problem = "the reply body is not a JSON object";
        return std::nullopt;
    }
    return value;
}

bool is_truthy(const Json &value) {
    switch (value.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            return !value.get_ref<const std::string &>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
        case Json::value_t::binary:
        case Json::value_t::discarded:
            return false;
    }
    return false;
}

std::string to_ascii_json(const Json &value) {
    std::string out;
    append_value(out, value);
    return out;
}

void append_ascii_json(std::string &out, const Json &value) {
    append_value(out, value);
}

void append_ascii_json_text(std::string &out, std::string_view text) {
    append_string(out, text);
}

std::string to_ascii_json(const TextList &texts) {
    if (!all_plain(texts.bytes())) {
        std::string out = "[";
        out.reserve(texts.bytes().size() + 4 * texts.size() + 2);
        for (const std::string_view text : texts) {
            out += out.size() == 1 ? "" : ", ";
            append_string(out, text);
        }
        out += ']';
        return out;
    }
    // Texts without escapes, as keys mostly are: each text's bytes between quotes, and ", "
    // between texts, laid out in place, rather than four appends to a string per text.
    std::string out(texts.bytes().size() + 4 * texts.size() + (texts.empty() ? 2 : 0), '\0');
    char *at = out.data();
    *at++ = '[';
    for (const std::string_view text : texts) {
        if (at != out.data() + 1) {
            *at++ = ',';
            *at++ = ' ';
        }
        *at++ = '"';
        std::memcpy(at, text.data(), text.size());
        at += text.size();
        *at++ = '"';
    }
    *at = ']';
    return out;
}
