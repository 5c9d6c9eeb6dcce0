#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wendrake::service {

// The boundary that a multipart Content-Type names, without quotes; no value when it names none
// or one longer than the 70 characters multipart bodies allow.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// Splits a multipart body as it arrives, in pieces of any size, handing on the content of its
// first part and counting the parts. Memory stays bounded by the largest piece fed, plus a part's
// header lines, which may not exceed `max_header_bytes`. Malformed framing throws RequestError
// (400).
class MultipartSplitter {
  public:
    using Take = std::function<void(const char *data, std::size_t size)>;

    MultipartSplitter(const std::string &boundary, std::size_t max_header_bytes, Take take_first);

    void feed(const char *data, std::size_t size);

    // After the whole body: the number of parts. Throws RequestError (400) when the closing
    // delimiter never came.
    unsigned finish();

  private:
    enum class State { preamble, after_delimiter, headers, content, epilogue };

    // Hands on the content before `end` of `pending_` and drops it.
    void emit(std::size_t end);

    const std::string delimiter_;  // CRLF "--" boundary
    const std::size_t max_header_bytes_;
    const Take take_first_;
    State state_ = State::preamble;
    // Bytes not yet judged; a body's first delimiter has no CRLF before it, so one is assumed.
    std::string pending_ = "\r\n";
    unsigned parts_ = 0;
};

}  // namespace wendrake::service
