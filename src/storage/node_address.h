#pragma once

#include <optional>
#include <string>
#include <string_view>

// The addresses of the exchanges with a storage node. The node address comes from the account's
// node list, that is from a peer: it goes into an address unchanged when it is a host, and is
// refused when it would change the request's target or its peer. The file name and every query
// value are percent-encoded.
namespace node_address {

// How `node` stands in an address: a registered name (letters, digits, "-", "_", ".", a
// trailing dot, letters beyond ASCII, which libcurl converts to their ASCII form) or an IPv4
// address unchanged; an IPv6 literal in brackets, whether or not it came in them. The empty
// text stays empty: no node is selected, and the address then names no host. Nothing for a
// node that holds "/", "?", "#", "@", ":" outside an IPv6 literal, "[", "]" or "\" (each would
// make a port, a user, a path, a query or a fragment of the rest), white space or a control
// character.
std::optional<std::string> url_host(std::string_view node);

// Whether `text` holds a byte below blank or DEL, which would break a diagnostic line apart.
bool has_control_character(std::string_view text);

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
