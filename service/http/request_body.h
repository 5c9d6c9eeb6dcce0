#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

namespace wendrake::service {

// The connection broke off, or its client sent too slowly, while a request was being read: there
// is nobody left to answer.
class ConnectionLost : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Where a request's body comes from. The connection reads it under its bounds on rate and size.
class BodySource {
  public:
    virtual ~BodySource() = default;
    // The next bytes of the body, into `buffer`; 0 at its end. Throws RequestError (400, 413)
    // for a malformed or overlong body and ConnectionLost when the connection is gone.
    virtual boost::asio::awaitable<std::size_t> read(char *buffer, std::size_t size) = 0;
};

// The body of a request, which its handler reads itself. A body that the handler did not read
// is drained once it has decided, so that the connection stays in step for the client's next
// request; when reading broke off halfway, the connection must close instead.
class RequestBody {
  public:
    using Take = std::function<void(const char *data, std::size_t size)>;
    // Takes a piece of the body and may wait (on the disk, say) before the next is read.
    using Store = std::function<boost::asio::awaitable<void>(const char *data, std::size_t size)>;

    RequestBody(const boost::beast::http::request_header<> &request, BodySource &source);

    // A body that is not multipart, handed over as it arrives.
    boost::asio::awaitable<void> stream(const Take &take);
    // A body that is not multipart, whole; longer than `limit` bytes is refused with 413.
    boost::asio::awaitable<std::string> text(std::size_t limit);
    // The content of the one part of a multipart/form-data body, handed over as it arrives, in
    // pieces of up to body_piece_bytes, each stored before more is read.
    boost::asio::awaitable<void> single_part(const Store &store);

    // Reads and drops whatever the handler left unread.
    boost::asio::awaitable<void> drain();
    bool out_of_step() const { return out_of_step_; }
    // Whether the handler began to read the body.
    bool consumed() const { return consumed_; }

  private:
    bool is_multipart() const;
    // Reads the body to its end; `after_piece` runs after each piece is taken.
    boost::asio::awaitable<void> read_all(
        const Take &take,
        const std::function<boost::asio::awaitable<void>()> &after_piece = nullptr);

    const boost::beast::http::request_header<> &request_;
    BodySource &source_;
    bool consumed_ = false;
    bool out_of_step_ = false;
};

}  // namespace wendrake::service
