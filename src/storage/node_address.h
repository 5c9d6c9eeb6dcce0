#pragma once

#include <optional>
#include <string>
#include <string_view>

// The addresses of the exchanges with a storage node. The node address comes from the account's
// node list, that is from a peer, so it goes into an address only when it is a plain host; the
// file name and every query value are percent-encoded.
namespace node_address {

// How `node` stands in an address: a DNS name (labels of ASCII letters, digits and hyphens, with
// dots between) or an IPv4 address unchanged, an IPv6 literal in brackets. The empty text stays
// empty: no node is selected, and the address then names no host. Anything else gives nothing,
// so that a peer's value cannot add a port, a user, a path, a query or a fragment.
std::optional<std::string> url_host(std::string_view node);

// "https://" host "/nixls"; the port is named unless it is the HTTPS default "443".
std::string listing_url(std::string_view host, std::string_view port);

// "https://" host ":" port "/mp/" file "?file=" file "&content_type=" type "&upload_id"
std::string create_url(std::string_view host, std::string_view port, std::string_view file_name,
                       std::string_view content_type);

// "https://" host ":" port "/mp/" file "?upload_id=" id "&part_number=" n
std::string part_url(std::string_view host, std::string_view port, std::string_view file_name,
                     std::string_view upload_id, long long part_number);

// "https://" host ":" port "/mp/" file "?file=" file "&content_type=" type "&upload_id=" id
std::string completion_url(std::string_view host, std::string_view port, std::string_view file_name,
                           std::string_view content_type, std::string_view upload_id);

}  // namespace node_address
