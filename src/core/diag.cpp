#include "core/diag.h"

#include <iostream>
#include <mutex>
#include <utility>

namespace diag {

namespace {

thread_local std::string line_prefix;

std::unique_lock<std::mutex> writing_lock() {
    static std::mutex writing;
    return std::unique_lock<std::mutex>(writing);
}

}  // namespace

void write_line(std::string_view line) {
    PiecedLine pieced;
    pieced.append(line);
}

// One line at a time, so that lines of several threads do not mix.
PiecedLine::PiecedLine() : writing_(writing_lock()) {
    std::cout << line_prefix;
}

PiecedLine::~PiecedLine() {
    std::cout << '\n' << std::flush;
}

void PiecedLine::append(std::string_view piece) {
    std::cout << piece;
}

LinePrefix::LinePrefix(std::string prefix)
    : outer_(std::exchange(line_prefix, std::move(prefix))) {}

LinePrefix::~LinePrefix() {
    line_prefix = std::move(outer_);
}

}  // namespace diag
