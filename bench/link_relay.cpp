// A long network link on loopback: a TCP relay that gives every connection through it a round
// trip and a shared rate, as a path across a continent would. Usage:
//   wendrake_bench_link --rtt-ms MS --rate-mbit MBIT [--window BYTES] LISTEN_IP:PORT TARGET_IP:PORT
//       relays until it is killed; prints a line starting "ready:" once it takes connections
//   wendrake_bench_link --rtt-ms MS --rate-mbit MBIT [--window BYTES] --self-test
//       times a one-byte ping-pong and a bulk transfer through the link and reports them
//
// Each direction is one lane shared by every connection. A chunk is stamped when the relay reads
// it and arrives at max(arrival, lane free) + size / rate + RTT / 2, in the order read: a deadline
// per chunk, so that a late wake-up delays nothing after it. A lane holds at most a window of
// bytes on its way (rate x RTT unless given): at the window the relay stops reading that direction
// and starts again once the lane has drained to three quarters of it, so that the senders see a
// full link and not a bottomless one. Bytes that have arrived but that the receiving side has not
// taken yet wait up to one more window, as they would in its receive window. The relay's own
// socket buffers are small and TCP_NODELAY is set on both sides, so that bytes wait in the lane
// and not in the kernel. The relay forwards bytes only: TLS stays between the client and the
// service. Connections are made at once: only the bytes cross the link.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

using bench::Clock;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMaxChunk = 64 * kKiB;

struct LinkShape {
    Clock::duration rtt{};
    double bytes_per_second = 0;
    std::size_t window = 0;
    // Asked of the kernel for each of the relay's sockets (it doubles the figure): an eighth of
    // the window, within 64 KiB and 1 MiB, so that bytes wait in the lane rather than in the
    // kernel, yet a relay that the machine's load keeps from running for a few milliseconds
    // still finds bytes to take.
    int socket_buffer() const {
        return static_cast<int>(std::clamp<std::size_t>(window / 8, 64 * kKiB, 1024 * kKiB));
    }
};

[[noreturn]] void fail(const std::string &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Owns a file descriptor.
class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor &operator=(Descriptor &&other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};

sockaddr_in parse_address(const std::string &text) {
    const std::size_t colon = text.rfind(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (colon == std::string::npos ||
        inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) != 1) {
        throw std::invalid_argument("not an IPv4 address and port: " + text);
    }
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
    return address;
}

void set_option(int fd, int level, int name, int value) {
    if (setsockopt(fd, level, name, &value, sizeof value) != 0) {
        fail("setsockopt");
    }
}

// A TCP socket, blocking or not, with buffers of that size (0: the kernel's own).
Descriptor tcp_socket(bool blocking, int buffer_bytes) {
    Descriptor socket(::socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0));
    if (socket.fd() < 0) {
        fail("socket");
    }
    if (buffer_bytes > 0) {
        set_option(socket.fd(), SOL_SOCKET, SO_SNDBUF, buffer_bytes);
        set_option(socket.fd(), SOL_SOCKET, SO_RCVBUF, buffer_bytes);
    }
    return socket;
}

Descriptor listen_on(const sockaddr_in &address, bool blocking, int buffer_bytes) {
    Descriptor socket = tcp_socket(blocking, buffer_bytes);
    set_option(socket.fd(), SOL_SOCKET, SO_REUSEADDR, 1);
    if (bind(socket.fd(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        listen(socket.fd(), 64) != 0) {
        fail("listen");
    }
    return socket;
}

sockaddr_in bound_address(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        fail("getsockname");
    }
    return address;
}

// One direction of the link, shared by the connections.
class Lane {
  public:
    explicit Lane(const LinkShape &shape)
        : half_rtt_(shape.rtt / 2),
          bytes_per_second_(shape.bytes_per_second),
          window_(shape.window),
          low_water_(shape.window / 4 * 3) {}

    bool reading() const { return !full_ && held_ < held_limit(); }
    std::size_t room() const { return std::min(window_ - on_wire_, held_limit() - held_); }
    // While the lane is full, when the next bytes come off it.
    std::optional<Clock::time_point> next_change() const {
        return full_ && !wire_.empty() ? std::optional(wire_.front().first) : std::nullopt;
    }

    // Takes bytes read at `arrival` onto the link; returns when they reach the other side.
    Clock::time_point admit(std::size_t bytes, Clock::time_point arrival) {
        const auto sending = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(bytes) / bytes_per_second_));
        free_at_ = std::max(arrival, free_at_) + sending;
        const Clock::time_point due = free_at_ + half_rtt_;
        wire_.emplace_back(due, bytes);
        on_wire_ += bytes;
        held_ += bytes;
        full_ = on_wire_ >= window_;
        return due;
    }
    // The end of a stream takes no time on the wire, only the way across.
    Clock::time_point admit_end(Clock::time_point arrival) const {
        return std::max(arrival, free_at_) + half_rtt_;
    }
    // Takes off the wire what has reached the other side by `now`, written on or not: a relay
    // that writes late must not hold the link's queue full.
    void advance(Clock::time_point now) {
        for (; !wire_.empty() && wire_.front().first <= now; wire_.pop_front()) {
            on_wire_ -= wire_.front().second;
        }
        full_ = full_ && on_wire_ > low_water_;
    }
    void written(std::size_t bytes) { held_ -= bytes; }

  private:
    // Bytes that came off the wire wait for a receiver that does not read as its receive window
    // would: up to a second window, then the sender waits.
    std::size_t held_limit() const { return 2 * window_; }

    Clock::duration half_rtt_;
    double bytes_per_second_;
    std::size_t window_;
    std::size_t low_water_;
    Clock::time_point free_at_{};
    std::deque<std::pair<Clock::time_point, std::size_t>> wire_;  // when each chunk arrives
    std::size_t on_wire_ = 0;
    std::size_t held_ = 0;  // read and not yet written
    bool full_ = false;
};

struct Chunk {
    std::vector<char> bytes;  // none: the end of the stream
    std::size_t written = 0;
    Clock::time_point due;
};

// One connection's bytes in one direction: read from one socket, written to the other when due.
struct Flow {
    Flow(int from_fd, int to_fd, Lane &its_lane) : from(from_fd), to(to_fd), lane(its_lane) {}
    int from;
    int to;
    Lane &lane;
    std::deque<Chunk> chunks;
    bool ended = false;   // the end of the stream was read
    bool closed = false;  // ... and passed on

    ~Flow() {
        for (const Chunk &chunk : chunks) {
            lane.written(chunk.bytes.size());
        }
    }
    Flow(const Flow &) = delete;
    Flow &operator=(const Flow &) = delete;
};

struct Connection {
    Connection(Descriptor client_side, Descriptor service_side, Lane &up_lane, Lane &down_lane)
        : client(std::move(client_side)),
          service(std::move(service_side)),
          up(client.fd(), service.fd(), up_lane),
          down(service.fd(), client.fd(), down_lane) {}
    Descriptor client;
    Descriptor service;
    Flow up;
    Flow down;
    bool failed = false;
};

class Relay {
  public:
    Relay(Descriptor listener, const sockaddr_in &target, const LinkShape &shape, int stop_fd)
        : listener_(std::move(listener)),
          target_(target),
          up_(shape),
          down_(shape),
          socket_buffer_(shape.socket_buffer()),
          stop_fd_(stop_fd) {}

    // Relays until stop_fd (if any) becomes readable.
    void run() {
        for (;;) {
            const Clock::time_point now = Clock::now();
            up_.advance(now);
            down_.advance(now);
            std::vector<pollfd> polled{{listener_.fd(), POLLIN, 0}};
            if (stop_fd_ >= 0) {
                polled.push_back({stop_fd_, POLLIN, 0});
            }
            // What each polled flow socket is for, in the order of `polled` after the first.
            std::vector<std::pair<Flow *, bool /* writing */>> uses;
            std::optional<Clock::time_point> next_due;
            for (Connection &connection : connections_) {
                for (Flow *flow : {&connection.up, &connection.down}) {
                    if (flow->lane.reading() && !flow->ended) {
                        polled.push_back({flow->from, POLLIN, 0});
                        uses.emplace_back(flow, false);
                    }
                    if (flow->chunks.empty()) {
                        continue;
                    }
                    const Clock::time_point due = flow->chunks.front().due;
                    if (due <= now) {
                        polled.push_back({flow->to, POLLOUT, 0});
                        uses.emplace_back(flow, true);
                    } else if (!next_due || due < *next_due) {
                        next_due = due;
                    }
                }
            }
            for (const Lane *lane : {&up_, &down_}) {
                const std::optional<Clock::time_point> change = lane->next_change();
                if (change && (!next_due || *change < *next_due)) {
                    next_due = change;
                }
            }
            timespec wait{};
            if (next_due) {
                const auto nanoseconds =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(*next_due - now).count();
                wait.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
                wait.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
            }
            if (ppoll(polled.data(), polled.size(), next_due ? &wait : nullptr, nullptr) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fail("ppoll");
            }
            if (stop_fd_ >= 0 && polled[1].revents != 0) {
                return;
            }
            const std::size_t first_flow = polled.size() - uses.size();
            for (std::size_t i = 0; i < uses.size(); ++i) {
                if (polled[first_flow + i].revents == 0) {
                    continue;
                }
                auto [flow, writing] = uses[i];
                if (writing) {
                    write_due(*flow);
                } else {
                    read_from(*flow);
                }
            }
            connections_.remove_if([](const Connection &connection) {
                return connection.failed || (connection.up.closed && connection.down.closed);
            });
            if (polled[0].revents != 0) {
                accept_connection();
            }
        }
    }

  private:
    void accept_connection() {
        Descriptor client(accept4(listener_.fd(), nullptr, nullptr, SOCK_NONBLOCK));
        if (client.fd() < 0) {
            return;
        }
        // Loopback connects at once: a blocking connect, then the socket goes non-blocking.
        Descriptor service = tcp_socket(true, socket_buffer_);
        if (connect(service.fd(), reinterpret_cast<const sockaddr *>(&target_), sizeof target_) !=
            0) {
            std::perror("connect to the target");
            return;
        }
        set_option(service.fd(), IPPROTO_TCP, TCP_NODELAY, 1);
        set_option(client.fd(), IPPROTO_TCP, TCP_NODELAY, 1);
        if (fcntl(service.fd(), F_SETFL, O_NONBLOCK) != 0) {
            fail("fcntl");
        }
        connections_.emplace_back(std::move(client), std::move(service), up_, down_);
    }

    static Connection &owner(Flow &flow, std::list<Connection> &connections) {
        for (Connection &connection : connections) {
            if (&connection.up == &flow || &connection.down == &flow) {
                return connection;
            }
        }
        throw std::logic_error("a flow without its connection");
    }

    void read_from(Flow &flow) {
        if (!flow.lane.reading()) {
            return;  // another connection filled the window since the poll
        }
        std::vector<char> bytes(std::min(kMaxChunk, flow.lane.room()));
        const ssize_t got = ::read(flow.from, bytes.data(), bytes.size());
        const Clock::time_point arrival = Clock::now();
        if (got > 0) {
            bytes.resize(static_cast<std::size_t>(got));
            const Clock::time_point due = flow.lane.admit(bytes.size(), arrival);
            flow.chunks.push_back({std::move(bytes), 0, due});
        } else if (got == 0) {
            flow.ended = true;
            flow.chunks.push_back({{}, 0, flow.lane.admit_end(arrival)});
        } else if (errno != EAGAIN && errno != EINTR) {
            owner(flow, connections_).failed = true;
        }
    }

    void write_due(Flow &flow) {
        const Clock::time_point now = Clock::now();
        while (!flow.chunks.empty() && flow.chunks.front().due <= now) {
            Chunk &chunk = flow.chunks.front();
            if (chunk.bytes.empty()) {
                shutdown(flow.to, SHUT_WR);
                flow.closed = true;
                flow.chunks.pop_front();
                continue;
            }
            const ssize_t sent = send(flow.to, chunk.bytes.data() + chunk.written,
                                      chunk.bytes.size() - chunk.written, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno != EAGAIN && errno != EINTR) {
                    owner(flow, connections_).failed = true;
                }
                return;
            }
            chunk.written += static_cast<std::size_t>(sent);
            if (chunk.written < chunk.bytes.size()) {
                return;
            }
            flow.lane.written(chunk.bytes.size());
            flow.chunks.pop_front();
        }
    }

    Descriptor listener_;
    sockaddr_in target_;
    Lane up_;
    Lane down_;
    int socket_buffer_;
    int stop_fd_;
    std::list<Connection> connections_;
};

void write_all(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) {
            fail("send");
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

void read_exactly(int fd, char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::read(fd, data, size);
        if (got <= 0) {
            fail("read");
        }
        data += got;
        size -= static_cast<std::size_t>(got);
    }
}

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// The link's own check, on loopback with both ends in this process: a one-byte ping-pong must
// take one round trip, and a second's worth of bytes at the rate must arrive in one second
// plus half a round trip. It reports the figures; scripts/bench.sh judges them.
void self_test(const LinkShape &shape) {
    const sockaddr_in any_port = parse_address("127.0.0.1:0");
    const Descriptor far_listener = listen_on(any_port, true, 0);
    Descriptor relay_listener = listen_on(any_port, false, shape.socket_buffer());
    const sockaddr_in relay_address = bound_address(relay_listener.fd());
    int stop[2];
    if (pipe(stop) != 0) {
        fail("pipe");
    }
    const Descriptor stop_read(stop[0]);
    const Descriptor stop_write(stop[1]);
    Relay relay(std::move(relay_listener), bound_address(far_listener.fd()), shape, stop_read.fd());
    std::thread relay_thread([&relay] { relay.run(); });

    const Descriptor near_end(::socket(AF_INET, SOCK_STREAM, 0));
    if (connect(near_end.fd(), reinterpret_cast<const sockaddr *>(&relay_address),
                sizeof relay_address) != 0) {
        fail("connect to the relay");
    }
    const Descriptor far_end(accept(far_listener.fd(), nullptr, nullptr));
    if (far_end.fd() < 0) {
        fail("accept");
    }
    set_option(near_end.fd(), IPPROTO_TCP, TCP_NODELAY, 1);
    set_option(far_end.fd(), IPPROTO_TCP, TCP_NODELAY, 1);

    constexpr int kPings = 7;
    std::thread echo([&far_end] {
        char byte = 0;
        for (int i = 0; i < kPings; ++i) {
            read_exactly(far_end.fd(), &byte, 1);
            write_all(far_end.fd(), &byte, 1);
        }
    });
    std::vector<double> pings;
    for (int i = 0; i < kPings; ++i) {
        char byte = 'p';
        const Clock::time_point start = Clock::now();
        write_all(near_end.fd(), &byte, 1);
        read_exactly(near_end.fd(), &byte, 1);
        pings.push_back(milliseconds(Clock::now() - start));
    }
    echo.join();

    const auto bulk_bytes = static_cast<std::size_t>(shape.bytes_per_second);
    Clock::time_point last_byte;
    std::thread sink([&far_end, &last_byte, bulk_bytes] {
        std::vector<char> buffer(1 << 20);
        for (std::size_t left = bulk_bytes; left > 0;) {
            const std::size_t take = std::min(left, buffer.size());
            read_exactly(far_end.fd(), buffer.data(), take);
            left -= take;
        }
        last_byte = Clock::now();
    });
    const std::vector<char> block(1 << 20, 'b');
    const Clock::time_point start = Clock::now();
    for (std::size_t left = bulk_bytes; left > 0;) {
        const std::size_t take = std::min(left, block.size());
        write_all(near_end.fd(), block.data(), take);
        left -= take;
    }
    sink.join();

    if (::write(stop_write.fd(), "x", 1) != 1) {
        fail("stopping the relay");
    }
    relay_thread.join();

    bench::result("link_rtt_ms", milliseconds(shape.rtt));
    bench::result("link_ping_ms", bench::median(pings));
    bench::result("link_ping_min_ms", *std::min_element(pings.begin(), pings.end()));
    bench::result("link_ping_max_ms", *std::max_element(pings.begin(), pings.end()));
    bench::result("link_bulk_bytes", static_cast<double>(bulk_bytes));
    bench::result("link_bulk_ideal_ms", 1000 + milliseconds(shape.rtt) / 2);
    bench::result("link_bulk_ms", milliseconds(last_byte - start));
}

int usage(const char *program) {
    std::fprintf(stderr,
                 "usage: %s --rtt-ms MS --rate-mbit MBIT [--window BYTES]"
                 " (LISTEN_IP:PORT TARGET_IP:PORT | --self-test)\n",
                 program);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        LinkShape shape;
        std::optional<double> window;
        bool self_testing = false;
        std::vector<std::string> addresses;
        for (int i = 1; i < argc; ++i) {
            const std::string argument = argv[i];
            const bool has_value = i + 1 < argc;
            if (argument == "--rtt-ms" && has_value) {
                shape.rtt = std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double, std::milli>(std::stod(argv[++i])));
            } else if (argument == "--rate-mbit" && has_value) {
                shape.bytes_per_second = std::stod(argv[++i]) * 1e6 / 8;
            } else if (argument == "--window" && has_value) {
                window = std::stod(argv[++i]);
            } else if (argument == "--self-test") {
                self_testing = true;
            } else {
                addresses.push_back(argument);
            }
        }
        if (shape.rtt <= Clock::duration::zero() || shape.bytes_per_second <= 0 ||
            addresses.size() != (self_testing ? 0U : 2U)) {
            return usage(argv[0]);
        }
        shape.window = static_cast<std::size_t>(window.value_or(
            shape.bytes_per_second * std::chrono::duration<double>(shape.rtt).count()));
        if (shape.window < kMaxChunk) {
            std::fprintf(stderr, "the window must hold at least %zu bytes\n", kMaxChunk);
            return 2;
        }
        if (self_testing) {
            self_test(shape);
            return 0;
        }
        Relay relay(listen_on(parse_address(addresses[0]), false, shape.socket_buffer()),
                    parse_address(addresses[1]), shape, -1);
        std::printf("ready: %s -> %s\n", addresses[0].c_str(), addresses[1].c_str());
        std::fflush(stdout);
        relay.run();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
