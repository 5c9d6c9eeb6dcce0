#pragma once

#include <functional>
#include <string>

namespace wendrake::service {

// Receives one finished log line, without its newline. Lines never carry headers, bodies,
// tokens, passwords or bcrypt texts; callers build them from request lines and statuses only.
using LogSink = std::function<void(const std::string &line)>;

// Writes each line to standard error, whole, even when several threads log at once.
LogSink stderr_log();

}  // namespace wendrake::service
