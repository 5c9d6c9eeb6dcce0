#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef void CURL;

namespace net {

// "Set up the connection (TCP and TLS) within N s, then fail when any single wait lasts N s".
// The wait clock starts when the connection is ready and starts again whenever a byte moves
// either way. Zero means no limit.
struct TimeLimit {
    std::chrono::milliseconds connect{0};
    std::chrono::milliseconds idle{0};
};

// The most reply body an exchange reads unless it says otherwise: a JSON answer of a few members
// is far smaller, and a peer that sends more is not answering.
inline constexpr std::size_t kReplyLimit = std::size_t{1} << 20;
// The bound of a reply that lists what an account or a node holds (node addresses, keys): room
// for millions of keys, or a million node records of 268 bytes each.
inline constexpr std::size_t kListReplyLimit = std::size_t{256} << 20;

// Why an exchange has no reply, or why its reply does not count. The transport sets the kinds
// up to `other`; the reply decisions add `status` and `reply`.
enum class FailureKind {
    none,
    setup,      // the request could not be set up (a header with a line break, say)
    address,    // the address is malformed or names no host
    connect,    // the host name did not resolve or the connection was refused
    tls,        // the TLS handshake failed or the certificate was not accepted
    timeout,    // setting up the connection or a single wait lasted past its limit
    closed,     // the connection closed before any reply byte
    cut_off,    // the connection broke within the reply
    too_large,  // the reply body is past the exchange's bound
    other,      // any other failure of the transfer
    status,     // a reply whose status does not count
    reply,      // a reply whose body is not what the exchange reads
};

// What a reply decision gives its exchange: the value it hands on, and why the exchange failed
// (`none` when it did not). Some failures still hand on a value, such as an empty list.
template <typename Value>
struct Decision {
    Value value;
    FailureKind kind = FailureKind::none;
};

// The one part of a multipart/form-data body: an empty field name, a file name and bytes that
// the caller keeps alive for the duration of the exchange.
struct FormFilePart {
    std::string filename;
    std::string content_type;
    std::string_view data;
};

enum class Method { Get, Post, Put };

struct Request {
    Method method = Method::Get;
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string_view body;             // POST body, sent as it is (may be empty)
    std::optional<FormFilePart> form_file;
    // When set, asked before each piece of the form file's bytes goes to the connection how many
    // of the bytes wanted (at least 1) may go now; it may wait before it answers, to bound a
    // rate. The bytes sent are the same either way.
    std::function<std::size_t(std::size_t)> pace_form_file;
    // When set, called once as soon as the whole request body has gone to the connection, while
    // the reply is awaited: work done there overlaps the peer's handling of the request. The
    // body's bytes are not read again afterwards, so their buffer may then be reused. Not called
    // when the exchange ends before; it must not throw.
    std::function<void()> body_sent;
    TimeLimit limit;
    std::size_t max_body = kReplyLimit;  // a longer reply body ends the exchange without reply
    // false: the reply's body decides nothing, so the exchange ends once the status is in; a
    // body that follows is not read, and its connection is dropped rather than drained.
    bool read_body = true;
    // TCP keep-alive probes on a connection this request opens, so that a peer or a middlebox
    // that vanished is noticed, and an idle mapping kept, between the bytes of a long exchange.
    bool tcp_keepalive = false;
};

struct Reply {
    long status = 0;
    std::string body;
    std::string content_type;
    // The wait a 429 or 503 asks for with Retry-After (seconds or a date), 0 when it asks none.
    std::chrono::seconds retry_after{0};
};

// The reply, or why there is none; the HTTP status is never mistaken for a transport failure.
struct Outcome {
    std::optional<Reply> reply;
    std::string failure;
    FailureKind kind = FailureKind::none;
};

// Move-only holder of one libcurl easy handle. Consecutive exchanges through the same Transport
// reuse a live connection to the same peer; nothing else is carried between them (no cookies).
// Certificate chain and host name are always verified; with a CA file, its certificates are the
// only trust anchors. A request goes out at most once per perform(): when a kept connection
// closes before the first reply byte, the exchange ends without reply instead of being sent again
// on a new connection, since the peer may already have acted on it. Every exchange speaks
// HTTP/1.1.
class Transport {
  public:
    explicit Transport(std::string ca_file);
    ~Transport();
    Transport(Transport &&other) noexcept;
    Transport &operator=(Transport &&other) noexcept;
    Transport(const Transport &) = delete;
    Transport &operator=(const Transport &) = delete;

    Outcome perform(const Request &request);

  private:
    CURL *handle_ = nullptr;
    std::string ca_file_;
    // The sockets of the connections libcurl keeps for this handle. Each connection holds on to
    // the address of this list until it is closed, so the list stays put when the handle moves.
    std::unique_ptr<std::vector<int>> sockets_ = std::make_unique<std::vector<int>>();
};

}  // namespace net
