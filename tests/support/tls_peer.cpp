/*
 * Runs a small HTTP/1.1 server over TLS for tests. The constructor loads a certificate, listens
 * and starts a thread that accepts connections; a worker thread per connection then reads
 * requests, records them, asks the handler for a reply and sends it, whole or with the fault the
 * reply names. The records, the handler and the list of open sockets are shared between these
 * threads and the test under mutex_. The destructor raises stopping_, shuts the sockets down to
 * wake blocked workers, and joins the threads before it frees the context they use.
 */
#include "support/tls_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace testing_support {
namespace {

// The sizes are compared first because std::equal gets no end for b. The casts matter for bytes
// above 127, which as negative values would be undefined input to tolower.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

// Sends in chunks of at most 1 MiB, which keeps the count within the int that SSL_write takes, and
// moves the view on by what was written. Empty data returns true without a call, so an empty body
// counts as sent.
bool write_all(SSL *ssl, std::string_view data) {
    while (!data.empty()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
        const int written = SSL_write(ssl, data.data(), chunk);
        if (written <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Appends what the client sent next, at most `limit` bytes; false once the connection is closed.
bool read_more(SSL *ssl, std::string &buffer, std::size_t limit = 65536) {
    char chunk[65536];
    // The limit is what lets serve() stop reading at an exact byte of a body, both when it paces
    // and when it cuts.
    const int n = SSL_read(ssl, chunk, static_cast<int>(std::min(limit, sizeof chunk)));
    if (n <= 0) {
        return false;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// Parses "Name: value" lines after the request line; false when the head is malformed.
bool parse_head(ReceivedRequest &request) {
    const std::size_t line_end = request.head.find("\r\n");
    const std::string request_line = request.head.substr(0, line_end);
    // The target lies between the first and the last space: in "PUT /a HTTP/1.1" these are at 3
    // and 6, so two characters are taken from position 4. With one space or none the line is
    // refused.
    const std::size_t first = request_line.find(' ');
    const std::size_t last = request_line.rfind(' ');
    if (first == std::string::npos || last == first) {
        return false;
    }
    request.method = request_line.substr(0, first);
    request.target = request_line.substr(first + 1, last - first - 1);
    std::size_t pos = line_end + 2;
    // serve() passes a head that ends in a blank line, so each search for a line end succeeds and
    // the loop leaves at the blank line.
    while (pos < request.head.size()) {
        const std::size_t end = request.head.find("\r\n", pos);
        if (end == pos) {
            break;
        }
        const std::string line = request.head.substr(pos, end - pos);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            return false;
        }
        // Only spaces before the value are dropped; the rest of the line is kept as it came.
        std::size_t value_start = colon + 1;
        while (value_start < line.size() && line[value_start] == ' ') {
            ++value_start;
        }
        request.headers.emplace_back(line.substr(0, colon), line.substr(value_start));
        pos = end + 2;
    }
    return true;
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    for (const auto &[key, value] : headers) {
        if (same_name(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

// Shows a header that was sent twice, which header() cannot, as it stops at the first match.
std::size_t ReceivedRequest::header_count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(), [&](const auto &h) { return same_name(h.first, name); }));
}

PeerReply PeerReply::json(int status, std::string body) {
    PeerReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = std::move(body);
    return reply;
}

std::string pki_file(std::string_view name) {
    return std::string(WENDRAKE_TEST_PKI_DIR) + "/" + std::string(name);
}

// Both throws happen before the acceptor thread starts. The destructor does not run for a
// constructor that throws, so each failing branch has to release by itself what was made up to
// there.
TlsPeer::TlsPeer(const std::string &host, std::uint16_t port, Certificate certificate) {
    // A client that hangs up while the peer writes must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    const char *name = certificate == Certificate::trusted      ? "server"
                       : certificate == Certificate::other_name ? "other-name"
                                                                : "rogue";
    context_ = SSL_CTX_new(TLS_server_method());
    if (context_ == nullptr ||
        SSL_CTX_use_certificate_chain_file(context_,
                                           pki_file(std::string(name) + ".pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, pki_file(std::string(name) + ".key").c_str(),
                                    SSL_FILETYPE_PEM) != 1) {
        // SSL_CTX_free accepts null, so this branch also serves when the context itself could not
        // be made.
        SSL_CTX_free(context_);
        throw std::runtime_error(
            "test peer: cannot load the test certificates (run make_test_pki.sh)");
    }
    // Records what the client offers and agrees on nothing: the peer speaks HTTP/1.1 alone.
    SSL_CTX_set_alpn_select_cb(
        context_,
        [](SSL *, const unsigned char **, unsigned char *, const unsigned char *in,
           unsigned int length, void *arg) {
            std::vector<std::string> offered;
            // Each entry is a length byte followed by that many characters. For 2 "h2" 8
            // "http/1.1", 12 bytes in all, the loop reads at 0 and 3 and ends at 12. An entry that
            // would run past the end stops the loop.
            for (unsigned int i = 0; i < length && i + 1 + in[i] <= length; i += 1 + in[i]) {
                offered.emplace_back(reinterpret_cast<const char *>(in + i + 1), in[i]);
            }
            auto *self = static_cast<TlsPeer *>(arg);
            // OpenSSL calls this during SSL_accept, on a worker's thread, so the shared list needs
            // the lock.
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->offered_protocols_.push_back(std::move(offered));
            return SSL_TLSEXT_ERR_NOACK;
        },
        this);
    // An IPv6 address in text form has colons and an IPv4 one has none, so the host string decides
    // the address family.
    const bool v6 = host.find(':') != std::string::npos;
    listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (v6) {
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(&address);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr);
        length = sizeof *a6;
    } else {
        auto *a4 = reinterpret_cast<sockaddr_in *>(&address);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &a4->sin_addr);
        length = sizeof *a4;
    }
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0) {
        // Turned into text before close() runs, which may overwrite errno.
        const std::string why = std::strerror(errno);
        ::close(listener_);
        SSL_CTX_free(context_);
        throw std::runtime_error("test peer: cannot listen on " + host + ":" +
                                 std::to_string(port) + ": " + why);
    }
    ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
    // Read back from the bound socket rather than copied from the argument, so port() gives the
    // number the system picked when 0 was asked for.
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port
                     : reinterpret_cast<sockaddr_in *>(&address)->sin_port);
    // Started last, because the thread uses the listener at once and its workers use the context.
    acceptor_ = std::thread([this] { accept_loop(); });
}

TlsPeer::~TlsPeer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock so that a worker about to sleep in wait_unless_stopped() cannot miss
        // the wake-up, and so that accept_loop() has either listed its new socket for the shutdown
        // below or sees the flag.
        stopping_ = true;
        // Shutting down makes a blocked read or write return, but leaves the descriptor open:
        // closing it is left to serve().
        for (int fd : open_sockets_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    stopped_.notify_all();
    // The acceptor is joined first, since it alone adds to workers_; after that the list no longer
    // changes. The lock must be free by now, because each worker takes it once more on its way
    // out.
    acceptor_.join();
    for (std::thread &worker : workers_) {
        worker.join();
    }
    ::close(listener_);
    SSL_CTX_free(context_);
}

void TlsPeer::pace_reading(std::size_t bytes, std::chrono::milliseconds interval) {
    paced_bytes_ = bytes;
    pace_interval_ = interval;
    // Accepted sockets inherit the buffer size; a small one keeps the client from handing the
    // whole body to the kernel at once.
    const int size = static_cast<int>(bytes);
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void TlsPeer::on_request(PeerHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<ReceivedRequest> TlsPeer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::vector<std::string>> TlsPeer::offered_protocols() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return offered_protocols_;
}

// True when the whole time has passed, false when the peer is stopping, even if it already was at
// the call. The mutex is released during the wait, so other threads go on.
bool TlsPeer::wait_unless_stopped(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !stopped_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

void TlsPeer::accept_loop() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        // Waits at most 20 ms at a time, so that stopping_ is looked at even when nobody connects.
        if (::poll(&waiting, 1, 20) <= 0) {
            continue;
        }
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked again under the lock: the destructor may have walked open_sockets_ since the
        // loop condition was read. A socket added after that would not be shut down, and its
        // worker could block the join.
        if (stopping_) {
            ::close(fd);
            break;
        }
        open_sockets_.push_back(fd);
        const int connection = ++connections_;
        workers_.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
}

void TlsPeer::reset_mid_body(std::function<bool(const ReceivedRequest &)> cut) {
    std::lock_guard<std::mutex> lock(mutex_);
    reset_mid_body_ = std::move(cut);
}

// Serves one connection until it ends, and owns fd from here on. Bytes that arrive beyond the
// current request stay in buffer and begin the next one, so a body that came along with its head,
// or a request sent early, is not lost.
void TlsPeer::serve(int fd, int connection) {
    SSL *ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    std::string buffer;
    bool reset_sent = false;  // no TLS close: the peer just vanishes
    bool open = wait_unless_stopped(handshake_delay_.load()) && SSL_accept(ssl) == 1;
    while (open) {
        std::size_t head_end;
        // The blank line can be split over two reads, so the whole buffer is searched again after
        // each.
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos && open) {
            open = read_more(ssl, buffer);
        }
        if (!open) {
            break;
        }
        ReceivedRequest request;
        request.connection = connection;
        request.head = buffer.substr(0, head_end + 4);
        buffer.erase(0, head_end + 4);
        if (!parse_head(request)) {
            break;
        }
        const std::size_t length =
            request.header("Content-Length") ? std::stoul(*request.header("Content-Length")) : 0;
        // Copied under the lock and called without it, so that the test's function may itself call
        // methods such as requests() that take the same mutex. The handler below is treated alike.
        std::function<bool(const ReceivedRequest &)> cut;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cut = reset_mid_body_;
        }
        if (cut && cut(request)) {
            // For a length of 1000 with 120 body bytes already in the buffer, the first read asks
            // for at most 380, so it cannot run past the 500 wanted.
            while (buffer.size() < length / 2 && open) {
                open = read_more(ssl, buffer, length / 2 - buffer.size());
            }
            // A linger time of zero makes close() send a reset instead of a FIN.
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            reset_sent = true;
            break;
        }
        while (buffer.size() < length && open) {
            if (paced_bytes_ == 0) {
                open = read_more(ssl, buffer);
            } else {
                // The last read is trimmed to what is missing: with 300 bytes a time, a body of
                // 1000 is taken as 300, 300, 300 and 100 if each read is filled.
                open = wait_unless_stopped(pace_interval_) &&
                       read_more(ssl, buffer, std::min(paced_bytes_, length - buffer.size()));
            }
        }
        if (!open) {
            break;
        }
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);

        PeerHandler handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the handler runs, so the request shows up in requests() even when
            // the reply is a fault.
            requests_.push_back(request);
            handler = handler_;
        }
        PeerReply reply = handler ? handler(request) : PeerReply::json(404, "{}");
        // A stall that lasts its full time goes on to the ordinary reply below; one that the
        // destructor ends early closes the connection.
        if (reply.fault == PeerReply::Fault::hang_up ||
            (reply.fault == PeerReply::Fault::stall && !wait_unless_stopped(reply.stall_for))) {
            break;
        }
        std::string head =
            "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
        for (const auto &[name, value] : reply.headers) {
            head.append(name).append(": ").append(value).append("\r\n");
        }
        // Without a length the client can take only the end of the connection as the end of the
        // body.
        if (reply.fault == PeerReply::Fault::no_length) {
            write_all(ssl, head + "Connection: close\r\n\r\n");
            write_all(ssl, reply.body);
            break;
        }
        if (reply.fault == PeerReply::Fault::endless_body) {
            open = write_all(ssl, head + "Connection: close\r\n\r\n");
            while (open) {
                open = write_all(ssl, reply.body) && wait_unless_stopped(reply.stall_for);
            }
            break;
        }
        // The full length is announced for close_mid_body too, so the client can tell that bytes
        // are missing: of a body of 10 bytes it is promised 10 and gets 5.
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
        if (reply.fault == PeerReply::Fault::close_mid_body) {
            write_all(ssl, head);
            write_all(ssl, std::string_view(reply.body).substr(0, reply.body.size() / 2));
            break;
        }
        open = write_all(ssl, head) && write_all(ssl, reply.body) &&
               reply.fault != PeerReply::Fault::close_after;
    }
    if (!reset_sent) {
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // Removing and closing under one lock keeps the destructor from shutting down a number that
    // the system has already given to another descriptor.
    std::lock_guard<std::mutex> lock(mutex_);
    open_sockets_.erase(std::find(open_sockets_.begin(), open_sockets_.end(), fd));
    ::close(fd);
}

}  // namespace testing_support
