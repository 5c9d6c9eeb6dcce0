#pragma once

#include <string>

// What the windows and the network code share for as long as the process runs. Never written
// to disk; every start begins empty.
struct ClientState {
    std::string gl_access_token;  // written by the login window on an accepted login
    std::string gl_ipfs_url;      // written by the main window on a double-click on a node
};

ClientState &client_state();

// "Authorization: Bearer " and the current token, for every request after the login.
std::string bearer_header();
