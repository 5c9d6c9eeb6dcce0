#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace testing_support {

// Where a TlsPeer listens to stand in for the server of an "https://host[:port]" address.
struct Endpoint {
    std::string host;
    std::uint16_t port = 443;
};

// The host and port of an https address, as a TlsPeer takes them: a bracketed IPv6 literal
// without its brackets, and "localhost" as 127.0.0.1, since a peer listens on one numeric
// address (the client tries the other loopback address of the name first and falls back).
inline Endpoint endpoint_of(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.substr(0, scheme.size()) != scheme) {
        throw std::invalid_argument("not an https address: " + std::string(url));
    }
    std::string_view authority = url.substr(scheme.size());
    authority = authority.substr(0, authority.find_first_of("/?#"));
    Endpoint endpoint;
    std::size_t host_end = authority.rfind(':');
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        endpoint.host = std::string(authority.substr(1, close - 1));
        host_end = close + 1 < authority.size() ? close + 1 : std::string_view::npos;
    } else {
        endpoint.host = std::string(authority.substr(0, host_end));
    }
    if (host_end != std::string_view::npos) {
        endpoint.port =
            static_cast<std::uint16_t>(std::stoi(std::string(authority.substr(host_end + 1))));
    }
    if (endpoint.host == "localhost") {
        endpoint.host = "127.0.0.1";
    }
    return endpoint;
}

}  // namespace testing_support
