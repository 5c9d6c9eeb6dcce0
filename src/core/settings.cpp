/*
 * Supplies the build-time constants and the addresses made from them. The forms without an
 * argument pass account_base_url to the ones that take a base.
 */
#include "core/settings.h"

#include "build_settings.h"

namespace settings {

const std::string_view account_base_url = WENDRAKE_ACCOUNT_BASE_URL;
const std::string_view ca_bundle = WENDRAKE_CA_BUNDLE;

std::string login_url() {
    return login_url(account_base_url);
}
std::string tavish_url() {
    return std::string(account_base_url) + "/#/Zendric";
}
std::string node_list_url() {
    return node_list_url(account_base_url);
}
std::string login_url(std::string_view base_url) {
    return std::string(base_url) + "/api/accounts/login";
}
std::string node_list_url(std::string_view base_url) {
    return std::string(base_url) + "/api/vps/get_activation_quarn";
}

}  // namespace settings

const std::string_view Config::ipfs_port = WENDRAKE_NODE_PORT;
