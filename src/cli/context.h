#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/session.h"
#include "transfer/private_dirs.h"
#include "transfer/retry.h"

// What every command is given, and the steps several of them share: messages on standard error,
// the kept session, the account's node list.
namespace cli {

struct Context {
    Options options;
    Settings settings;
    transfer::Environment environment;
    std::FILE *out;  // the commands' own output
    transfer::ExchangePolicy policy;
    bool terminal;  // `out` is a terminal: keys are shown escaped
};

bool stderr_is_terminal();

// Writes "wendrake-cli: TEXT" on standard error.
void tell(const std::string &text);

// tell(text), and the status of a failed command.
int failure(const std::string &text);

// Where the session is kept; nothing after a message.
std::optional<SessionPlace> kept_session(const Context &context);

// The login of the session, set as the client state's token; nothing after a message.
std::optional<Session> session(const Context &context);

// The account's node addresses; nothing after a message.
std::optional<std::vector<std::string>> node_list(const Context &context);

// The node as it stands in an address, when it is one of the account's nodes; nothing after a
// message.
std::optional<std::string> account_node(const Context &context, const std::string &node);

}  // namespace cli
