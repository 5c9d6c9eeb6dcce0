#include "storage/node_client.h"

#include <exception>

#include "core/client_state.h"
#include "core/diag.h"
#include "core/settings.h"
#include "storage/node_address.h"
#include "storage/node_replies.h"
#include "storage/staging.h"

// Every exchange that cannot be made fails before sending with a "request exception:" line:
//  - a node address that is not a plain host gives no address at all, so no address line either;
//  - an empty node address (no node selected) gives an address without a host, which is written
//    like any other address line and then refused, since it names no node to send to;
//  - an upload id that is not a JSON text cannot be written into a part or completion address.
// Only failures of the exchange itself are read by the reply tables in node_replies.h.

namespace {

// One handle for every exchange with a node: consecutive exchanges with the same node then reuse
// its connection, and a many-part upload pays for one TLS handshake, not one per part.
net::Transport &node_transport() {
    static net::Transport transport{std::string(settings::ca_bundle)};
    return transport;
}

// libcurl gives a raw POST a form Content-Type unless it is told to send none.
constexpr const char *kNoContentType = "Content-Type:";

// The selected node as it stands in an address, or nothing after a "request exception:" line.
std::optional<std::string> node_host() {
    std::optional<std::string> host = node_address::url_host(client_state().gl_ipfs_url);
    if (!host) {
        diag::request_exception("the node address is not a plain host name or IP address");
    }
    return host;
}

// The upload id as it goes into an address, or nothing after a "request exception:" line.
const std::string *upload_id_text(const UploadId &upload_id) {
    if (!upload_id.is_string()) {
        diag::request_exception("the upload id is not a JSON text");
        return nullptr;
    }
    return &upload_id.get_ref<const std::string &>();
}

// After the address line: an address without a host is not sent anywhere.
bool refuse_without_node(const std::string &host) {
    if (host.empty()) {
        diag::request_exception("no node selected");
        return true;
    }
    return false;
}

std::string base_name(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<std::vector<std::string>> list_node_files() {
    try {
        const std::optional<std::string> host = node_host();
        if (!host) {
            return std::nullopt;
        }
        net::Request request;
        request.method = net::Method::Get;
        request.url = node_address::listing_url(*host, Config::ipfs_port);
        diag::line(request.url);
        if (refuse_without_node(*host)) {
            return std::nullopt;
        }
        request.headers = {bearer_header()};
        return decide_listing(node_transport().perform(request));
    } catch (const std::exception &error) {
        diag::request_exception(error.what());
        return std::nullopt;
    }
}

std::optional<UploadId> create_upload(const std::string &file_name, const std::string &content_type,
                                      const net::TimeLimit &limit) {
    try {
        const std::optional<std::string> host = node_host();
        if (!host) {
            return std::nullopt;
        }
        net::Request request;
        request.method = net::Method::Post;
        request.url = node_address::create_url(*host, Config::ipfs_port, file_name, content_type);
        diag::line(request.url);
        if (refuse_without_node(*host)) {
            return std::nullopt;
        }
        request.headers = {bearer_header(), kNoContentType};
        request.body = std::string_view("", 0);  // Content-Length: 0
        request.limit = limit;
        return decide_create(node_transport().perform(request));
    } catch (const std::exception &error) {
        diag::request_exception(error.what());
        return std::nullopt;
    }
}

std::optional<Json> put_part(const std::string &file_name, const UploadId &upload_id,
                             long long part_number, const std::string &staging_path,
                             const net::TimeLimit &limit) {
    std::string body;
    return put_part(file_name, upload_id, part_number, staging_path, body, limit);
}

std::optional<Json> put_part(const std::string &file_name, const UploadId &upload_id,
                             long long part_number, const std::string &staging_path,
                             std::string &body, const net::TimeLimit &limit) {
    try {
        const std::optional<std::string> host = node_host();
        if (!host) {
            return std::nullopt;
        }
        const std::string *id = upload_id_text(upload_id);
        if (id == nullptr) {
            return std::nullopt;
        }
        net::Request request;
        request.method = net::Method::Put;
        request.url = node_address::part_url(*host, Config::ipfs_port, file_name, *id, part_number);
        diag::line(request.url);
        if (refuse_without_node(*host)) {
            return std::nullopt;
        }
        std::string error;
        if (!staging::read_file(staging_path, body, error)) {
            diag::request_exception(error);
            return std::nullopt;
        }
        request.headers = {bearer_header()};
        request.form_file =
            net::FormFilePart{base_name(staging_path), "application/octet-stream", body};
        request.limit = limit;
        return decide_part(node_transport().perform(request));
    } catch (const std::exception &error) {
        diag::request_exception(error.what());
        return std::nullopt;
    }
}

bool finish_mp(const std::string &file_name, const std::string &content_type,
               const UploadId &upload_id, const std::vector<PartRecord> &parts) {
    try {
        const std::string body = to_ascii_json(completion_document(parts));
        diag::line(body);
        const std::optional<std::string> host = node_host();
        if (!host) {
            return false;
        }
        const std::string *id = upload_id_text(upload_id);
        if (id == nullptr || refuse_without_node(*host)) {
            return false;
        }
        net::Request request;
        request.method = net::Method::Post;
        request.url =
            node_address::completion_url(*host, Config::ipfs_port, file_name, content_type, *id);
        request.headers = {bearer_header(), kNoContentType};
        request.body = body;
        return decide_completion(node_transport().perform(request));
    } catch (const std::exception &error) {
        diag::request_exception(error.what());
        return false;
    }
}
