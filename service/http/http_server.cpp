#include "service/http/http_server.h"

#include <sys/resource.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "service/base/text.h"
#include "service/http/admission.h"
#include "service/http/http_limits.h"
#include "service/http/request_error.h"

namespace wendrake::service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Connections are served here; the blocking pool holds the calls that may wait on the disk, and
// the lengthy one the calls that may take long (a completion's copy), so that a few of those
// cannot take every thread that the short calls need.
constexpr unsigned io_threads = 2;
constexpr unsigned blocking_threads = 4;
constexpr unsigned lengthy_threads = 2;
constexpr unsigned lengthy_waiting = 16;

// Why a bind failed.
std::string bind_failure(const beast::error_code &error) {
    switch (error.value()) {
        case EADDRINUSE:
            return "address in use (is another instance running?)";
        case EACCES:
            return "permission denied (a port below 1024 needs the privilege)";
        default:
            return error.message();
    }
}

bool is_http_error(const beast::error_code &error) {
    return error.category() == beast::error_code(http::error::bad_target).category();
}

struct Listener {
    std::string label;
    HttpServer::BodyLimit body_limit;
    Router router;
    tcp::acceptor acceptor;
    // Set when the server starts, from the descriptors it may open.
    std::size_t max_connections = http_limits::max_connections_per_listener;
};

// Raises the soft limit on open descriptors to the hard one and returns it: every connection
// takes a descriptor, a part upload a second one.
rlim_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return limit.rlim_cur;
}

class Connection;

}  // namespace

struct HttpServer::State {
    explicit State(LogSink sink) : log(std::move(sink)) {}

    LogSink log;
    asio::io_context io;
    ssl::context tls{ssl::context::tls_server};
    BlockingPool blocking{blocking_threads};
    BoundedPool lengthy{lengthy_threads, lengthy_waiting};
    // Declared after the io_context, so that they go before it.
    std::vector<std::unique_ptr<Listener>> listeners;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    std::atomic<bool> stopping{false};

    std::mutex mutex;
    std::condition_variable connections_ended;
    std::set<std::shared_ptr<Connection>> connections;

    awaitable<void> accept(Listener &listener);
    // Whether a newcomer from `address` may be served; it is let in only once the connection
    // that makes room for it, if one must, is closed.
    awaitable<bool> admit(Listener &listener, const asio::ip::address &address);
    // Whether the listener has room for a newcomer from `address`, and whom it would displace.
    std::pair<bool, std::shared_ptr<Connection>> room_for(Listener &listener,
                                                          const asio::ip::address &address);
};

namespace {

// One client connection: requests one after another, each under the bounds of http_limits.h.
// Everything it does runs on its own strand.
class Connection : public BodySource, public std::enable_shared_from_this<Connection> {
  public:
    Connection(HttpServer::State &server, Listener &listener, tcp::socket socket,
               asio::ip::address address)
        : server_(server),
          listener_(listener),
          address_(std::move(address)),
          executor_(socket.get_executor()),
          plain_(std::in_place, std::move(socket)) {}

    static awaitable<void> serve(std::shared_ptr<Connection> self);

    const asio::any_io_executor &executor() const { return executor_; }

    // For a stopping server: a connection waiting for its next request closes now; one in
    // the middle of a request closes after its reply.
    void stop_if_idle() {
        if (idle_) {
            close();
        }
    }

    void close() {
        beast::error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close();
        closed_ = true;
    }

    // Closes the connection to make room for a newcomer, on the connection's strand; whether it
    // did. A request that began meanwhile is served all the same. A connection still marked
    // silent whose first bytes are already here is a client whose handshake this strand has not
    // reached yet (under a flood of connections that say nothing, that can take longer than
    // the flood takes to fill the room): it is spared as the handshake it is.
    static awaitable<bool> make_room(std::shared_ptr<Connection> self) {
        if (self->closed_ || self->phase_ == ConnectionPhase::busy) {
            co_return false;
        }
        beast::error_code error;
        if (self->phase_ == ConnectionPhase::silent &&
            self->lowest().socket().available(error) > 0 && !error) {
            self->enter(ConnectionPhase::handshake);
            co_return false;
        }
        self->close();
        co_return true;
    }

    const Listener &listener() const { return listener_; }
    // Where it stands for admit_connection(); none once it is closed.
    std::optional<ConnectionView> view(const asio::ip::address &newcomer) const {
        if (closed_) {
            return std::nullopt;
        }
        return ConnectionView{phase_, Clock::time_point(Clock::duration(since_.load())),
                              address_ == newcomer};
    }

    awaitable<std::size_t> read(char *buffer, std::size_t size) override;
    void vouch() override {
        if (phase_ == ConnectionPhase::unchecked) {
            enter(ConnectionPhase::busy);
        }
    }

  private:
    beast::tcp_stream &lowest() { return stream_ ? stream_->next_layer() : *plain_; }
    void enter(ConnectionPhase phase) {
        since_ = Clock::now().time_since_epoch().count();
        phase_ = phase;
    }

    awaitable<void> run();
    // Serves the request whose header has been read; whether the connection stays open.
    awaitable<bool> answer(bool last);
    // Answers a request that cannot be served, before its handler; the connection then closes.
    awaitable<void> refuse(int status, const std::string &reason);
    awaitable<bool> send(Reply &reply, bool keep_alive);
    // Sends `reply`'s status and fields with the body that `produce` makes, in chunks.
    awaitable<bool> send_streamed(Reply &reply, const BodyProducer &produce, bool keep_alive);
    // After the last reply: a client may still be sending (a refused header or body), and
    // closing on unread bytes resets the connection, which can destroy the reply before the
    // client reads it. So the sending side closes first and what still comes is dropped, for
    // a bounded time and amount.
    awaitable<void> linger();
    void log_line(const std::string &outcome);

    HttpServer::State &server_;
    Listener &listener_;
    const asio::ip::address address_;
    const asio::any_io_executor executor_;
    // Until its first bytes come a connection holds only its socket: the TLS layer, with its
    // buffers of a record each way, is set up around it when the handshake begins, so that a
    // flood of connections that say nothing costs little memory; it goes again when the
    // connection lingers after its last reply. One of the two holds the socket.
    std::optional<beast::tcp_stream> plain_;
    std::optional<ssl::stream<beast::tcp_stream>> stream_;
    // Read by the acceptor when it must make room.
    std::atomic<ConnectionPhase> phase_{ConnectionPhase::silent};
    std::atomic<Clock::rep> since_{Clock::now().time_since_epoch().count()};
    // Closed connections wait for their coroutine to end before they leave the server's set,
    // and no longer count.
    std::atomic<bool> closed_{false};
    // Holds a request's header while it is read, so it is bounded by the header limit; a body
    // passes through it piece by piece.
    beast::flat_buffer buffer_{http_limits::max_header_bytes + http_limits::body_piece_bytes};
    std::optional<http::request_parser<http::buffer_body>> parser_;
    bool idle_ = false;
    bool continue_due_ = false;
    // The body's rate is judged from its first read: time the request spends waiting for the
    // store before it reads its body is not the client's.
    bool body_started_ = false;
    // A body of at most min_body_window_bytes must be whole within the header's deadline.
    bool short_body_ = false;
    Clock::time_point header_started_;
    Clock::time_point window_end_;
    std::size_t window_bytes_ = 0;
};

awaitable<void> Connection::serve(std::shared_ptr<Connection> self) {
    try {
        co_await self->run();
    } catch (const std::exception &failure) {
        self->server_.log(self->listener_.label + " error: " + failure.what());
    }
    self->close();
    std::lock_guard<std::mutex> lock(self->server_.mutex);
    self->server_.connections.erase(self);
    self->server_.connections_ended.notify_all();
}

awaitable<void> Connection::run() {
    beast::error_code error;
    // Until its first bytes come a connection is silent, and the first to make room; the
    // handshake's deadline holds for the wait.
    asio::steady_timer deadline(executor(), http_limits::header_deadline);
    deadline.async_wait([self = shared_from_this()](const beast::error_code &expired) {
        if (!expired && self->phase_ == ConnectionPhase::silent) {
            self->close();
        }
    });
    co_await lowest().socket().async_wait(tcp::socket::wait_read,
                                          asio::redirect_error(use_awaitable, error));
    deadline.cancel();
    if (error) {
        co_return;
    }
    enter(ConnectionPhase::handshake);
    lowest().expires_after(http_limits::header_deadline);
    stream_.emplace(std::move(*plain_), server_.tls);
    plain_.reset();
    co_await stream_->async_handshake(ssl::stream_base::server,
                                      asio::redirect_error(use_awaitable, error));
    if (error) {
        co_return;
    }
    enter(ConnectionPhase::waiting);
    for (std::size_t served = 1; served <= http_limits::max_requests_per_connection; ++served) {
        if (buffer_.size() == 0) {
            if (server_.stopping) {
                co_return;
            }
            idle_ = true;
            lowest().expires_after(http_limits::idle_limit);
            const std::size_t got =
                co_await stream_->async_read_some(buffer_.prepare(http_limits::max_header_bytes),
                                                  asio::redirect_error(use_awaitable, error));
            idle_ = false;
            if (error) {
                co_return;
            }
            buffer_.commit(got);
            enter(ConnectionPhase::waiting);
        }
        // The header's deadline runs from its first byte.
        header_started_ = Clock::now();
        lowest().expires_at(header_started_ + http_limits::header_deadline);
        parser_.emplace();
        parser_->header_limit(http_limits::max_header_bytes);
        // The body's limit depends on the target, so it is set once the header is in.
        parser_->body_limit(boost::none);
        co_await http::async_read_header(*stream_, buffer_, *parser_,
                                         asio::redirect_error(use_awaitable, error));
        if (error == http::error::header_limit) {
            co_return co_await refuse(431, "the request header is too large");
        }
        if (error && is_http_error(error)) {
            co_return co_await refuse(400, "malformed request");
        }
        if (error) {
            co_return;
        }
        // Until a check vouches for it (a valid token, say) or it is whole, a body that comes
        // may be a stranger's way of holding a place, and makes room for a newcomer at the cap.
        enter(parser_->is_done() ? ConnectionPhase::busy : ConnectionPhase::unchecked);
        const auto &request = parser_->get();
        if (static_cast<std::size_t>(std::distance(request.begin(), request.end())) >
            http_limits::max_header_count) {
            co_return co_await refuse(431, "the request has too many header fields");
        }
        const auto limit = listener_.body_limit(request.target());
        if (limit && parser_->content_length().value_or(0) > *limit) {
            co_return co_await refuse(413, "the body is too long");
        }
        // A chunked body is held to it as it arrives.
        parser_->body_limit(limit ? boost::optional<std::uint64_t>(*limit) : boost::none);
        short_body_ = limit && *limit <= http_limits::min_body_window_bytes;
        if (!co_await answer(served == http_limits::max_requests_per_connection)) {
            co_return;
        }
        enter(ConnectionPhase::waiting);
    }
}

awaitable<bool> Connection::answer(bool last) {
    const auto &request = parser_->get();
    continue_due_ = beast::iequals(request[http::field::expect], "100-continue");
    body_started_ = false;
    RequestBody body(request, *this);
    Reply reply{http::status::internal_server_error, request.version()};
    Exchange exchange{request, body, reply, server_.blocking, server_.lengthy};
    try {
        co_await listener_.router(exchange);
        // A refusal decided before the body was read goes out at once, and the connection
        // closes after it: reading a body that will be dropped is what a stranger wants.
        if (reply.result_int() >= 400 && !body.consumed() && !parser_->is_done()) {
            co_return co_await send(reply, false);
        }
        co_await body.drain();
    } catch (const ConnectionLost &lost) {
        log_line(std::string("closed: ") + lost.what());
        co_return false;
    } catch (const RequestError &refusal) {
        // Draining met a malformed or overlong body: the reply is the refusal, then the end.
        reply_error(reply, refusal.status(), refusal.what());
    }
    const bool keep_alive =
        request.keep_alive() && !body.out_of_step() && !last && !server_.stopping;
    if (exchange.streamed_body && reply.result() == http::status::ok) {
        co_return co_await send_streamed(reply, exchange.streamed_body, keep_alive);
    }
    co_return co_await send(reply, keep_alive);
}

awaitable<void> Connection::refuse(int status, const std::string &reason) {
    Reply reply{http::status::internal_server_error, 11};
    reply_error(reply, status, reason);
    co_await send(reply, false);
}

awaitable<bool> Connection::send(Reply &reply, bool keep_alive) {
    reply.keep_alive(keep_alive);
    reply.prepare_payload();
    lowest().expires_after(http_limits::reply_deadline);
    beast::error_code error;
    co_await http::async_write(*stream_, reply, asio::redirect_error(use_awaitable, error));
    const std::string status = std::to_string(reply.result_int());
    log_line(!error ? status
                    : "closed: the " + status + " reply was cut off (" +
                          (error == beast::error::timeout ? "not taken in time" : error.message()) +
                          ")");
    if (!error && !keep_alive) {
        co_await linger();
    }
    co_return !error && keep_alive;
}

awaitable<bool> Connection::send_streamed(Reply &reply, const BodyProducer &produce,
                                          bool keep_alive) {
    http::response<http::buffer_body> streamed{std::move(reply.base())};
    // HTTP/1.0 knows no chunks: there the end of the connection ends the body.
    keep_alive = keep_alive && streamed.version() >= 11;
    streamed.keep_alive(keep_alive);
    streamed.chunked(streamed.version() >= 11);
    http::response_serializer<http::buffer_body> serializer{streamed};
    beast::error_code error;
    lowest().expires_after(http_limits::reply_deadline);
    co_await http::async_write_header(*stream_, serializer,
                                      asio::redirect_error(use_awaitable, error));
    while (!error) {
        std::string piece;
        try {
            // Made on the pool: it may wait for the records, which a connection thread must not.
            piece = co_await server_.blocking.run([&produce] { return produce(); });
        } catch (const std::exception &failure) {
            // The status has gone out: the client learns of the failure from the cut-off body.
            log_line(std::string("closed: the body failed: ") + failure.what());
            co_return false;
        }
        streamed.body().data = piece.empty() ? nullptr : piece.data();
        streamed.body().size = piece.size();
        streamed.body().more = !piece.empty();
        // Each piece has the whole deadline: a long body to a client that keeps taking it is
        // not cut off, one that stops taking it is.
        lowest().expires_after(http_limits::reply_deadline);
        co_await http::async_write(*stream_, serializer,
                                   asio::redirect_error(use_awaitable, error));
        if (error == http::error::need_buffer) {
            error = {};
        } else if (!error) {
            break;  // the last chunk is out
        }
    }
    if (error) {
        log_line("closed: the " + std::to_string(streamed.result_int()) + " reply was cut off (" +
                 (error == beast::error::timeout ? "not taken in time" : error.message()) + ")");
        co_return false;
    }
    log_line(std::to_string(streamed.result_int()));
    if (!keep_alive) {
        co_await linger();
    }
    co_return keep_alive;
}

awaitable<void> Connection::linger() {
    beast::error_code error;
    lowest().socket().shutdown(tcp::socket::shutdown_send, error);
    // What comes from now on is dropped unread: the TLS state and the read buffer go, so that a
    // lingering connection holds little more than its socket.
    if (stream_) {
        plain_.emplace(std::move(stream_->next_layer()));
        stream_.reset();
    }
    buffer_.clear();
    buffer_.shrink_to_fit();
    lowest().expires_after(http_limits::linger_time);
    std::array<char, 4 << 10> dropped;
    for (std::size_t total = 0; !error && total < http_limits::max_linger_bytes;) {
        total += co_await lowest().async_read_some(asio::buffer(dropped),
                                                   asio::redirect_error(use_awaitable, error));
    }
}

void Connection::log_line(const std::string &outcome) {
    const auto &request = parser_->get();
    const auto method = request.method_string();
    const auto target = request.target();
    server_.log(listener_.label + " " + (method.empty() ? "-" : printable(method, 16)) + " " +
                (target.empty() ? "-" : printable(target)) + " " + outcome);
}

awaitable<std::size_t> Connection::read(char *buffer, std::size_t size) {
    auto &parser = *parser_;
    while (!parser.is_done()) {
        beast::error_code error;
        if (continue_due_) {
            continue_due_ = false;
            http::response<http::empty_body> go_on{http::status::continue_, 11};
            lowest().expires_after(http_limits::reply_deadline);
            co_await http::async_write(*stream_, go_on, asio::redirect_error(use_awaitable, error));
            if (error) {
                throw ConnectionLost(error.message());
            }
        }
        if (!body_started_) {
            body_started_ = true;
            // A short body never fills a window, so its first window is its only one.
            window_end_ = short_body_ ? header_started_ + http_limits::header_deadline
                                      : Clock::now() + http_limits::body_window;
            window_bytes_ = 0;
        }
        parser.get().body().data = buffer;
        parser.get().body().size = size;
        lowest().expires_at(window_end_);
        co_await http::async_read_some(*stream_, buffer_, parser,
                                       asio::redirect_error(use_awaitable, error));
        if (error == http::error::need_buffer) {
            error = {};
        }
        if (error == http::error::body_limit) {
            throw RequestError(413, "the body is too long");
        }
        if (error && is_http_error(error)) {
            throw RequestError(400, "the body is malformed");
        }
        if (error) {
            throw ConnectionLost(error == beast::error::timeout ? "the body came too slowly"
                                                                : error.message());
        }
        const std::size_t got = size - parser.get().body().size;
        window_bytes_ += got;
        if (window_bytes_ >= http_limits::min_body_window_bytes) {
            window_bytes_ = 0;
            window_end_ = Clock::now() + http_limits::body_window;
        }
        if (got > 0) {
            co_return got;
        }
    }
    vouch();  // a whole body holds no place any more
    co_return 0;
}

}  // namespace

awaitable<void> HttpServer::State::accept(Listener &listener) {
    while (true) {
        auto [error, socket] = co_await listener.acceptor.async_accept(
            asio::make_strand(io), asio::as_tuple(use_awaitable));
        if (!listener.acceptor.is_open() || error == asio::error::operation_aborted) {
            co_return;
        }
        if (error) {
            // Out of descriptors, most likely: give closing connections a moment.
            asio::steady_timer pause(co_await asio::this_coro::executor,
                                     std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::as_tuple(use_awaitable));
            continue;
        }
        beast::error_code ignored;
        const auto address = socket.remote_endpoint(ignored).address();
        if (stopping || ignored || !co_await admit(listener, address)) {
            continue;  // the socket closes as it goes out of scope
        }
        // A reply must not wait for the client's delayed acknowledgement.
        socket.set_option(tcp::no_delay(true), ignored);
        auto connection = std::make_shared<Connection>(*this, listener, std::move(socket), address);
        {
            std::lock_guard<std::mutex> lock(mutex);
            connections.insert(connection);
        }
        const auto executor = connection->executor();
        asio::co_spawn(executor, Connection::serve(std::move(connection)), asio::detached);
    }
}

awaitable<bool> HttpServer::State::admit(Listener &listener, const asio::ip::address &address) {
    // Each connection chosen and spared has turned busy or into a handshake, so a few rounds
    // settle it; past them the newcomer is refused rather than let in over the cap.
    constexpr int rounds = 8;
    for (int round = 0; round < rounds; ++round) {
        auto [admit, victim] = room_for(listener, address);
        if (!admit || !victim) {
            co_return admit;
        }
        const auto on_strand = victim->executor();
        if (co_await asio::co_spawn(on_strand, Connection::make_room(std::move(victim)),
                                    use_awaitable)) {
            co_return true;
        }
    }
    co_return false;
}

std::pair<bool, std::shared_ptr<Connection>> HttpServer::State::room_for(
    Listener &listener, const asio::ip::address &address) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<ConnectionView> views;
    std::vector<Connection *> viewed;
    for (const auto &connection : connections) {
        if (&connection->listener() == &listener) {
            if (const auto view = connection->view(address)) {
                views.push_back(*view);
                viewed.push_back(connection.get());
            }
        }
    }
    const Admission admission =
        admit_connection(views, {listener.max_connections, http_limits::max_handshakes_per_listener,
                                 http_limits::max_handshakes_per_address});
    if (!admission.drop) {
        return {admission.admit, nullptr};
    }
    return {admission.admit, viewed[*admission.drop]->shared_from_this()};
}

HttpServer::HttpServer(const std::filesystem::path &certificate,
                       const std::filesystem::path &private_key, LogSink log)
    : state_(std::make_unique<State>(std::move(log))) {
    beast::error_code error;
    state_->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                            ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                            ssl::context::no_tlsv1_1);
    state_->tls.use_certificate_chain_file(certificate.string(), error);
    if (!error) {
        state_->tls.use_private_key_file(private_key.string(), ssl::context::pem, error);
    }
    if (error) {
        throw std::runtime_error("cannot use the certificate " + certificate.string() +
                                 " with the key " + private_key.string());
    }
}

// stop() throws only when locking a mutex or joining a thread fails, which nothing can recover.
HttpServer::~HttpServer() {  // NOLINT(bugprone-exception-escape)
    stop();
}

std::uint16_t HttpServer::listen(const std::string &host, std::uint16_t port,
                                 const std::string &label, BodyLimit body_limit, Router router) {
    std::unique_ptr<Listener> listener(new Listener{label, std::move(body_limit), std::move(router),
                                                    tcp::acceptor(asio::make_strand(state_->io))});
    tcp::acceptor &acceptor = listener->acceptor;
    beast::error_code error;
    const tcp::endpoint endpoint(asio::ip::make_address(host), port);
    acceptor.open(endpoint.protocol(), error);
    // SO_REUSEADDR lets a restarted service bind while connections the previous run closed
    // still linger on the port (TIME_WAIT). SO_REUSEPORT stays off: with it, a second service
    // could bind the same address and take a share of the connections, so that a client's
    // requests land on either one, each knowing only the tokens it issued.
    if (!error) {
        acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    }
    if (!error) {
        acceptor.bind(endpoint, error);
    }
    if (!error) {
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                                 bind_failure(error));
    }
    const std::uint16_t bound = acceptor.local_endpoint().port();
    state_->listeners.push_back(std::move(listener));
    return bound;
}

void HttpServer::start() {
    // Room for every listener's connections, each with a file of its own, and the stores'.
    const rlim_t descriptors = raise_descriptor_limit();
    const rlim_t reserved = 128;
    const std::size_t share =
        descriptors > reserved ? (descriptors - reserved) / (2 * state_->listeners.size()) : 1;
    for (auto &listener : state_->listeners) {
        listener->max_connections =
            std::clamp<std::size_t>(share, 1, http_limits::max_connections_per_listener);
    }
    for (auto &listener : state_->listeners) {
        asio::co_spawn(listener->acceptor.get_executor(), state_->accept(*listener),
                       asio::detached);
    }
    state_->work.emplace(state_->io.get_executor());
    for (unsigned i = 0; i < io_threads; ++i) {
        state_->threads.emplace_back([this] { state_->io.run(); });
    }
}

void HttpServer::stop(const std::function<void()> &at_grace_end) {
    State &state = *state_;
    if (state.threads.empty()) {
        return;
    }
    const auto deadline = Clock::now() + http_limits::stop_grace;
    state.stopping = true;
    for (auto &listener : state.listeners) {
        asio::post(listener->acceptor.get_executor(), [&acceptor = listener->acceptor] {
            beast::error_code ignored;
            acceptor.close(ignored);
        });
    }
    const auto to_each_connection = [&state](void (Connection::*action)()) {
        std::unique_lock<std::mutex> lock(state.mutex);
        for (const auto &connection : state.connections) {
            asio::post(connection->executor(), [connection, action] { (*connection.*action)(); });
        }
    };
    to_each_connection(&Connection::stop_if_idle);
    const auto all_ended = [&state] { return state.connections.empty(); };
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        state.connections_ended.wait_until(lock, deadline - http_limits::stop_close_time,
                                           all_ended);
    }
    if (at_grace_end) {
        at_grace_end();
    }
    to_each_connection(&Connection::close);
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        state.connections_ended.wait_until(lock, deadline, all_ended);
    }
    // What still runs is abandoned: the requests it served are not answered.
    state.io.stop();
    state.work.reset();
    for (auto &thread : state.threads) {
        thread.join();
    }
    state.threads.clear();
}

}  // namespace wendrake::service
