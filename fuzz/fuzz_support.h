#pragma once

// What the fuzz targets share: reading an exchange's outcome from the input, catching the
// diagnostic lines a decision writes, and stopping the run when a property does not hold.

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/client_state.h"
#include "net/json.h"
#include "net/transport.h"

namespace fuzzing {

// The token every target plants in the client state; no line may show it unless the input
// brought it.
inline const std::string kPlantedToken = "tok-PLANTED-8c4d2e";

// Stops the run; libFuzzer keeps the input that broke the property as a crash file.
[[noreturn]] inline void fail(const std::string &what) {
    std::fprintf(stderr, "property broken: %s\n", what.c_str());
    std::abort();
}

inline void require(bool holds, const std::string &what) {
    if (!holds) {
        fail(what);
    }
}

// memmem, whose comparisons libFuzzer watches: it learns the needle and tries it in inputs.
inline bool contains(const std::string &haystack, const std::string &needle) {
    return memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// The texts between the newlines of `text`, the one after the last included.
inline std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         end = text.find('\n', start)) {
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

// An input as the outcome of an exchange. The first line is "<status> <content type>" and the
// rest is the body; a first line that does not begin with a digit stands for no reply at all and
// is the transport's description of the failure.
inline net::Outcome outcome_of(const std::uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::size_t line_end = text.find('\n');
    const std::string head = text.substr(0, line_end);
    net::Outcome outcome;
    if (head.empty() || head[0] < '0' || head[0] > '9') {
        outcome.failure = head;
        outcome.kind = net::FailureKind::other;
        return outcome;
    }
    net::Reply reply;
    std::size_t digits = 0;
    while (digits < head.size() && digits < 3 && head[digits] >= '0' && head[digits] <= '9') {
        reply.status = reply.status * 10 + (head[digits] - '0');
        ++digits;
    }
    if (digits < head.size() && head[digits] == ' ') {
        reply.content_type = head.substr(digits + 1);
    }
    if (line_end != std::string::npos) {
        reply.body = text.substr(line_end + 1);
    }
    outcome.reply = std::move(reply);
    return outcome;
}

// Whether the input brought the text: in the failure description, in the body's bytes, or in
// the body read as JSON and written again (its escapes may spell what its bytes do not).
inline bool input_brings(const net::Outcome &outcome, const std::string &text) {
    if (!outcome.reply) {
        return contains(outcome.failure, text);
    }
    if (contains(outcome.reply->body, text)) {
        return true;
    }
    const std::optional<Json> body = parse_json(outcome.reply->body);
    return body && contains(to_ascii_json(*body), text);
}

inline void require_token_kept(const std::vector<std::string> &lines, const net::Outcome &outcome) {
    for (const std::string &line : lines) {
        require(!contains(line, kPlantedToken) || input_brings(outcome, kPlantedToken),
                "a line shows the planted token: " + line);
    }
}

// Catches the lines that std::cout receives while it lives, in one buffer that every input
// reuses.
class LineCatch {
  public:
    LineCatch() : previous_(std::cout.rdbuf(buffer().rdbuf())) { buffer().str(std::string()); }
    ~LineCatch() { std::cout.rdbuf(previous_); }
    LineCatch(const LineCatch &) = delete;
    LineCatch &operator=(const LineCatch &) = delete;

    // Every line written so far; each must have ended with its newline.
    std::vector<std::string> lines() const {
        const std::string text = buffer().str();
        require(text.empty() || text.back() == '\n', "a line without its newline");
        std::vector<std::string> result = split_lines(text);
        result.pop_back();  // what follows the last newline: nothing
        return result;
    }

  private:
    static std::stringstream &buffer() {
        static std::stringstream text;
        return text;
    }
    std::streambuf *previous_;
};

// Plants the token before the first input.
inline void plant_token() {
    client_state().gl_access_token = kPlantedToken;
}

inline const std::string kException = "request exception: ";

// A "request exception:" line with a description after it.
inline bool is_exception(const std::string &line) {
    return line.compare(0, kException.size(), kException) == 0 && line.size() > kException.size();
}

}  // namespace fuzzing
