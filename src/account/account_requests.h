#pragma once

#include <string>

#include "net/secret.h"
#include "net/transport.h"

// The requests to the account service, built from what they carry alone: no network, no client
// state. The exchanges in account_client.cpp send them.
namespace account_requests {

// Writes "email=" mail "&password=" bcrypt text into `form`, both form-encoded over their UTF-8
// bytes. The caller's text holds the hash and is wiped when it goes.
void login_form(const std::string &mail, const std::string &bcrypt_text, SecretText &form);

// A POST of `form` to `url`, form-encoded, without an Authorization header. The request points
// into `form`, which must outlive it.
net::Request login(std::string url, const SecretText &form);

// A GET of `url` with the bearer header ("Authorization: Bearer " and the token) and no body. An
// account may hold many nodes: its reply is read up to the transport's bound for lists.
net::Request node_list(std::string url, std::string bearer_header);

}  // namespace account_requests
