/*
 * Assembles the service: the constructor checks the configuration and prepares accounts, TLS files
 * and one store per node, and `start` puts an HTTP server with their routers in front. The routers
 * refer to members of this object, so the server has to go before them. `stop` brings the object
 * back to its state before `start`, and it can be started again on the same stores.
 */
#include "service/storage_service.h"

#include <stdexcept>

#include "service/accounts/login_gate.h"
#include "service/base/addresses.h"
#include "service/base/private_files.h"
#include "service/http/http_limits.h"
#include "service/http/http_server.h"
#include "service/routing.h"

namespace wendrake::service {
namespace {

// Each endpoint brings its own leading space, so two give " a:443 b:443" and none gives an empty
// text.
std::string endpoints_text(const std::vector<Endpoint> &endpoints) {
    std::string text;
    for (const auto &endpoint : endpoints) {
        text += " " + endpoint.host + ":" + std::to_string(endpoint.port);
    }
    return text;
}

// A part with its multipart framing; PUT /raw/ keeps nothing, so its body may have any size (the
// benchmark sends a whole file there), hashed as it passes.
HttpServer::BodyLimit node_body_limit(std::uint64_t max_part_bytes) {
    return [max_part_bytes](std::string_view target) -> std::optional<std::uint64_t> {
        if (target.substr(0, 5) == "/raw/") {
            return std::nullopt;
        }
        // The framing is added so that a part of exactly max_part_bytes still fits in its request
        // body. The store gets the bare max_part_bytes as its own limit.
        return max_part_bytes + http_limits::multipart_framing_bytes;
    };
}

}  // namespace

// The token callback reads `accounts_` when it is called, not here, where the pointer is still
// null; nothing may ask the registry for a generation before the body has created the accounts.
StorageService::StorageService(ServiceConfig config, LogSink log)
    : config_(std::move(config)),
      log_(std::move(log)),
      // A token ends with the password its login matched, even when another process changed it.
      tokens_([this](const std::string &account) { return accounts_->generation(account); }) {
    if (config_.node_count < 1 || config_.node_count > max_node_count) {
        throw std::invalid_argument("the node count must be from 1 to " +
                                    std::to_string(max_node_count));
    }
    // True when just one of the two is given. The TLS choice below relies on this when it
    // dereferences the key after testing only the certificate.
    if (config_.certificate.has_value() != config_.private_key.has_value()) {
        throw std::invalid_argument("a certificate needs its private key, and the other way round");
    }
    // Made absolute once, so the paths derived from it don't depend on a later change of the
    // working directory.
    config_.data_dir = std::filesystem::absolute(config_.data_dir);
    ensure_private_dir(config_.data_dir);
    login_gate_ = std::make_unique<LoginGate>();
    accounts_ = std::make_unique<AccountStore>(accounts_file(config_.data_dir), log_);
    tls_ = config_.certificate
               ? TlsFiles{*config_.certificate, *config_.private_key, std::nullopt}
               : ensure_tls_files(config_.data_dir / "tls", config_.node_count, log_);
    ensure_private_dir(config_.data_dir / "nodes");
    for (unsigned i = 1; i <= config_.node_count; ++i) {
        // Node i lives in folder nodes/i and at stores_[i - 1]. StoreLimits is filled by position,
        // so the order of its fields matters here; quota_bytes is not passed and keeps its default
        // of 64 GiB.
        stores_.push_back(std::make_unique<NodeStore>(
            config_.data_dir / "nodes" / std::to_string(i), config_.discard_bodies,
            StoreLimits{config_.max_part_bytes, config_.upload_expiry_seconds,
                        config_.max_open_uploads},
            log_));
    }
}

StorageService::~StorageService() {
    stop();
}

void StorageService::start() {
    // A running server is stopped first, which also lets go of its ports before they are opened
    // again.
    stop();
    // Held in a local until everything has succeeded: if a later listen throws, its destructor
    // closes the listeners opened so far and the members stay empty.
    auto server = std::make_unique<HttpServer>(tls_.certificate, tls_.private_key, log_);
    const std::uint16_t account_port = server->listen(
        account_host, config_.account_port, "account",
        [](std::string_view) { return http_limits::max_login_body_bytes; },
        account_router(*accounts_, tokens_, *login_gate_, config_.node_count, log_));
    std::vector<Endpoint> nodes;
    for (unsigned i = 1; i <= config_.node_count; ++i) {
        // The returned port is the one published, because a configured port of 0 says nothing
        // about which port was picked.
        const std::uint16_t port = server->listen(
            node_host(i), config_.node_port, "node" + std::to_string(i),
            node_body_limit(config_.max_part_bytes), node_router(*stores_[i - 1], tokens_, log_));
        nodes.push_back({node_host(i), port});
    }
    server->start();
    server_ = std::move(server);
    account_ = Endpoint{account_host, account_port};
    nodes_ = std::move(nodes);
}

void StorageService::stop() {
    // The server goes first, while the stores, accounts and tokens its handlers use still exist.
    server_.reset();
    account_.reset();
    nodes_.clear();
}

Endpoint StorageService::account_endpoint() const {
    // Throws std::bad_optional_access unless the service is started, and so does `ready_line`,
    // which calls this first.
    return account_.value();
}

std::vector<Endpoint> StorageService::node_endpoints() const {
    return nodes_;
}

std::string StorageService::ready_line() const {
    const Endpoint account = account_endpoint();
    return "ready: account https://" + account.host + ":" + std::to_string(account.port) +
           " nodes" + endpoints_text(node_endpoints());
}

}  // namespace wendrake::service
