#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// What one connection may cost the service. Every bound holds per connection, so a client that
// sends slowly, stops sending or sends too much loses its own connection and nobody else's.
namespace wendrake::service::http_limits {

// A request's header: at most this many fields and this many bytes, request line included;
// beyond either the reply is 431 and the connection closes.
constexpr std::size_t max_header_count = 100;
constexpr std::size_t max_header_bytes = 16 << 10;

// The TLS handshake, and each request's header from its first byte, must arrive within this.
constexpr std::chrono::seconds header_deadline{10};
// A kept-alive connection may wait this long for the first byte of its next request.
constexpr std::chrono::seconds idle_limit{30};
// A body must bring at least min_body_window_bytes (or its end) within each body_window,
// 1 KiB/s on average; a slower one loses its connection. A body allowed no more than
// min_body_window_bytes (a login's) must be whole within header_deadline of its header's first
// byte, as a header must.
constexpr std::chrono::seconds body_window{10};
constexpr std::size_t min_body_window_bytes = 10 << 10;
// A reply must be taken by the client within this.
constexpr std::chrono::seconds reply_deadline{60};
// After a connection's last reply, what the client still sends is dropped for at most this
// long and this much before the connection closes.
constexpr std::chrono::seconds linger_time{1};
constexpr std::size_t max_linger_bytes = 1 << 20;
// When the service stops, requests in progress get stop_grace less stop_close_time to finish;
// then every connection is closed and given the rest, and what still runs is abandoned.
constexpr std::chrono::seconds stop_grace{10};
constexpr std::chrono::seconds stop_close_time{1};

// Connections open at once on one listener, fewer when the descriptor limit cannot hold that
// many for every listener. At the cap a newcomer takes the place of a connection that has sent
// nothing yet, else of the oldest still in its handshake, else of the one idle the longest (a
// request still reading a body no check has vouched for counts as idle); it is let in once that
// connection is closed, and refused only when all are serving requests.
constexpr std::size_t max_connections_per_listener = 512;
// TLS handshakes in progress at once on one listener, and from one address; beyond either, the
// oldest (of that address) is closed to make room.
constexpr std::size_t max_handshakes_per_listener = 128;
constexpr std::size_t max_handshakes_per_address = 64;
// As many as an upload of the largest part number needs, with its create and completion.
constexpr std::size_t max_requests_per_connection = 10002;

// Body sizes, by the declared length or as the body arrives: beyond them the reply is 413.
// A login form holds a mail of at most 254 bytes and a bcrypt text of 60, under 1 KiB even
// percent-encoded.
constexpr std::size_t max_login_body_bytes = 2 << 10;
constexpr std::size_t max_completion_body_bytes = 2 << 20;
// Room for the multipart boundary lines and part headers around a part of the largest size.
constexpr std::uint64_t multipart_framing_bytes = 1 << 20;
// The header lines of a multipart body's part.
constexpr std::size_t max_part_header_bytes = 8 << 10;
// Arrays and objects nested deeper than this in a completion are refused before parsing.
constexpr std::size_t max_completion_depth = 32;

// Bodies are read and handed on in pieces of at most this size.
constexpr std::size_t body_piece_bytes = 64 << 10;
// A part's content goes to the store in pieces of this size: each one hops to the blocking pool
// and back, and at 64 KiB the hops cost a part upload more than the pool's work on it.
constexpr std::size_t part_store_bytes = 1 << 20;

}  // namespace wendrake::service::http_limits
