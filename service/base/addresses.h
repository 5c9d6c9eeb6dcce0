#pragma once

#include <string>

namespace wendrake::service {

// Every listener is on a loopback address: the account service on 127.0.0.1 and storage node
// i (from 1) on 127.0.0.(i+1), which is the address the node list hands to clients.
inline const std::string account_host = "127.0.0.1";

inline std::string node_host(unsigned index) {
    return "127.0.0." + std::to_string(index + 1);
}

// Node addresses stay inside 127.0.0.0/24 and below its broadcast address.
constexpr unsigned max_node_count = 253;

}  // namespace wendrake::service
