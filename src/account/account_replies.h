#pragma once

#include <optional>
#include <string>
#include <vector>

#include "account/account_client.h"
#include "net/transport.h"

// How the outcome of each exchange with the account service is read, apart from the exchanges
// so that every kind of reply can be tried without a network. Each writes the diagnostic lines
// of its result, and never a part of the login reply, and gives with it why the exchange failed:
// the transport's kind without a reply, `status` or `reply` for a reply that does not count.

// Status 200 and an object whose `result` counts as true and whose `data` holds a text
// `refresh_token`: accepted with that token; `result` false: rejected; anything else: failed.
net::Decision<LoginOutcome> decide_login(const net::Outcome &outcome);

// No reply or another status than 200: nothing, without a line. Otherwise the `data` line, then
// the addresses of the records in order (cut short, with a "request exception:" line, at the
// first record that is not one), or nothing when an address is not a text.
net::Decision<std::optional<std::vector<std::string>>> decide_node_list(
    const net::Outcome &outcome);
