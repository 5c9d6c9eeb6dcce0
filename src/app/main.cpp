/*
 * Hands the arguments to the client's startup and returns its status.
 */
#include "app/startup.h"

int main(int argc, char **argv) {
    return start_client(argc, argv);
}
