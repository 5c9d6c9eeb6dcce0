/*
 * Builds the client's one shared state on first use and returns it.
 */
#include "app/client_state.h"

ClientState &client_state() {
    static ClientState state;
    return state;
}
