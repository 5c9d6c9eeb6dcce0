#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/text_list.h"

// Replies are read keeping the members in the order they came, so that a value is written back
// in the same form.
using Json = nlohmann::ordered_json;

// Copying, comparing and writing a JSON value all recurse once per level of nesting, so a reply
// of some ten thousand nested arrays, a few dozen kilobytes, would overflow the stack and end the
// program. No reply of a node or of the account service comes anywhere near this depth.
inline constexpr std::size_t kMaxJsonNesting = 512;

// 1 for a byte that stands for itself inside a JSON text in ASCII form (blank to tilde, but the
// quote and the backslash).
inline constexpr std::array<std::uint8_t, 256> kPlainJsonText = [] {
    std::array<std::uint8_t, 256> table{};
    for (int c = ' '; c <= '~'; ++c) {
        table[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    }
    return table;
}();

// The reply body as JSON, or nothing when it is not JSON text or nests arrays and objects more
// than 512 deep. Never throws.
std::optional<Json> parse_json(std::string_view text);

// The reply body as a JSON object; nothing when it is not one, with the reason in `problem`.
std::optional<Json> parse_object(std::string_view text, std::string &problem);

// false, null, zero, "", [] and {} count as false; every other value counts as true.
bool is_truthy(const Json &value);

// Compact JSON text in pure ASCII: ", " between elements, ": " after keys, characters outside
// blank..tilde as lower-case \u escapes (UTF-16 surrogate pairs beyond U+FFFF) except the five
// short escapes \b \f \n \r \t. Whole numbers in decimal, other numbers in their shortest
// round-trip form ("1500.0", "1e-05", "1e+16").
std::string to_ascii_json(const Json &value);
// The same, appended to `out`.
void append_ascii_json(std::string &out, const Json &value);
// A JSON text of that form for `text`, appended to `out`.
void append_ascii_json_text(std::string &out, std::string_view text);
// The same for a list of texts, written straight from the texts.
std::string to_ascii_json(const TextList &texts);
