#include "app/diag.h"

#include <iostream>

namespace diag {

std::string render(const Json &value) {
    return to_ascii_json(value);
}

std::string render(const std::vector<std::string> &texts) {
    return to_ascii_json(Json(texts));
}

void write_line(const std::string &line) {
    std::cout << line << '\n' << std::flush;
}

}  // namespace diag
