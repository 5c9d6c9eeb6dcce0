#pragma once

#include "service/accounts/accounts.h"
#include "service/accounts/login_gate.h"
#include "service/accounts/tokens.h"
#include "service/http/exchange.h"

namespace wendrake::service {

// POST /api/accounts/login: a form with the mail and a bcrypt text of the password, checked
// through `gate`.
boost::asio::awaitable<void> login(AccountStore &accounts, TokenRegistry &tokens, LoginGate &gate,
                                   Exchange &exchange);

// GET /api/vps/get_activation_quarn: one record per node.
void list_nodes(unsigned node_count, Exchange &exchange);

}  // namespace wendrake::service
