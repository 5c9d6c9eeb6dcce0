/*
 * Holds the process's one ClientState, made on first use, and builds the bearer header from the
 * token it has at that moment.
 */
#include "core/client_state.h"

ClientState &client_state() {
    static ClientState state;
    return state;
}

std::string bearer_header() {
    return "Authorization: Bearer " + client_state().gl_access_token;
}
