#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/accounts/accounts.h"
#include "service/accounts/tokens.h"
#include "service/base/log_sink.h"
#include "service/nodes/node_store.h"
#include "service/tls_material.h"

namespace wendrake::service {

class HttpServer;
class LoginGate;

struct ServiceConfig {
    std::filesystem::path data_dir;
    std::uint16_t account_port = 8443;  // 0 picks a free port
    std::uint16_t node_port = 443;      // 0 picks a free port for each node
    unsigned node_count = 2;
    bool discard_bodies = false;
    std::uint64_t max_part_bytes = 64u << 20;
    std::int64_t upload_expiry_seconds =
        std::int64_t{24} * 3600;      // an open upload idle this long is dropped
    unsigned max_open_uploads = 100;  // per account and node
    // Both or neither; without them the service makes and keeps its own in the data folder.
    std::optional<std::filesystem::path> certificate;
    std::optional<std::filesystem::path> private_key;
};

struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
};

// The account service and the storage nodes over HTTPS on loopback addresses, all sharing one
// server certificate, one set of accounts and one set of tokens.
class StorageService {
  public:
    // Prepares the data folder, the accounts, the TLS files and each node's store; nothing
    // listens yet. Throws when the configuration or the data folder is unusable.
    StorageService(ServiceConfig config, LogSink log);
    ~StorageService();
    StorageService(const StorageService &) = delete;
    StorageService &operator=(const StorageService &) = delete;

    AccountStore &accounts() { return *accounts_; }
    const TlsFiles &tls_files() const { return tls_; }
    NodeStore &node(unsigned index) { return *stores_.at(index - 1); }

    // Opens every listener and returns once all of them take connections. Throws when one
    // cannot be opened, with the ones opened before it stopped again.
    void start();
    // Stops the listeners, letting requests in progress finish.
    void stop();

    Endpoint account_endpoint() const;
    std::vector<Endpoint> node_endpoints() const;

    // "ready: account https://HOST:PORT nodes HOST:PORT ...".
    std::string ready_line() const;

  private:
    ServiceConfig config_;
    LogSink log_;
    std::unique_ptr<AccountStore> accounts_;
    TlsFiles tls_;
    std::vector<std::unique_ptr<NodeStore>> stores_;
    TokenRegistry tokens_;
    std::unique_ptr<LoginGate> login_gate_;
    std::unique_ptr<HttpServer> server_;  // while started
    std::optional<Endpoint> account_;
    std::vector<Endpoint> nodes_;
};

}  // namespace wendrake::service
