#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendrake::service {

std::string to_hex(const unsigned char *bytes, std::size_t size);

// Undoes percent-encoding; with `plus_is_space` a "+" stands for a blank, as in form bodies.
// A "%" not followed by two hexadecimal digits makes the text malformed (no value).
std::optional<std::string> percent_decode(std::string_view encoded, bool plus_is_space);

// The fields of an application/x-www-form-urlencoded body in their order, or no value when a
// field lacks its "=" or an escape is malformed.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_form(std::string_view body);

// The query parameters of a request target in their order, percent-decoded ("+" as a blank); a
// parameter without "=" has an empty value. No value when an escape is malformed.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(
    std::string_view target);

// Whether the arrays and objects of the JSON text `text` nest at most `max_depth` deep. Only the
// brackets outside strings count; the text need not be valid JSON.
bool json_nesting_within(std::string_view text, std::size_t max_depth);

bool is_valid_utf8(std::string_view text);

// Whether `key` can name a stored object: a base name of at most 1024 bytes of UTF-8, without
// "/" or NUL, and neither "." nor "..".
bool is_acceptable_key(std::string_view key);

// The object key that the request target `target` names right after `prefix` (for example
// "/mp/"): the percent-decoded path segment, before any query. Throws RequestError (400) when
// the segment is missing, spans more than one path segment or decodes to an unacceptable key.
std::string object_key_from_target(std::string_view target, std::string_view prefix);

// The first `limit` bytes of `text`, each byte outside printable ASCII written as \xHH, so a
// request line can go into the log without breaking it; "..." marks a cut.
std::string printable(std::string_view text, std::size_t limit = 512);

}  // namespace wendrake::service
