#pragma once

#include <optional>
#include <string>
#include <vector>

#include "service/storage_service.h"

namespace wendrake::service {

struct CommandLine {
    ServiceConfig config;
    bool demo = false;
    std::optional<std::string> add_account;  // the mail whose password comes on standard input
    bool help = false;
    bool version = false;
};

// Reads the options (without the program name). Throws std::invalid_argument naming the
// argument that is unknown, lacks its value or has a value out of range.
CommandLine parse_command_line(const std::vector<std::string> &arguments);

std::string usage_text();

// The program's name and release, one line.
std::string version_text();

}  // namespace wendrake::service
