/*
 * Takes the boundary out of a multipart content type and splits a body that arrives in pieces,
 * handing on the content of the first part alone. feed() adds each piece to pending_ and steps
 * through the states until it needs more bytes, while emit() removes what is settled. Later parts
 * are still parsed and counted. finish() belongs after the last feed() and throws unless the
 * closing delimiter was seen.
 */
#include "service/http/multipart.h"

#include "service/base/request_error.h"

namespace wendrake::service {
namespace {

constexpr std::size_t max_boundary_length = 70;

RequestError malformed() {
    return RequestError(400, "the multipart body is malformed");
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    const std::size_t at = content_type.find("boundary=");
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view value = content_type.substr(at + 9);
    value = value.substr(0, value.find(';'));
    // Blanks go before the quotes are checked: in `boundary="ab" ; x=1` the closing quote is last
    // only after trimming.
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    if (value.empty() || value.size() > max_boundary_length) {
        return std::nullopt;
    }
    return std::string(value);
}

MultipartSplitter::MultipartSplitter(const std::string &boundary, std::size_t max_header_bytes,
                                     Take take_first)
    : delimiter_("\r\n--" + boundary),
      max_header_bytes_(max_header_bytes),
      take_first_(std::move(take_first)) {}

// Settles the first `end` bytes of pending_; outside the first part's content they are just
// dropped. The pointer passed to take_first_ is stale after the erase.
void MultipartSplitter::emit(std::size_t end) {
    if (state_ == State::content && parts_ == 1 && end > 0) {
        take_first_(pending_.data(), end);
    }
    pending_.erase(0, end);
}

void MultipartSplitter::feed(const char *data, std::size_t size) {
    if (state_ == State::epilogue) {
        return;
    }
    pending_.append(data, size);
    while (true) {
        switch (state_) {
            case State::preamble:
            case State::content: {
                const std::size_t at = pending_.find(delimiter_);
                if (at == std::string::npos) {
                    // The tail may be the start of a delimiter that the next piece completes.
                    const std::size_t keep = delimiter_.size() - 1;
                    // With boundary `ab` the delimiter has 6 bytes, so 5 stay: of 20 pending
                    // bytes, 15 are emitted.
                    emit(pending_.size() > keep ? pending_.size() - keep : 0);
                    return;
                }
                emit(at);
                pending_.erase(0, delimiter_.size());
                state_ = State::after_delimiter;
                break;
            }
            case State::after_delimiter:
                // Two bytes tell the closing `--` from the CRLF before another part.
                if (pending_.size() < 2) {
                    return;
                }
                if (pending_.compare(0, 2, "--") == 0) {
                    state_ = State::epilogue;
                    pending_.clear();
                    return;
                }
                if (pending_.compare(0, 2, "\r\n") != 0) {
                    throw malformed();
                }
                // The CRLF stays: a part without header lines ends its header at once.
                state_ = State::headers;
                break;
            case State::headers: {
                const std::size_t end = pending_.find("\r\n\r\n");
                if (end == std::string::npos) {
                    if (pending_.size() > max_header_bytes_) {
                        throw malformed();
                    }
                    return;
                }
                // An overlong header can arrive together with its end, which the check above does
                // not cover.
                if (end > max_header_bytes_) {
                    throw malformed();
                }
                pending_.erase(0, end + 4);
                // Counting before the content starts makes parts_ 1 throughout the first part, as
                // emit() expects.
                ++parts_;
                state_ = State::content;
                break;
            }
            case State::epilogue:
                return;
        }
    }
}

unsigned MultipartSplitter::finish() {
    if (state_ != State::epilogue) {
        throw malformed();
    }
    return parts_;
}

}  // namespace wendrake::service
