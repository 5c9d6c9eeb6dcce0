#include "core/diag.h"

#include <iostream>

namespace diag {

void write_line(const std::string &line) {
    std::cout << line << '\n' << std::flush;
}

}  // namespace diag
