/*
 * Renders JSON values and text lists for diagnostic lines and writes each finished line to
 * standard output, flushed at once.
 */
#include "app/diag.h"

#include <iostream>

namespace diag {

std::string render(const Json &value) {
    if (value.is_string()) {
        return value.get_ref<const std::string &>();
    }
    return to_ascii_json(value);
}

std::string render(const std::vector<std::string> &texts) {
    return to_ascii_json(texts);
}

void write_line(const std::string &line) {
    std::cout << line << '\n' << std::flush;
}

}  // namespace diag
