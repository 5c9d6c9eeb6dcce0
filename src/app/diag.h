#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "net/json.h"

// Diagnostic lines on standard output: items rendered as text, joined by one blank, no prefix.
// Callers never pass the access token, the password, its bcrypt text or the login reply's body.
namespace diag {

inline std::string render(std::string_view text) {
    return std::string(text);
}
inline std::string render(const char *text) {
    return text;
}
inline std::string render(const std::string &text) {
    return text;
}
// A value from a reply: a JSON text as it is, every other kind (lists and records included) in
// its JSON text form.
std::string render(const Json &value);
std::string render(const std::vector<std::string> &texts);
template <typename Integer, typename = std::enable_if_t<std::is_integral_v<Integer>>>
std::string render(Integer number) {
    return std::to_string(number);
}

// Writes one whole line and flushes, so that lines reach a pipe in order and at once.
void write_line(const std::string &line);

template <typename First, typename... Rest>
void line(const First &first, const Rest &...rest) {
    std::string text = render(first);
    ((text += ' ', text += render(rest)), ...);
    write_line(text);
}

// "request exception:" followed by what went wrong.
inline void request_exception(std::string_view description) {
    line("request exception:", description);
}

}  // namespace diag
