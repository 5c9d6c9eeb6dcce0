#pragma once

#include <optional>
#include <string>
#include <vector>

#include "net/secret.h"

// The client's dealings with the account service. Each call is complete in itself: it reads the
// settings and the client state when called and carries nothing to the next call.

struct LoginOutcome {
    enum class Kind { accepted, rejected, failed };
    Kind kind = Kind::failed;
    std::string token;  // set when accepted
};

// The 60-character bcrypt text ($2b$, cost 10) of the password with a fresh salt from the
// system's random source; throws std::runtime_error when it cannot be made.
SecretText bcrypt_text(const std::string &password);

// Hashes the password with bcrypt ($2b$, cost 10, a fresh salt) and sends mail and hash to the
// account service's login address.
LoginOutcome post_login(const std::string &mail, const std::string &password);

// The addresses of the storage nodes activated for the account, in reply order; nothing when
// the list cannot be had.
std::optional<std::vector<std::string>> fetch_node_list();
