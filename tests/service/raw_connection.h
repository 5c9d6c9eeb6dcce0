#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/storage_service.h"

namespace service_testing {

// A client connection that sends whatever bytes it is given, as slowly as it likes; the TLS
// session verifies the service's certificate. Every wait is bounded by `timeout`.
class RawConnection {
  public:
    RawConnection(const wendrake::service::Endpoint &endpoint, SSL_CTX *tls,
                  std::chrono::milliseconds timeout);
    ~RawConnection();
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;

    // Whether the connection and its handshake succeeded.
    bool ready() const { return ready_; }

    // False once the service is gone.
    bool send(std::string_view bytes);

    // Whether the service has answered or closed, without waiting. Session tickets, which a
    // TLS 1.3 server sends on its own after the handshake, do not count.
    bool has_spoken();

    // The status of the next reply, from at most 64 KiB; none when the connection ends first.
    std::optional<int> status();

  private:
    int fd_ = -1;
    SSL *ssl_ = nullptr;
    bool ready_ = false;
};

using TlsContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// A TLS client context that trusts the authority in the file `ca` alone.
TlsContext client_tls(const std::string &ca);

}  // namespace service_testing
