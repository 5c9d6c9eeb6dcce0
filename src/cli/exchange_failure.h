#pragma once

#include <string>

#include "net/transport.h"

// How wendrake-cli tells why an exchange did not give what it needed: the node's status or the
// transport's failure, in words a user acts on.
namespace cli {

// "no reply (<transport failure>)", "the node refused the token (401): log in again", "the node
// answered <status>", or, for a 200 whose body the decision could not use, "the node's reply
// could not be read". `peer` names who answered ("the node", "the account service").
std::string exchange_failure(const net::Outcome &outcome, const std::string &peer);

}  // namespace cli
