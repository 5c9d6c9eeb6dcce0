#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

// Diagnostic lines on standard output: items rendered as text, joined by one blank, no prefix.
// Callers never pass the access token, the password, its bcrypt text or the login reply's body.
namespace diag {

// The text of an item of a kind that a higher layer owns (its JSON values, say): that layer
// specializes Text beside the kind, with `static std::string of(const T &item)`.
template <typename T>
struct Text;

inline std::string render(std::string_view text) {
    return std::string(text);
}
inline std::string render(const char *text) {
    return text;
}
inline std::string render(const std::string &text) {
    return text;
}
// Whole numbers in decimal; anything else through its Text.
template <typename T>
std::string render(const T &item) {
    if constexpr (std::is_integral_v<T>) {
        return std::to_string(item);
    } else {
        return Text<T>::of(item);
    }
}

// Writes one whole line and flushes, so that lines reach a pipe in order and at once.
void write_line(std::string_view line);

// One line written in pieces while it lives, for a line not worth putting together first (that
// of a large listing is as long as its reply): no other line comes between its pieces, and it
// ends and is flushed with the object.
class PiecedLine {
  public:
    PiecedLine();
    ~PiecedLine();
    PiecedLine(const PiecedLine &) = delete;
    PiecedLine &operator=(const PiecedLine &) = delete;

    void append(std::string_view piece);

  private:
    std::unique_lock<std::mutex> writing_;
};

// While it lives, the lines this thread writes begin with `prefix`, so that lines of exchanges
// that run side by side tell which one they belong to. Without one, lines are as they are.
class LinePrefix {
  public:
    explicit LinePrefix(std::string prefix);
    ~LinePrefix();
    LinePrefix(const LinePrefix &) = delete;
    LinePrefix &operator=(const LinePrefix &) = delete;

  private:
    std::string outer_;
};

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
