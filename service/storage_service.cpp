#include "service/storage_service.h"

#include <httplib.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "service/addresses.h"
#include "service/md5.h"
#include "service/private_files.h"
#include "service/request_error.h"
#include "service/text.h"

namespace wendrake::service {

struct StorageService::Listener {
    std::string host;
    std::uint16_t port = 0;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
};

namespace {

using httplib::Request;
using httplib::Response;

constexpr std::size_t max_login_body_bytes = 64 << 10;
constexpr std::size_t max_completion_body_bytes = 2 << 20;
// Room for the multipart boundary lines and part headers around a part of the largest size.
constexpr std::uint64_t multipart_framing_bytes = 1 << 20;
// As many as an upload of the largest part number needs, with its create and completion.
constexpr std::size_t max_requests_per_connection = 10002;

void reply_json(Response &response, int status, const nlohmann::json &body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

void reply_error(Response &response, int status, const std::string &reason) {
    if (status == 401) {
        response.set_header("WWW-Authenticate", "Bearer");
    }
    reply_json(response, status, {{"error", reason}});
}

// Runs `handle`, turning a refusal into its status and anything else into 500 and a log line.
template <typename Handle>
void respond(Response &response, const LogSink &log, Handle handle) {
    try {
        handle();
    } catch (const RequestError &refusal) {
        reply_error(response, refusal.status(), refusal.what());
    } catch (const std::exception &failure) {
        log(std::string("error: ") + failure.what());
        reply_error(response, 500, "internal error");
    }
}

// The account that the request's bearer token names.
std::string require_token(const TokenRegistry &tokens, const Request &request) {
    const auto account = request.get_header_value_count("Authorization") == 1
                             ? tokens.account_of(request.get_header_value("Authorization"))
                             : std::nullopt;
    if (!account) {
        throw RequestError(401, "a valid bearer token is required");
    }
    return *account;
}

// The one value of query parameter `name`; a missing or repeated parameter is refused.
std::string single_param(const Request &request, const std::string &name) {
    if (request.get_param_value_count(name) != 1) {
        throw RequestError(400, "the query needs exactly one " + name);
    }
    return request.get_param_value(name);
}

unsigned part_number(const std::string &text) {
    const bool decimal = !text.empty() && text.size() <= 5 && text[0] != '0' &&
                         text.find_first_not_of("0123456789") == std::string::npos;
    const unsigned long number = decimal ? std::stoul(text) : 0;
    if (number < 1 || number > NodeStore::max_part_number) {
        throw RequestError(400, "part_number must be a decimal from 1 to " +
                                    std::to_string(NodeStore::max_part_number));
    }
    return static_cast<unsigned>(number);
}

std::vector<PartRef> parse_completion(const std::string &text) {
    const auto refuse = [] {
        return RequestError(400,
                            "the completion body must be {\"parts\": [{\"part_number\": "
                            "N, \"etag\": \"...\"}, ...]}");
    };
    const auto body = nlohmann::json::parse(text, nullptr, false);
    if (!body.is_object() || !body.contains("parts") || !body["parts"].is_array()) {
        throw refuse();
    }
    std::vector<PartRef> parts;
    for (const auto &entry : body["parts"]) {
        if (!entry.is_object() || !entry.contains("part_number") ||
            !entry["part_number"].is_number_unsigned() || !entry.contains("etag") ||
            !entry["etag"].is_string()) {
            throw refuse();
        }
        const auto number = entry["part_number"].get<std::uint64_t>();
        if (number < 1 || number > NodeStore::max_part_number) {
            throw refuse();
        }
        parts.push_back({static_cast<unsigned>(number), entry["etag"].get<std::string>()});
    }
    return parts;
}

// The body of a request whose handler reads it itself. A refused request's body is still read
// and dropped, so that the connection stays in step for the client's next request; when a read
// breaks off halfway, the reply asks the client to close the connection instead.
class RequestBody {
  public:
    RequestBody(const Request &request, Response &response, const httplib::ContentReader &reader)
        : request_(request), response_(response), reader_(reader) {}

    // A body that is not multipart, handed over as it arrives.
    void stream(const std::function<void(const char *, std::size_t)> &take) {
        if (request_.is_multipart_form_data()) {
            throw RequestError(415, "a multipart body is not taken here");
        }
        consumed_ = true;
        check_read(reader_([&take](const char *data, std::size_t size) {
            take(data, size);
            return true;
        }));
    }

    // A body that is not multipart, whole; longer than `limit` bytes is refused.
    std::string text(std::size_t limit) {
        std::string text;
        bool too_long = false;
        stream([&](const char *data, std::size_t size) {
            too_long = too_long || text.size() + size > limit;
            if (!too_long) {
                text.append(data, size);
            }
        });
        if (too_long) {
            throw RequestError(413, "the body is too long");
        }
        return text;
    }

    // The content of the one part of a multipart/form-data body, handed over as it arrives.
    void single_part(const std::function<void(const char *, std::size_t)> &take) {
        if (!request_.is_multipart_form_data()) {
            throw RequestError(400, "a part travels as multipart/form-data");
        }
        consumed_ = true;
        unsigned parts = 0;
        check_read(reader_(
            [&parts](const httplib::MultipartFormData &) {
                ++parts;
                return true;
            },
            [&](const char *data, std::size_t size) {
                if (parts == 1) {
                    take(data, size);
                }
                return true;
            }));
        if (parts != 1) {
            throw RequestError(400, "the body must hold exactly one part");
        }
    }

    void drain() {
        if (consumed_) {
            return;
        }
        consumed_ = true;
        const auto ignore = [](const char *, std::size_t) { return true; };
        const bool read =
            request_.is_multipart_form_data()
                ? reader_([](const httplib::MultipartFormData &) { return true; }, ignore)
                : reader_(ignore);
        out_of_step_ = out_of_step_ || !read;
    }

    bool out_of_step() const { return out_of_step_; }

  private:
    void check_read(bool read) {
        if (!read) {
            out_of_step_ = true;
            // The library has set 413 when the declared length was over the limit.
            throw response_.status == 413 ? RequestError(413, "the body is too long")
                                          : RequestError(400, "the body is malformed");
        }
    }

    const Request &request_;
    Response &response_;
    const httplib::ContentReader &reader_;
    bool consumed_ = false;
    bool out_of_step_ = false;
};

using BodyHandler =
    std::function<void(const std::string &account, const Request &, Response &, RequestBody &)>;
using PlainHandler = std::function<void(const Request &, Response &)>;

// A node request: bearer token first, then `handle`, with the body drained on refusal.
httplib::Server::HandlerWithContentReader node_request(const TokenRegistry &tokens,
                                                       const LogSink &log, BodyHandler handle) {
    return [&tokens, &log, handle = std::move(handle)](const Request &request, Response &response,
                                                       const httplib::ContentReader &reader) {
        RequestBody body(request, response, reader);
        respond(response, log,
                [&] { handle(require_token(tokens, request), request, response, body); });
        // The library sets a status of its own when the rest of a body cannot be read.
        const int status = response.status;
        body.drain();
        response.status = status;
        if (body.out_of_step()) {
            response.set_header("Connection", "close");
        }
    };
}

httplib::Server::Handler plain_request(const LogSink &log, PlainHandler handle) {
    return [&log, handle = std::move(handle)](const Request &request, Response &response) {
        respond(response, log, [&] { handle(request, response); });
    };
}

void log_requests(httplib::Server &server, const std::string &label, const LogSink &log) {
    server.set_logger([label, &log](const Request &request, const Response &response) {
        log(label + " " + printable(request.method, 16) + " " + printable(request.target) + " " +
            std::to_string(response.status));
    });
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// The one value of form field `name`; a missing or repeated field is refused.
const std::string &single_field(const Fields &fields, const std::string &name) {
    const std::string *value = nullptr;
    for (const auto &[key, text] : fields) {
        if (key == name && value) {
            throw RequestError(400, "the form repeats " + name);
        }
        value = key == name ? &text : value;
    }
    if (!value) {
        throw RequestError(400, "the form lacks " + name);
    }
    return *value;
}

void login(AccountStore &accounts, TokenRegistry &tokens, const Request &request,
           Response &response) {
    if (request.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) !=
        0) {
        throw RequestError(415, "the login is a form");
    }
    const auto fields = parse_form(request.body);
    if (!fields) {
        throw RequestError(400, "malformed form body");
    }
    const std::string &email = single_field(*fields, "email");
    const std::string &password = single_field(*fields, "password");
    if (!is_bcrypt_text(password)) {
        throw RequestError(400, "the password field must be a bcrypt text");
    }
    const LoginCheck check = accounts.login(email, password);
    if (check.kind == LoginCheck::Kind::throttled) {
        response.set_header("Retry-After", std::to_string(check.retry_after.count()));
        throw RequestError(429, "too many failed logins; try again later");
    }
    if (check.kind == LoginCheck::Kind::rejected) {
        reply_json(response, 200,
                   {{"result", false}, {"message", "wrong mail address or password"}});
        return;
    }
    reply_json(response, 200,
               {{"result", true}, {"data", {{"refresh_token", tokens.issue(email)}}}});
}

void list_nodes(unsigned node_count, Response &response) {
    nlohmann::json nodes = nlohmann::json::array();
    for (unsigned i = 1; i <= node_count; ++i) {
        nodes.push_back({{"dedicatedip", node_host(i)}});
    }
    reply_json(response, 200, {{"data", nodes}});
}

void list_keys(NodeStore &store, const std::string &account, Response &response) {
    nlohmann::json links = nlohmann::json::array();
    for (const auto &key : store.keys(account)) {
        links.push_back({{"key", key}});
    }
    reply_json(response, 200, {{"links", links}});
}

// POST /mp/<name>: opens an upload when `upload_id` has no value, completes it otherwise.
void open_or_complete(NodeStore &store, const std::string &account, const Request &request,
                      Response &response, RequestBody &body) {
    const std::string key = object_key_from_target(request.target, "/mp/");
    const std::string upload_id = single_param(request, "upload_id");
    single_param(request, "content_type");
    if (single_param(request, "file") != key) {
        throw RequestError(400, "the file parameter differs from the path");
    }
    const std::string text = body.text(max_completion_body_bytes);
    if (upload_id.empty()) {
        if (!text.empty()) {
            throw RequestError(400, "opening an upload takes an empty body");
        }
        reply_json(response, 200, {{"upload_id", store.create_upload(account, key)}});
        return;
    }
    store.complete(account, key, upload_id, parse_completion(text));
    reply_json(response, 200, {{"result", true}, {"key", key}});
}

// PUT /mp/<name>: one part, streamed into the store as it arrives.
void put_part(NodeStore &store, const std::string &account, const Request &request,
              Response &response, RequestBody &body) {
    const std::string key = object_key_from_target(request.target, "/mp/");
    const auto writer = store.begin_part(account, key, single_param(request, "upload_id"),
                                         part_number(single_param(request, "part_number")));
    body.single_part([&writer](const char *data, std::size_t size) { writer->write(data, size); });
    reply_json(response, 200, {{"etag", store.commit_part(*writer)}});
}

// PUT /raw/<name>: the body is hashed and dropped, a baseline for measuring transfers.
void put_raw(const std::string &, const Request &request, Response &response, RequestBody &body) {
    object_key_from_target(request.target, "/raw/");
    Md5 md5;
    body.stream([&md5](const char *data, std::size_t size) { md5.update(data, size); });
    reply_json(response, 200, {{"etag", md5.hex_digest()}});
}

void serve_account(httplib::Server &server, AccountStore &accounts, TokenRegistry &tokens,
                   unsigned node_count, const LogSink &log) {
    server.set_payload_max_length(max_login_body_bytes);
    server.Post(
        "/api/accounts/login",
        plain_request(log, [&accounts, &tokens](const Request &request, Response &response) {
            login(accounts, tokens, request, response);
        }));
    server.Get(
        "/api/vps/get_activation_quarn",
        plain_request(log, [&tokens, node_count](const Request &request, Response &response) {
            require_token(tokens, request);
            list_nodes(node_count, response);
        }));
}

void serve_node(httplib::Server &server, NodeStore &store, const TokenRegistry &tokens,
                std::uint64_t max_part_bytes, const LogSink &log) {
    server.set_payload_max_length(max_part_bytes + multipart_framing_bytes);
    server.Get("/nixls",
               plain_request(log, [&store, &tokens](const Request &request, Response &response) {
                   list_keys(store, require_token(tokens, request), response);
               }));
    // Names are matched loosely here and checked on the raw target, since the library matches
    // against a path it has already percent-decoded.
    server.Post(R"(/mp/[\s\S]*)",
                node_request(tokens, log,
                             [&store](const std::string &account, const Request &request,
                                      Response &response, RequestBody &body) {
                                 open_or_complete(store, account, request, response, body);
                             }));
    server.Put(R"(/mp/[\s\S]*)",
               node_request(tokens, log,
                            [&store](const std::string &account, const Request &request,
                                     Response &response, RequestBody &body) {
                                put_part(store, account, request, response, body);
                            }));
    server.Put(R"(/raw/[\s\S]*)", node_request(tokens, log, put_raw));

    // Whatever else is asked for does not exist, but only a token holder learns that.
    const auto unknown = [](const std::string &, const Request &, Response &, RequestBody &) {
        throw RequestError(404, "no such resource");
    };
    server.Get(R"([\s\S]*)", plain_request(log, [&tokens](const Request &request, Response &) {
                   require_token(tokens, request);
                   throw RequestError(404, "no such resource");
               }));
    server.Post(R"([\s\S]*)", node_request(tokens, log, unknown));
    server.Put(R"([\s\S]*)", node_request(tokens, log, unknown));
    server.Delete(R"([\s\S]*)", node_request(tokens, log, unknown));
}

// SO_REUSEADDR lets a restarted service bind while connections the previous run closed still
// linger on the port (TIME_WAIT). The library's default adds SO_REUSEPORT, which would let a second
// service bind the same address and take a share of the connections, so that a client's requests
// land on either one, each knowing only the tokens it issued.
void reuse_address_only(socket_t socket) {
    const int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Why a bind failed. errno still holds the bind's error: the library only closes the socket
// after it.
std::string bind_failure(int error) {
    switch (error) {
        case EADDRINUSE:
            return "address in use (is another instance running?)";
        case EACCES:
            return "permission denied (a port below 1024 needs the privilege)";
        default:
            return error != 0 ? std::strerror(error) : "the address cannot be used";
    }
}

std::string endpoints_text(const std::vector<Endpoint> &endpoints) {
    std::string text;
    for (const auto &endpoint : endpoints) {
        text += " " + endpoint.host + ":" + std::to_string(endpoint.port);
    }
    return text;
}

}  // namespace

StorageService::StorageService(ServiceConfig config, LogSink log)
    : config_(std::move(config)), log_(std::move(log)) {
    if (config_.node_count < 1 || config_.node_count > max_node_count) {
        throw std::invalid_argument("the node count must be from 1 to " +
                                    std::to_string(max_node_count));
    }
    if (config_.certificate.has_value() != config_.private_key.has_value()) {
        throw std::invalid_argument("a certificate needs its private key, and the other way round");
    }
    config_.data_dir = std::filesystem::absolute(config_.data_dir);
    ensure_private_dir(config_.data_dir);
    accounts_ = std::make_unique<AccountStore>(accounts_file(config_.data_dir), log_);
    tls_ = config_.certificate
               ? TlsFiles{*config_.certificate, *config_.private_key, std::nullopt}
               : ensure_tls_files(config_.data_dir / "tls", config_.node_count, log_);
    ensure_private_dir(config_.data_dir / "nodes");
    for (unsigned i = 1; i <= config_.node_count; ++i) {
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

void StorageService::open(std::vector<std::unique_ptr<Listener>> &group, const std::string &host,
                          const std::string &label, std::uint16_t port,
                          const std::function<void(httplib::Server &)> &serve) {
    auto server =
        std::make_unique<httplib::SSLServer>(tls_.certificate.c_str(), tls_.private_key.c_str());
    if (!server->is_valid()) {
        throw std::runtime_error("cannot use the certificate " + tls_.certificate.string() +
                                 " with the key " + tls_.private_key.string());
    }
    server->set_socket_options(reuse_address_only);
    // A reply must not wait for the client's delayed acknowledgement, and a many-part upload
    // keeps its one connection instead of a new handshake every few requests.
    server->set_tcp_nodelay(true);
    server->set_keep_alive_max_count(max_requests_per_connection);
    log_requests(*server, label, log_);
    serve(*server);
    errno = 0;
    const int bound =
        port == 0 ? server->bind_to_any_port(host) : (server->bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                                 bind_failure(errno));
    }
    auto &listener = *group.emplace_back(std::make_unique<Listener>());
    listener.host = host;
    listener.port = static_cast<std::uint16_t>(bound);
    listener.server = std::move(server);
    httplib::SSLServer *running = listener.server.get();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    listener.thread = std::thread([running, finished] {
        running->listen_after_bind();
        *finished = true;
    });
    while (!running->is_running() && !*finished) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void StorageService::start() {
    try {
        open(account_, account_host, "account", config_.account_port,
             [this](httplib::Server &server) {
                 serve_account(server, *accounts_, tokens_, config_.node_count, log_);
             });
        for (unsigned i = 1; i <= config_.node_count; ++i) {
            const auto serve = [this, i](httplib::Server &server) {
                serve_node(server, *stores_[i - 1], tokens_, config_.max_part_bytes, log_);
            };
            open(nodes_, node_host(i), "node" + std::to_string(i), config_.node_port, serve);
        }
    } catch (...) {
        stop();
        throw;
    }
}

void StorageService::stop() {
    for (auto *group : {&account_, &nodes_}) {
        for (auto &listener : *group) {
            listener->server->stop();
            listener->thread.join();
        }
        group->clear();
    }
}

Endpoint StorageService::account_endpoint() const {
    return {account_.at(0)->host, account_.at(0)->port};
}

std::vector<Endpoint> StorageService::node_endpoints() const {
    std::vector<Endpoint> endpoints;
    for (const auto &listener : nodes_) {
        endpoints.push_back({listener->host, listener->port});
    }
    return endpoints;
}

std::string StorageService::ready_line() const {
    const Endpoint account = account_endpoint();
    return "ready: account https://" + account.host + ":" + std::to_string(account.port) +
           " nodes" + endpoints_text(node_endpoints());
}

}  // namespace wendrake::service
