#pragma once

#include <string>
#include <vector>

#include "cli/private_dirs.h"

namespace cli {

// Exit statuses.
inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;
inline constexpr int kBadUsage = 2;
inline constexpr int kInterrupted = 130;

// Runs wendrake-cli with `arguments` (without the program's name) and returns its exit status.
int run(const std::vector<std::string> &arguments, const Environment &environment);

}  // namespace cli
