#include "core/diag.h"

#include <iostream>
#include <mutex>
#include <utility>

namespace diag {

namespace {

thread_local std::string line_prefix;

}  // namespace

void write_line(const std::string &line) {
    // One line at a time, so that lines of several threads do not mix; the line itself is not
    // copied, as that of a large listing holds tens of megabytes.
    static std::mutex writing;
    const std::lock_guard<std::mutex> lock(writing);
    std::cout << line_prefix << line << '\n' << std::flush;
}

LinePrefix::LinePrefix(std::string prefix)
    : outer_(std::exchange(line_prefix, std::move(prefix))) {}

LinePrefix::~LinePrefix() {
    line_prefix = std::move(outer_);
}

}  // namespace diag
