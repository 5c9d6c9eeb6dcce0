#include "storage/node_address.h"

#include <arpa/inet.h>

#include "net/encoding.h"

namespace node_address {
namespace {

bool is_label_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Labels of letters, digits and hyphens with single dots between them. A dotted IPv4 address
// has this form too.
bool is_dns_name(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    std::size_t label_length = 0;
    for (const char c : text) {
        if (c == '.') {
            if (label_length == 0) {
                return false;
            }
            label_length = 0;
        } else if (is_label_character(c)) {
            ++label_length;
        } else {
            return false;
        }
    }
    return label_length > 0;
}

bool is_ipv6_literal(std::string_view text) {
    const std::string copy(text);  // inet_pton wants a terminated text
    in6_addr address{};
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

std::optional<std::string> url_host(std::string_view node) {
    if (node.empty() || is_dns_name(node)) {
        return std::string(node);
    }
    if (is_ipv6_literal(node)) {
        return "[" + std::string(node) + "]";
    }
    return std::nullopt;
}

std::string listing_url(std::string_view host, std::string_view port) {
    std::string url = "https://";
    url += host;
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
