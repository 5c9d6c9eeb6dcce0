/*
 * Joins strings into the HTTPS addresses of the node exchanges. Host and port go in exactly as
 * given, so a node name has to pass url_host first; its result is what the builders can take as
 * host. File names, content types and upload ids are percent-encoded here, so callers pass them
 * raw. The three upload addresses share upload_base and differ only in the query they append.
 */
#include "storage/node_address.h"

#include <arpa/inet.h>

#include <algorithm>

#include "net/encoding.h"

namespace node_address {
namespace {

// Bytes that end a URL's host or start another part of it, and white space, which no host holds.
bool ends_the_host(char c) {
    // Tabs and line breaks are left to has_control_character, which url_host calls alongside this.
    return std::string_view("/?#@:[]\\ ").find(c) != std::string_view::npos;
}

bool is_ipv6_literal(std::string_view text) {
    const std::string copy(text);  // inet_pton wants a terminated text
    in6_addr address{};
    // inet_pton stops at the first NUL, so without the search "::1" followed by NUL and more text
    // would pass as an address.
    return copy.find('\0') == std::string::npos && inet_pton(AF_INET6, copy.c_str(), &address) == 1;
}

std::string upload_base(std::string_view host, std::string_view port, std::string_view file_name) {
    std::string url = "https://";
    url += host;
    url += ':';
    url += port;
    url += "/mp/";
    url += percent_encode(file_name);
    return url;
}

}  // namespace

bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as below
        // 0x20.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

std::optional<std::string> url_host(std::string_view node) {
    if (node.size() > 2 && node.front() == '[' && node.back() == ']' &&
        is_ipv6_literal(node.substr(1, node.size() - 2))) {
        return std::string(node);
    }
    // Has to come before the check for ":", which would refuse every bare literal: "::1" becomes
    // "[::1]", keeping its colons apart from the port's.
    if (is_ipv6_literal(node)) {
        return "[" + std::string(node) + "]";
    }
    if (has_control_character(node) || std::any_of(node.begin(), node.end(), ends_the_host)) {
        return std::nullopt;
    }
    return std::string(node);
}

std::string listing_url(std::string_view host, std::string_view port) {
    std::string url = "https://";
    url += host;
    // Compared as text; upload_base, by contrast, names even 443.
    if (port != "443") {
        url += ':';
        url += port;
    }
    url += "/nixls";
    return url;
}

std::string create_url(std::string_view host, std::string_view port, std::string_view file_name,
                       std::string_view content_type) {
    return upload_base(host, port, file_name) + "?file=" + percent_encode(file_name) +
           "&content_type=" + percent_encode(content_type) + "&upload_id";
}

std::string part_url(std::string_view host, std::string_view port, std::string_view file_name,
                     std::string_view upload_id, long long part_number) {
    return upload_base(host, port, file_name) + "?upload_id=" + percent_encode(upload_id) +
           "&part_number=" + std::to_string(part_number);
}

std::string completion_url(std::string_view host, std::string_view port, std::string_view file_name,
                           std::string_view content_type, std::string_view upload_id) {
    return upload_base(host, port, file_name) + "?file=" + percent_encode(file_name) +
           "&content_type=" + percent_encode(content_type) +
           "&upload_id=" + percent_encode(upload_id);
}

}  // namespace node_address
