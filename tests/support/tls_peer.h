#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace testing_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request exactly as the peer received it.
struct ReceivedRequest {
    std::string head;  // the request line and header lines, up to and including the blank line
    std::string method;
    std::string target;  // the request target as sent, not decoded
    HeaderList headers;  // in the order sent, names as sent
    std::string body;
    int connection = 0;  // which accepted connection carried it, from 1

    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
};

struct PeerReply {
    int status = 200;
    HeaderList headers;
    std::string body;

    enum class Fault {
        none,
        close_mid_body,  // sends the head and half of the body, then closes the connection
        stall,           // waits `stall_for` before answering at all
        hang_up,         // closes the connection without a reply byte
        no_length,       // sends the body without Content-Length, then closes the connection
        close_after,     // answers in full, then closes the kept connection as an idle timeout does
        endless_body,    // sends the head without a length, then the body over and over with
                         // `stall_for` between the rounds, until the client hangs up
    } fault = Fault::none;
    std::chrono::milliseconds stall_for{0};

    static PeerReply json(int status, std::string body);
};

using PeerHandler = std::function<PeerReply(const ReceivedRequest &)>;

// An HTTPS server on a loopback address, built on OpenSSL alone so that a test sees every byte
// the client sent and can make the peer misbehave. Each connection is served on its own thread,
// with keep-alive, until the client closes it or the peer stops.
class TlsPeer {
  public:
    enum class Certificate {
        trusted,       // loopback names, signed by the test CA
        other_name,    // signed by the test CA for a name the client does not ask for
        untrusted_ca,  // loopback names, signed by a CA the client does not trust
    };

    // Port 0 picks a free port.
    TlsPeer(const std::string &host, std::uint16_t port,
            Certificate certificate = Certificate::trusted);
    ~TlsPeer();
    TlsPeer(const TlsPeer &) = delete;
    TlsPeer &operator=(const TlsPeer &) = delete;

    void on_request(PeerHandler handler);
    // Every new connection waits this long before its TLS handshake, as a slow or far peer does.
    void delay_handshake(std::chrono::milliseconds delay) { handshake_delay_ = delay; }
    // Request bodies are read `bytes` at a time with `interval` between reads, through a small
    // receive buffer, as a slow but steady link takes them. Set before the client connects.
    void pace_reading(std::size_t bytes, std::chrono::milliseconds interval);
    // A request whose head `cut` accepts has its connection reset (TCP RST) once about half of
    // its body has arrived: the link breaking while the client sends. The handler never sees it.
    void reset_mid_body(std::function<bool(const ReceivedRequest &)> cut);
    std::uint16_t port() const { return port_; }
    std::vector<ReceivedRequest> requests() const;
    int connections() const { return connections_.load(); }
    // The application protocols (ALPN) that each TLS handshake offered, in the client's order.
    std::vector<std::vector<std::string>> offered_protocols() const;

  private:
    void accept_loop();
    void serve(int fd, int connection);
    bool wait_unless_stopped(std::chrono::milliseconds duration);

    SSL_CTX *context_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::chrono::milliseconds> handshake_delay_{std::chrono::milliseconds(0)};
    std::size_t paced_bytes_ = 0;
    std::chrono::milliseconds pace_interval_{0};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    PeerHandler handler_;
    std::function<bool(const ReceivedRequest &)> reset_mid_body_;
    std::vector<ReceivedRequest> requests_;
    std::vector<std::vector<std::string>> offered_protocols_;
    std::vector<int> open_sockets_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// Where the test certificates live: made by make_test_pki.sh before the tests run.
std::string pki_file(std::string_view name);

}  // namespace testing_support
