/*
 * Hands cli::run the arguments after argv[0] and an environment lookup.
 */
#include <cstdlib>

#include "cli/commands.h"

int main(int argc, char **argv) {
    return cli::run(std::vector<std::string>(argv + 1, argv + argc),
                    [](const char *name) { return std::getenv(name); });
}
