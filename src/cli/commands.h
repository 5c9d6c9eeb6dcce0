#pragma once

#include <string>
#include <vector>

#include "transfer/private_dirs.h"

namespace cli {

// Exit statuses.
inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;
inline constexpr int kBadUsage = 2;
inline constexpr int kInterrupted = 130;

// Runs wendrake-cli with `arguments` (without the program's name) and returns its exit status.
int run(const std::vector<std::string> &arguments, const transfer::Environment &environment);

struct Context;

// The commands, each in a file of its own; each returns the exit status.
int login(const Context &context);
int logout(const Context &context);
int nodes(const Context &context);
int ls(const Context &context);
int upload(const Context &context);

}  // namespace cli
