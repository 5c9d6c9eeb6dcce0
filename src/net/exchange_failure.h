#pragma once

#include <string>

#include "net/transport.h"

// How a user is told why an exchange did not give what it needed: the peer's status or the
// transport's failure, in words a user acts on.
namespace net {

// "no reply (<transport failure>)", "the node refused the token (401): log in again", "the node
// answered <status>", or, for a 200 whose body the decision could not use, "the node's reply
// could not be read". `peer` names who answered ("the node", "the account service").
std::string exchange_failure(const Outcome &outcome, const std::string &peer);

}  // namespace net
