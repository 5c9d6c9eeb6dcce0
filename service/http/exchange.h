#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <type_traits>

#include "service/http/request_body.h"

namespace wendrake::service {

// Runs calls that may block (bcrypt, the file system, fsync) on threads of their own, so that
// the threads serving connections never wait on them.
class BlockingPool {
  public:
    explicit BlockingPool(std::size_t threads) : pool_(threads) {}
    ~BlockingPool() { pool_.join(); }

    // Runs `call` on the pool and resumes the awaiting request with its result or exception.
    template <typename Call>
    boost::asio::awaitable<std::invoke_result_t<Call>> run(Call call) {
        using Result = std::invoke_result_t<Call>;
        co_return co_await boost::asio::co_spawn(
            pool_.get_executor(),
            [call = std::move(call)]() mutable -> boost::asio::awaitable<Result> {
                co_return call();
            },
            boost::asio::use_awaitable);
    }

  private:
    boost::asio::thread_pool pool_;
};

using Reply = boost::beast::http::response<boost::beast::http::string_body>;

// Makes a reply's body a piece at a time: each call returns the next piece, and an empty one once
// the body is whole. It runs on the blocking pool, one call at a time, and the connection sends
// each piece before it asks for the next, so a reply of any size holds one piece in memory.
using BodyProducer = std::function<std::string()>;

// One request as a handler sees it: the header, the body still to read, the reply to fill in.
struct Exchange {
    const boost::beast::http::request_header<> &request;
    RequestBody &body;
    Reply &reply;
    BlockingPool &blocking;
    // Set by a handler whose reply is too large to build whole: a 200 then goes out with the
    // status and fields of `reply` and this body, in chunked transfer coding.
    BodyProducer streamed_body = {};
};

// Decides one request, filling in its reply.
using Router = std::function<boost::asio::awaitable<void>(Exchange &)>;

void reply_json(Reply &reply, int status, const nlohmann::json &body);
// {"error": reason}; a 401 also names the scheme it wants (WWW-Authenticate: Bearer).
void reply_error(Reply &reply, int status, const std::string &reason);

}  // namespace wendrake::service
