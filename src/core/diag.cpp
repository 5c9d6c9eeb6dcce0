#include "core/diag.h"

#include <iostream>
#include <utility>

namespace diag {

namespace {

thread_local std::string line_prefix;

}  // namespace

void write_line(const std::string &line) {
    // One piece, so that lines of several threads do not mix within a line.
    std::cout << (line_prefix + line + '\n') << std::flush;
}

LinePrefix::LinePrefix(std::string prefix)
    : outer_(std::exchange(line_prefix, std::move(prefix))) {}

LinePrefix::~LinePrefix() {
    line_prefix = std::move(outer_);
}

}  // namespace diag
