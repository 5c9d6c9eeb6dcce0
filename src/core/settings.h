#pragma once

#include <string>
#include <string_view>

// Settings of the client: constants fixed when the program is built.
namespace settings {

// Scheme and host of the account service, without a trailing "/".
extern const std::string_view account_base_url;

// PEM file whose certificates are the only trust anchors; empty: the system's trust store.
extern const std::string_view ca_bundle;

std::string login_url();
std::string tavish_url();
std::string node_list_url();
// The same addresses on another account service, for a caller that is told its address.
std::string login_url(std::string_view base_url);
std::string node_list_url(std::string_view base_url);

}  // namespace settings

struct Config {
    // Port of the storage nodes' HTTPS service, as text.
    static const std::string_view ipfs_port;
};
