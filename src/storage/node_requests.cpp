/*
 * Builds the requests for the four kinds of exchange with a storage node and sends none of them.
 * Each public function gets its address from node_address, passes it with the token header to one
 * shared helper, and then sets only what differs: further headers, a body or form part, a time
 * limit, how much of the reply to read. No state is kept between calls.
 */
#include "storage/node_requests.h"

#include <utility>

#include "storage/chunk_plan.h"
#include "storage/node_address.h"

namespace node_requests {
namespace {

// libcurl gives a raw POST a form Content-Type unless it is told to send none.
constexpr const char *kNoContentType = "Content-Type:";

// Assigns the header list as a whole, with `bearer` as its single entry, so a caller must append
// its own headers afterwards.
net::Request request(net::Method method, std::string url, std::string bearer) {
    net::Request request;
    request.method = method;
    request.url = std::move(url);
    request.headers = {std::move(bearer)};
    return request;
}

}  // namespace

net::Request listing(std::string_view host, std::string_view port, std::string bearer) {
    net::Request listing =
        request(net::Method::Get, node_address::listing_url(host, port), std::move(bearer));
    listing.max_body = net::kListReplyLimit;
    return listing;
}

net::Request create(std::string_view host, std::string_view port, std::string bearer,
                    std::string_view file_name, std::string_view content_type,
                    const net::TimeLimit &limit) {
    net::Request create =
        request(net::Method::Post, node_address::create_url(host, port, file_name, content_type),
                std::move(bearer));
    create.headers.emplace_back(kNoContentType);
    // The view points at a string literal, which lives as long as the program, so this body puts
    // no lifetime duty on the caller.
    create.body = std::string_view("");  // Content-Length: 0
    create.limit = limit;
    return create;
}

net::Request part(std::string_view host, std::string_view port, std::string bearer,
                  std::string_view file_name, std::string_view upload_id, long long part_number,
                  const net::TimeLimit &limit) {
    // Unlike the two POSTs, this request does not suppress Content-Type: a multipart form needs
    // that header to tell the receiver its boundary.
    net::Request part = request(
        net::Method::Put, node_address::part_url(host, port, file_name, upload_id, part_number),
        std::move(bearer));
    // Named from the node's file name, not from the staging path, whose bytes follow the file
    // system's encoding.
    part.form_file = net::FormFilePart{
        chunk_plan::staging_name(part_number, file_name), "application/octet-stream", {}};
    part.limit = limit;
    return part;
}

net::Request completion(std::string_view host, std::string_view port, std::string bearer,
                        std::string_view file_name, std::string_view content_type,
                        std::string_view upload_id, std::string_view body) {
    // Takes no time limit, so like the listing it keeps the one a new net::Request starts with.
    net::Request completion =
        request(net::Method::Post,
                node_address::completion_url(host, port, file_name, content_type, upload_id),
                std::move(bearer));
    completion.headers.emplace_back(kNoContentType);
    completion.body = body;
    completion.read_body = false;
    return completion;
}

}  // namespace node_requests
