#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/base/log_sink.h"
#include "service/http/exchange.h"

namespace wendrake::service {

// HTTPS listeners that serve requests on a few threads with asynchronous I/O: a connection that
// is slow or idle holds no thread, and the bounds of http_limits.h hold for each one. Calls
// that may block run on a separate pool.
class HttpServer {
  public:
    // The largest body a request for `target` may have; none: any size, passed through in
    // pieces all the same.
    using BodyLimit = std::function<std::optional<std::uint64_t>(std::string_view target)>;

    // Throws when the certificate or its key cannot be used.
    HttpServer(const std::filesystem::path &certificate, const std::filesystem::path &private_key,
               LogSink log);
    ~HttpServer();  // NOLINT(bugprone-exception-escape): see the definition
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Listens on `host`:`port` (0: a free port) and returns the port. Requests go to `router`,
    // with bodies up to `body_limit`; log lines start with `label`. Throws when the address
    // cannot be used.
    std::uint16_t listen(const std::string &host, std::uint16_t port, const std::string &label,
                         BodyLimit body_limit, Router router);

    // Starts serving every listener.
    void start();
    // Stops taking connections, lets requests in progress finish (for a while) and returns once
    // every connection is closed.
    void stop();

    // The listeners, connections and threads, known only where they are served.
    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace wendrake::service
