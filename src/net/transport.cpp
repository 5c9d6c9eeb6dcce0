#include "net/transport.h"

#include <curl/curl.h>
#include <idn2.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace net {
namespace {

using Clock = std::chrono::steady_clock;
// Keep-alive probes start after this long without traffic and repeat at this interval.
constexpr long kKeepAliveIdleSeconds = 30;
constexpr long kKeepAliveIntervalSeconds = 10;

class SetupError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

template <typename Value>
void set_option(CURL *handle, CURLoption option, Value value) {
    const CURLcode code = curl_easy_setopt(handle, option, value);
    if (code != CURLE_OK) {
        throw SetupError(std::string("could not set up the request: ") + curl_easy_strerror(code));
    }
}

struct HeaderList {
    curl_slist *list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void append(const std::string &header) {
        curl_slist *grown = curl_slist_append(list, header.c_str());
        if (grown == nullptr) {
            throw SetupError("could not set up the request: out of memory");
        }
        list = grown;
    }
};

struct MimeDeleter {
    void operator()(curl_mime *mime) const { curl_mime_free(mime); }
};

struct UrlDeleter {
    void operator()(CURLU *url) const { curl_url_cleanup(url); }
};

struct CurlFree {
    void operator()(char *text) const { curl_free(text); }
};

struct IdnFree {
    void operator()(char *text) const { idn2_free(text); }
};

// The address with an internationalised host name in its ASCII form. libcurl would convert the
// name through the process's locale, which need not be UTF-8, while an address is UTF-8 in any
// locale. An address that libcurl cannot take apart goes on unchanged, for libcurl to refuse.
std::string ascii_address(const std::string &url) {
    if (std::all_of(url.begin(), url.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return url;
    }
    std::unique_ptr<CURLU, UrlDeleter> parts(curl_url());
    char *host = nullptr;
    if (!parts || curl_url_set(parts.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(parts.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
        return url;
    }
    const std::unique_ptr<char, CurlFree> host_text(host);
    char *ascii = nullptr;
    if (idn2_lookup_u8(reinterpret_cast<const std::uint8_t *>(host),
                       reinterpret_cast<std::uint8_t **>(&ascii),
                       IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK) {
        throw SetupError(
            "could not set up the request: the host name is not a valid "
            "internationalised name");
    }
    const std::unique_ptr<char, IdnFree> ascii_text(ascii);
    char *converted = nullptr;
    if (curl_url_set(parts.get(), CURLUPART_HOST, ascii, 0) != CURLUE_OK ||
        curl_url_get(parts.get(), CURLUPART_URL, &converted, 0) != CURLUE_OK) {
        throw SetupError("could not set up the request: the address cannot be converted");
    }
    const std::unique_ptr<char, CurlFree> converted_text(converted);
    return converted;
}

// Streams the caller's bytes into the part without copying them.
struct PartSource {
    std::string_view data;
    const std::function<std::size_t(std::size_t)> *pace = nullptr;
    std::size_t offset = 0;

    static size_t read(char *buffer, size_t size, size_t count, void *arg) {
        auto *self = static_cast<PartSource *>(arg);
        std::size_t n = std::min(size * count, self->data.size() - self->offset);
        if (n > 0 && self->pace != nullptr && *self->pace) {
            n = std::clamp<std::size_t>((*self->pace)(n), 1, n);
        }
        std::memcpy(buffer, self->data.data() + self->offset, n);
        self->offset += n;
        return n;
    }
    static int seek(void *arg, curl_off_t offset, int origin) {
        auto *self = static_cast<PartSource *>(arg);
        if (origin != SEEK_SET || offset < 0 ||
            static_cast<std::size_t>(offset) > self->data.size()) {
            return CURL_SEEKFUNC_CANTSEEK;
        }
        self->offset = static_cast<std::size_t>(offset);
        return CURL_SEEKFUNC_OK;
    }
};

int port_of(const sockaddr_storage &address) {
    return ntohs(address.ss_family == AF_INET6
                     ? reinterpret_cast<const sockaddr_in6 &>(address).sin6_port
                     : reinterpret_cast<const sockaddr_in &>(address).sin_port);
}

// Which of the open sockets carries the connection between these two ports; -1 if none does.
curl_socket_t socket_between(const std::vector<curl_socket_t> &sockets, int local_port,
                             int peer_port) {
    for (const curl_socket_t socket : sockets) {
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t local_length = sizeof local;
        socklen_t peer_length = sizeof peer;
        if (::getsockname(socket, reinterpret_cast<sockaddr *>(&local), &local_length) == 0 &&
            ::getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &peer_length) == 0 &&
            port_of(local) == local_port && port_of(peer) == peer_port) {
            return socket;
        }
    }
    return -1;
}

// Opens and closes the handle's sockets for it, so that an exchange can find its own.
curl_socket_t open_socket(void *arg, curlsocktype, curl_sockaddr *address) {
    const curl_socket_t socket =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket >= 0) {
        static_cast<std::vector<curl_socket_t> *>(arg)->push_back(socket);
    }
    return socket < 0 ? CURL_SOCKET_BAD : socket;
}

int close_socket(void *arg, curl_socket_t socket) {
    auto *sockets = static_cast<std::vector<curl_socket_t> *>(arg);
    sockets->erase(std::remove(sockets->begin(), sockets->end(), socket), sockets->end());
    return ::close(socket);
}

// A kept connection has nothing to read between exchanges. One that has (the peer's close_notify
// and end of stream after it closed the idle connection) must not carry the next request: libcurl
// takes a TLS connection with an unread byte for alive, and the request sent on it would meet the
// close before any reply, where it may go out only once. Emptying it and shutting its reading side
// makes libcurl's own check find it closed, so it opens a new connection instead.
void drop_closed_connections(const std::vector<curl_socket_t> &sockets) {
    for (const curl_socket_t socket : sockets) {
        pollfd watched{socket, POLLIN | POLLRDHUP, 0};
        if (::poll(&watched, 1, 0) <= 0 || watched.revents == 0) {
            continue;
        }
        // What has arrived by now, not what a peer may go on sending.
        char discarded[4096];
        for (int round = 0;
             round < 64 && ::recv(socket, discarded, sizeof discarded, MSG_DONTWAIT) > 0; ++round) {
        }
        ::shutdown(socket, SHUT_RD);
    }
}

// What one perform() sees of its exchange. It lets the request go out once, restarts the wait
// clock whenever the exchange moves, stops a wait that lasts longer than the limit, stops a
// reply body at its bound and ends an exchange whose body is not read once its status is in.
struct ExchangeWatch {
    std::chrono::milliseconds idle_limit{0};
    std::size_t max_body = 0;
    bool read_body = true;
    std::string *body = nullptr;
    CURL *handle = nullptr;

    const std::function<void()> *body_sent = nullptr;
    bool body_sent_told = false;

    int requests = 0;
    bool resend_refused = false;
    bool expired = false;
    bool too_large = false;
    bool status_in = false;  // the body was left unread after a final status
    bool connected = false;
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;
    int last_queued = -1;
    const std::vector<curl_socket_t> *sockets = nullptr;  // those the handle has open
    curl_socket_t socket = -1;                            // the one of this exchange
    Clock::time_point last_move = Clock::now();

    void moved() { last_move = Clock::now(); }

    // libcurl counts a byte as sent once the kernel took it; the peer may take it much later.
    // Bytes leaving the socket's send queue move the exchange as well, so that a slow but steady
    // link is not taken for a silent one while it drains what was handed over.
    bool send_queue_moved() {
        int queued = 0;
        if (socket < 0 || ::ioctl(socket, SIOCOUTQ, &queued) != 0 || queued == last_queued) {
            return false;
        }
        last_queued = queued;
        return true;
    }

    // At the end of a head: whether it is a final one (not 1xx) that a body follows. A declared
    // length of 0, 204 and 304 carry none, and their connection stays usable.
    bool body_follows_final_status() const {
        long status = 0;
        curl_off_t declared = -1;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
        return status >= 200 && status != 204 && status != 304 && declared != 0;
    }

    // Called once the connection is ready, right before a request goes out on it. libcurl calls
    // it again only to send the same request a second time, on a new connection after a kept one
    // closed without a reply byte; redirects are not followed.
    static int before_request(void *arg, char *, char *, int peer_port, int local_port) {
        auto *self = static_cast<ExchangeWatch *>(arg);
        if (++self->requests > 1) {
            self->resend_refused = true;
            return CURL_PREREQFUNC_ABORT;
        }
        // Setting up the connection had its own limit; the first wait starts now.
        self->connected = true;
        self->socket = socket_between(*self->sockets, local_port, peer_port);
        self->moved();
        return CURL_PREREQFUNC_OK;
    }

    static int progress(void *arg, curl_off_t, curl_off_t dlnow, curl_off_t ultotal,
                        curl_off_t ulnow) {
        auto *self = static_cast<ExchangeWatch *>(arg);
        if (!self->body_sent_told && ultotal > 0 && ulnow == ultotal && *self->body_sent) {
            self->body_sent_told = true;
            (*self->body_sent)();
        }
        if (dlnow != self->last_down || ulnow != self->last_up || self->send_queue_moved()) {
            self->last_down = dlnow;
            self->last_up = ulnow;
            self->moved();
            return 0;
        }
        if (self->connected && self->idle_limit.count() > 0 &&
            Clock::now() - self->last_move > self->idle_limit) {
            self->expired = true;
            return 1;
        }
        return 0;
    }

    // Reply header lines move the exchange too, though the progress counts only body bytes.
    static size_t header(char *data, size_t size, size_t count, void *arg) {
        auto *self = static_cast<ExchangeWatch *>(arg);
        self->moved();
        const std::string_view line(data, size * count);
        if (!self->read_body && (line == "\r\n" || line == "\n") &&
            self->body_follows_final_status()) {
            // The outcome is known. A body that trickles or never ends must not hold the caller,
            // so the exchange stops here and libcurl closes the connection under the unread rest.
            self->status_in = true;
            return 0;
        }
        return line.size();
    }

    static size_t write(char *data, size_t size, size_t count, void *arg) {
        auto *self = static_cast<ExchangeWatch *>(arg);
        self->moved();
        const std::size_t length = size * count;
        std::string &body = *self->body;
        if (body.empty()) {
            // Room for the declared length at once, so that a large body is not copied as the
            // text grows; a declared length past the bound ends the exchange before any reading.
            curl_off_t declared = -1;
            if (curl_easy_getinfo(self->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) ==
                    CURLE_OK &&
                declared > 0) {
                if (static_cast<std::uint64_t>(declared) > self->max_body) {
                    self->too_large = true;
                    return CURL_WRITEFUNC_ERROR;
                }
                body.reserve(static_cast<std::size_t>(declared));
            }
        }
        if (length > self->max_body - body.size()) {
            self->too_large = true;
            return CURL_WRITEFUNC_ERROR;
        }
        body.append(data, length);
        return length;
    }
};

// "1 MiB" for whole mebibytes, the number of bytes otherwise.
std::string size_text(std::size_t bytes) {
    constexpr std::size_t kMib = std::size_t{1} << 20;
    return bytes % kMib == 0 && bytes > 0 ? std::to_string(bytes / kMib) + " MiB"
                                          : std::to_string(bytes) + " bytes";
}

std::string describe(CURLcode code, const char *detail) {
    std::string text = curl_easy_strerror(code);
    if (detail[0] != '\0') {
        text += ": ";
        text += detail;
    }
    return text;
}

FailureKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return FailureKind::address;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            return FailureKind::connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return FailureKind::tls;
        case CURLE_OPERATION_TIMEDOUT:
            return FailureKind::timeout;
        case CURLE_GOT_NOTHING:
            return FailureKind::closed;
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            return FailureKind::cut_off;
        default:
            return FailureKind::other;
    }
}

// The options and buffers of one perform(), set up step by step. Every option points into this
// object or into the request, so the handle is reset before either goes.
class Exchange {
  public:
    Exchange(CURL *handle, std::vector<curl_socket_t> &sockets, const Request &request)
        : handle_(handle), sockets_(sockets), request_(request) {
        watch_.max_body = request.max_body;
        watch_.read_body = request.read_body;
        watch_.body = &reply_.body;
        watch_.handle = handle;
        watch_.sockets = &sockets;
        watch_.body_sent = &request.body_sent;
    }

    // Throws SetupError when an option cannot be set.
    void set_up(const std::string &ca_file) {
        set_connection(ca_file);
        set_callbacks();
        set_method();
        set_form_part();
        set_option(handle_, CURLOPT_HTTPHEADER, headers_.list);
        set_limits();
    }

    Outcome run() { return outcome_of(curl_easy_perform(handle_)); }

  private:
    // HTTPS only, HTTP/1.1 only (an HTTP/2 peer that asks to go back to 1.1 would have the
    // request sent twice), and the peer's certificate chain and name always verified.
    void set_connection(const std::string &ca_file) {
        url_ = ascii_address(request_.url);
        set_option(handle_, CURLOPT_URL, url_.c_str());
        set_option(handle_, CURLOPT_PROTOCOLS_STR, "https");
        set_option(handle_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        set_option(handle_, CURLOPT_NOSIGNAL, 1L);
        set_option(handle_, CURLOPT_ERRORBUFFER, error_detail_);
        set_option(handle_, CURLOPT_SSL_VERIFYPEER, 1L);
        set_option(handle_, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!ca_file.empty()) {
            set_option(handle_, CURLOPT_CAINFO, ca_file.c_str());
            set_option(handle_, CURLOPT_CAPATH, static_cast<const char *>(nullptr));
        }
    }

    void set_callbacks() {
        set_option(handle_, CURLOPT_WRITEFUNCTION, &ExchangeWatch::write);
        set_option(handle_, CURLOPT_WRITEDATA, &watch_);
        set_option(handle_, CURLOPT_HEADERFUNCTION, &ExchangeWatch::header);
        set_option(handle_, CURLOPT_HEADERDATA, &watch_);
        set_option(handle_, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
        set_option(handle_, CURLOPT_OPENSOCKETDATA, &sockets_);
        set_option(handle_, CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
        set_option(handle_, CURLOPT_CLOSESOCKETDATA, &sockets_);
        set_option(handle_, CURLOPT_PREREQFUNCTION, &ExchangeWatch::before_request);
        set_option(handle_, CURLOPT_PREREQDATA, &watch_);
    }

    void set_method() {
        for (const std::string &header : request_.headers) {
            // A value from a peer (a token) must not add header lines of its own.
            if (header.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
                throw SetupError("could not set up the request: a header holds a line break");
            }
            headers_.append(header);
        }
        switch (request_.method) {
            case Method::Get:
                set_option(handle_, CURLOPT_HTTPGET, 1L);
                break;
            case Method::Post:
                set_option(handle_, CURLOPT_POST, 1L);
                set_option(handle_, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(request_.body.size()));
                set_option(handle_, CURLOPT_POSTFIELDS, request_.body.data());
                break;
            case Method::Put:
                set_option(handle_, CURLOPT_CUSTOMREQUEST, "PUT");
                break;
        }
    }

    void set_form_part() {
        if (!request_.form_file) {
            return;
        }
        mime_.reset(curl_mime_init(handle_));
        curl_mimepart *part = mime_ ? curl_mime_addpart(mime_.get()) : nullptr;
        part_source_.data = request_.form_file->data;
        part_source_.pace = &request_.pace_form_file;
        if (part == nullptr || curl_mime_name(part, "") != CURLE_OK ||
            curl_mime_filename(part, request_.form_file->filename.c_str()) != CURLE_OK ||
            curl_mime_type(part, request_.form_file->content_type.c_str()) != CURLE_OK ||
            curl_mime_data_cb(part, static_cast<curl_off_t>(part_source_.data.size()),
                              &PartSource::read, &PartSource::seek, nullptr,
                              &part_source_) != CURLE_OK) {
            throw SetupError("could not set up the request: multipart body");
        }
        set_option(handle_, CURLOPT_MIMEPOST, mime_.get());
        // A part goes out at once instead of after a 100-continue round trip.
        headers_.append("Expect:");
    }

    void set_limits() {
        if (request_.tcp_keepalive) {
            set_option(handle_, CURLOPT_TCP_KEEPALIVE, 1L);
            set_option(handle_, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
            set_option(handle_, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
        }
        if (request_.limit.connect.count() > 0) {
            set_option(handle_, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(request_.limit.connect.count()));
        }
        if (request_.limit.idle.count() > 0 || request_.body_sent) {
            watch_.idle_limit = request_.limit.idle;
            set_option(handle_, CURLOPT_XFERINFOFUNCTION, &ExchangeWatch::progress);
            set_option(handle_, CURLOPT_XFERINFODATA, &watch_);
            set_option(handle_, CURLOPT_NOPROGRESS, 0L);
        }
    }

    Outcome outcome_of(CURLcode code) {
        if (code != CURLE_OK && !watch_.status_in) {
            return failure_of(code);
        }
        if (curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &reply_.status) != CURLE_OK) {
            return Outcome{std::nullopt, "no status in the reply", FailureKind::other};
        }
        char *content_type = nullptr;
        if (curl_easy_getinfo(handle_, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
            content_type != nullptr) {
            reply_.content_type = content_type;
        }
        curl_off_t retry_after = 0;
        if (curl_easy_getinfo(handle_, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK &&
            retry_after > 0) {
            reply_.retry_after = std::chrono::seconds(retry_after);
        }
        return Outcome{std::move(reply_), {}, FailureKind::none};
    }

    Outcome failure_of(CURLcode code) const {
        if (watch_.resend_refused || code == CURLE_GOT_NOTHING) {
            return {std::nullopt, "the connection closed before any reply", FailureKind::closed};
        }
        if (watch_.too_large) {
            return {std::nullopt,
                    "the reply is too large (over " + size_text(watch_.max_body) + ")",
                    FailureKind::too_large};
        }
        if (watch_.expired) {
            return {std::nullopt,
                    "no data moved for " + std::to_string(watch_.idle_limit.count()) + " ms",
                    FailureKind::timeout};
        }
        return {std::nullopt, describe(code, error_detail_), kind_of(code)};
    }

    CURL *handle_;
    std::vector<curl_socket_t> &sockets_;
    const Request &request_;
    std::string url_;
    char error_detail_[CURL_ERROR_SIZE] = {};
    Reply reply_;
    HeaderList headers_;
    std::unique_ptr<curl_mime, MimeDeleter> mime_;
    PartSource part_source_;
    ExchangeWatch watch_;
};

}  // namespace

Transport::Transport(std::string ca_file)
    : handle_(curl_easy_init()), ca_file_(std::move(ca_file)) {
    if (handle_ == nullptr) {
        throw std::runtime_error("libcurl could not create a handle");
    }
}

Transport::~Transport() {
    if (handle_ != nullptr) {
        curl_easy_cleanup(handle_);
    }
}

Transport::Transport(Transport &&other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      ca_file_(std::move(other.ca_file_)),
      sockets_(std::move(other.sockets_)) {}

Transport &Transport::operator=(Transport &&other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) {
            curl_easy_cleanup(handle_);
        }
        handle_ = std::exchange(other.handle_, nullptr);
        ca_file_ = std::move(other.ca_file_);
        sockets_ = std::move(other.sockets_);
    }
    return *this;
}

Outcome Transport::perform(const Request &request) {
    // A reset keeps the live connections and the TLS session cache, and drops every option of
    // the previous exchange.
    curl_easy_reset(handle_);
    drop_closed_connections(*sockets_);
    Outcome outcome;
    {
        Exchange exchange(handle_, *sockets_, request);
        try {
            exchange.set_up(ca_file_);
            outcome = exchange.run();
        } catch (const SetupError &error) {
            outcome = Outcome{std::nullopt, error.what(), FailureKind::setup};
        }
        // The options point at buffers of the exchange; none may outlive it.
        curl_easy_reset(handle_);
    }
    return outcome;
}

}  // namespace net
