#pragma once

#include <string>

#include "service/accounts/accounts.h"
#include "service/accounts/login_gate.h"
#include "service/accounts/tokens.h"
#include "service/base/log_sink.h"
#include "service/http/exchange.h"
#include "service/nodes/node_store.h"

namespace wendrake::service {

// The requests of the account service: the login and the node list.
Router account_router(AccountStore &accounts, TokenRegistry &tokens, LoginGate &gate,
                      unsigned node_count, const LogSink &log);

// The requests of one storage node: the listing and the multipart upload, each only with a
// valid bearer token.
Router node_router(NodeStore &store, const TokenRegistry &tokens, const LogSink &log);

// The account whose token the request carries; refuses the request with 401 unless it carries
// exactly one Authorization header with a token that `tokens` issued.
std::string require_token(const TokenRegistry &tokens,
                          const boost::beast::http::request_header<> &request);

}  // namespace wendrake::service
