#include "storage/node_client.h"

#include <exception>
#include <utility>

#include "core/client_state.h"
#include "core/diag.h"
#include "core/settings.h"
#include "storage/node_address.h"
#include "storage/node_replies.h"
#include "storage/node_requests.h"
#include "storage/staging.h"

// Every exchange that cannot be made fails before sending, after its address line, with a
// "request exception:" line (the listing writes nothing more: its caller reports the failure):
//  - a node address that would change the request's target or peer is refused; its address line
//    is written as formed, unless a control character in it would break the line apart;
//  - an empty node address (no node selected) gives an address without a host, which names no
//    node to send to;
//  - an upload id that is not a JSON text cannot be written into a part or completion address,
//    and fails before the address is formed.
// Only failures of the exchange itself are read by the reply tables in node_replies.h.

namespace {

// One handle for every exchange with a node: consecutive exchanges with the same node then reuse
// its connection, and a many-part upload pays for one TLS handshake, not one per part.
net::Transport &node_transport() {
    static net::Transport transport{std::string(settings::ca_bundle)};
    return transport;
}

// The upload id as it goes into an address, or nothing after a "request exception:" line.
const std::string *upload_id_text(const UploadId &upload_id) {
    if (!upload_id.is_string()) {
        diag::request_exception("the upload id is not a JSON text");
        return nullptr;
    }
    return &upload_id.get_ref<const std::string &>();
}

// How an exchange opens: the upload id its address carries (if any), whether it writes its
// address, and whether an address that is not sent is reported (the listing leaves that to its
// caller).
struct Opening {
    const UploadId *upload_id;
    bool address_line;
    bool report_refusal;
};

// The opening all four exchanges share: the upload id as text, the request built from the
// selected node's host and the bearer header, the address line, and the refusal of an address
// that names no host or a node that is not one. Nothing when the exchange is not to be sent.
template <typename Build>
std::optional<net::Request> open_exchange(const Opening &opening, Build build) {
    const std::string *id = nullptr;
    if (opening.upload_id != nullptr && (id = upload_id_text(*opening.upload_id)) == nullptr) {
        return std::nullopt;
    }
    const std::string &node = client_state().gl_ipfs_url;
    const std::optional<std::string> host = node_address::url_host(node);
    net::Request request = build(host.value_or(node), bearer_header(), id);
    if (opening.address_line && !node_address::has_control_character(request.url)) {
        diag::line(request.url);
    }
    const char *refusal = !host ? "the node address is not a plain host name or IP address"
                          : host->empty() ? "no node selected"
                                          : nullptr;
    if (refusal != nullptr) {
        if (opening.report_refusal) {
            diag::request_exception(refusal);
        }
        return std::nullopt;
    }
    return request;
}

}  // namespace

std::optional<TextList> list_node_files() {
    try {
        const std::optional<net::Request> request = open_exchange(
            {nullptr, true, false}, [](const std::string &host, std::string bearer, auto) {
                return node_requests::listing(host, Config::ipfs_port, std::move(bearer));
            });
        if (!request) {
            return std::nullopt;
        }
        return decide_listing(node_transport().perform(*request)).value;
    } catch (const std::exception &) {
        // Only the address line on failure: the caller reports it.
        return std::nullopt;
    }
}

std::optional<UploadId> create_upload(const std::string &file_name, const std::string &content_type,
                                      const net::TimeLimit &limit) {
    try {
        const std::optional<net::Request> request = open_exchange(
            {nullptr, true, true}, [&](const std::string &host, std::string bearer, auto) {
                return node_requests::create(host, Config::ipfs_port, std::move(bearer), file_name,
                                             content_type, limit);
            });
        if (!request) {
            return std::nullopt;
        }
        return decide_create(node_transport().perform(*request)).value;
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
                             std::string &body, const net::TimeLimit &limit,
                             std::function<void()> body_sent) {
    try {
        std::optional<net::Request> request =
            open_exchange({&upload_id, true, true},
                          [&](const std::string &host, std::string bearer, const std::string *id) {
                              return node_requests::part(host, Config::ipfs_port, std::move(bearer),
                                                         file_name, *id, part_number, limit);
                          });
        if (!request) {
            return std::nullopt;
        }
        std::string error;
        if (!staging::read_file(staging_path, body, error)) {
            diag::request_exception(error);
            return std::nullopt;
        }
        request->form_file->data = body;
        request->body_sent = std::move(body_sent);
        return decide_part(node_transport().perform(*request)).value;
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
        const std::optional<net::Request> request = open_exchange(
            {&upload_id, false, true},
            [&](const std::string &host, std::string bearer, const std::string *id) {
                return node_requests::completion(host, Config::ipfs_port, std::move(bearer),
                                                 file_name, content_type, *id, body);
            });
        if (!request) {
            return false;
        }
        return decide_completion(node_transport().perform(*request)).value;
    } catch (const std::exception &error) {
        diag::request_exception(error.what());
        return false;
    }
}
