#include "service/http/request_body.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <system_error>

#include "service/http/http_limits.h"
#include "service/http/multipart.h"
#include "service/http/request_error.h"

namespace wendrake::service {

namespace http = boost::beast::http;
using boost::asio::awaitable;

namespace {

// A piece no larger than the body that the header declares, so that a login body of a few
// hundred bytes does not hold a whole piece for as long as it trickles in.
std::size_t piece_bytes_for(const http::request_header<> &request) {
    const auto length = request[http::field::content_length];
    std::uint64_t declared = 0;
    const auto [end, error] =
        std::from_chars(length.data(), length.data() + length.size(), declared);
    if (length.empty() || error != std::errc{} || end != length.data() + length.size()) {
        return http_limits::body_piece_bytes;
    }
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(declared, 1, http_limits::body_piece_bytes));
}

}  // namespace

RequestBody::RequestBody(const http::request_header<> &request, BodySource &source)
    : request_(request), source_(source) {}

bool RequestBody::is_multipart() const {
    const auto type = request_[http::field::content_type];
    return type.substr(0, 19) == "multipart/form-data";
}

awaitable<void> RequestBody::read_all(const Take &take,
                                      const std::function<awaitable<void>()> &after_piece) {
    consumed_ = true;
    // Until the body is read to its end, the connection is out of step with its client.
    out_of_step_ = true;
    const std::size_t piece_bytes = piece_bytes_for(request_);
    const auto piece = std::make_unique<char[]>(piece_bytes);
    while (const std::size_t size = co_await source_.read(piece.get(), piece_bytes)) {
        take(piece.get(), size);
        if (after_piece) {
            co_await after_piece();
        }
    }
    out_of_step_ = false;
}

awaitable<void> RequestBody::stream(const Take &take) {
    if (is_multipart()) {
        throw RequestError(415, "a multipart body is not taken here");
    }
    co_await read_all(take);
}

awaitable<std::string> RequestBody::text(std::size_t limit) {
    std::string text;
    bool too_long = false;
    co_await stream([&](const char *data, std::size_t size) {
        too_long = too_long || text.size() + size > limit;
        if (!too_long) {
            text.append(data, size);
        }
    });
    if (too_long) {
        throw RequestError(413, "the body is too long");
    }
    co_return text;
}

awaitable<void> RequestBody::single_part(const Store &store) {
    if (!is_multipart()) {
        throw RequestError(400, "a part travels as multipart/form-data");
    }
    const auto boundary = multipart_boundary(request_[http::field::content_type]);
    if (!boundary) {
        throw RequestError(400, "the multipart body names no boundary");
    }
    // The content gathers here and goes to `store` once a piece is full, so that the
    // connection's thread hands on whole pieces and never waits on the disk itself.
    std::string content;
    const auto store_content = [&]() -> awaitable<void> {
        if (!content.empty()) {
            co_await store(content.data(), content.size());
            content.clear();
        }
    };
    MultipartSplitter splitter(
        *boundary, http_limits::max_part_header_bytes,
        [&content](const char *data, std::size_t size) { content.append(data, size); });
    // A malformed body is still read to its end, so the refusal keeps the connection in step.
    bool malformed = false;
    co_await read_all(
        [&](const char *data, std::size_t size) {
            if (!malformed) {
                try {
                    splitter.feed(data, size);
                } catch (const RequestError &) {
                    malformed = true;
                }
            }
        },
        [&]() -> awaitable<void> {
            if (content.size() >= http_limits::part_store_bytes) {
                co_await store_content();
            }
        });
    if (malformed || splitter.finish() != 1) {
        throw RequestError(400, "the body must hold exactly one part");
    }
    co_await store_content();
}

awaitable<void> RequestBody::drain() {
    if (!consumed_) {
        co_await read_all([](const char *, std::size_t) {});
    }
}

}  // namespace wendrake::service
