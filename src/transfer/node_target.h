#pragma once

#include <string>

namespace transfer {

// Where the parts go and with what token.
struct NodeTarget {
    std::string node;  // as the account's node list gives it
    std::string host;  // as it stands in an address
    std::string port;
    std::string bearer;  // "Authorization: Bearer " and the token
    std::string ca_bundle;
    std::string account;  // the account service and the mail address, for the journal
};

}  // namespace transfer
