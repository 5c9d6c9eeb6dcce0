/*
 * Reads a form body with plain string searches, so that tests can look at each part's header lines
 * and data.
 */
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace storage_test {

// Header lines are kept without their line ends, and data is kept byte for byte.
struct FormPart {
    std::vector<std::string> header_lines;
    std::string data;
};

// The parts of a multipart/form-data body, split at the boundary its Content-Type names;
// nothing when the body is not laid out as RFC 2046 says. Written apart from any HTTP library,
// so that a test reads the body the way a node would.
inline std::optional<std::vector<FormPart>> parse_multipart(std::string_view content_type,
                                                            std::string_view body) {
    constexpr std::string_view media = "multipart/form-data;";
    constexpr std::string_view key = "boundary=";
    const std::size_t at = content_type.find(key);
    if (content_type.substr(0, media.size()) != media || at == std::string_view::npos) {
        return std::nullopt;
    }
    // Takes everything after the key, so the boundary has to be the last parameter.
    std::string boundary(content_type.substr(at + key.size()));
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
        boundary = boundary.substr(1, boundary.size() - 2);
    }
    const std::string first = "--" + boundary + "\r\n";
    // The line break before a boundary belongs to the delimiter, not to the data. The first
    // boundary has none before it, hence the separate string.
    const std::string delimiter = "\r\n--" + boundary;
    if (boundary.empty() || body.substr(0, first.size()) != first) {
        return std::nullopt;
    }
    std::vector<FormPart> parts;
    std::size_t pos = first.size();
    for (;;) {
        const std::size_t end = body.find(delimiter, pos);
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view part = body.substr(pos, end - pos);
        const std::size_t head_end = part.find("\r\n\r\n");
        if (head_end == std::string_view::npos) {
            return std::nullopt;
        }
        FormPart parsed;
        for (std::size_t line = 0; line < head_end;) {
            // The last header line ends where the blank line begins; stepping over its line break
            // then ends the loop. For "A: 1\r\n\r\nhi" head_end is 4 and the data starts at 8.
            const std::size_t line_end = std::min(part.find("\r\n", line), head_end);
            parsed.header_lines.emplace_back(part.substr(line, line_end - line));
            line = line_end + 2;
        }
        parsed.data = std::string(part.substr(head_end + 4));
        parts.push_back(std::move(parsed));
        pos = end + delimiter.size();
        const std::string_view after = body.substr(pos, 2);
        // Two dashes close the body, after which one line break at most may follow; a line break
        // here instead starts another part.
        if (after == "--") {
            const std::string_view rest = body.substr(pos + 2);
            return rest.empty() || rest == "\r\n" ? std::optional(parts) : std::nullopt;
        }
        if (after != "\r\n") {
            return std::nullopt;
        }
        pos += 2;
    }
}

}  // namespace storage_test
