/*
 * Opens a TCP connection, runs a TLS handshake over it and exchanges raw bytes, so that a test can
 * send partial or slow requests. The constructor does all the connecting and records success in
 * ready_; send, has_spoken and status look at that flag first and report failure or no status when
 * there is no usable session. Reply bytes are consumed by status(), while has_spoken() only peeks.
 */
#include "raw_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace service_testing {

RawConnection::RawConnection(const wendrake::service::Endpoint &endpoint, SSL_CTX *tls,
                             std::chrono::milliseconds timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // 3500 ms becomes 3 s and 500,000 µs, the two fields of timeval.
    const timeval limit{static_cast<time_t>(timeout.count() / 1000),
                        static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    inet_pton(AF_INET, endpoint.host.c_str(), &address.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        return;
    }
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
    // Without this the chain would be verified, but not that the certificate names this address.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), endpoint.host.c_str());
    ready_ = SSL_connect(ssl_) == 1;
}

RawConnection::~RawConnection() {
    if (ssl_) {
        SSL_free(ssl_);
    }
    ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
    return ready_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
}

bool RawConnection::has_spoken() {
    pollfd poll_fd{fd_, POLLIN, 0};
    if (!ready_ || (SSL_pending(ssl_) == 0 && ::poll(&poll_fd, 1, 0) <= 0)) {
        return false;
    }
    // The readable bytes may be just a session ticket, after which a blocking peek would wait for
    // more.
    const int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    char byte;
    const int got = SSL_peek(ssl_, &byte, 1);
    const bool spoken = got > 0 || SSL_get_error(ssl_, got) != SSL_ERROR_WANT_READ;
    ::fcntl(fd_, F_SETFL, flags);
    return spoken;
}

std::optional<int> RawConnection::status() {
    // Byte by byte, so that what follows the reply's header stays for the next call.
    std::string reply;
    char byte;
    while (ready_ && reply.find("\r\n\r\n") == std::string::npos && reply.size() < (64 << 10) &&
           SSL_read(ssl_, &byte, 1) == 1) {
        reply += byte;
    }
    // "HTTP/1.1 " takes 9 characters and the code 3, hence at least 12.
    if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) {
        return std::nullopt;
    }
    return std::stoi(reply.substr(9, 3));
}

TlsContext client_tls(const std::string &ca) {
    TlsContext tls(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_load_verify_locations(tls.get(), ca.c_str(), nullptr);
    SSL_CTX_set_verify(tls.get(), SSL_VERIFY_PEER, nullptr);
    return tls;
}

}  // namespace service_testing
