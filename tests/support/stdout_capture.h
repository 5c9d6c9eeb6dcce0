/*
 * Swaps the stream buffer of std::cout for one in memory and puts the old one back on destruction.
 * Output that goes around std::cout, such as printf, is not caught.
 */
#pragma once

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

// Collects what the code under test writes to standard output while it lives.
class StdoutCapture {
  public:
    StdoutCapture() : previous_(std::cout.rdbuf(captured_.rdbuf())) {}
    ~StdoutCapture() { std::cout.rdbuf(previous_); }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    std::string text() const { return captured_.str(); }

    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(captured_.str());
        for (std::string line; std::getline(in, line);) {
            result.push_back(line);
        }
        return result;
    }

  private:
    // Must stay declared before previous_, whose initializer in the constructor already uses this
    // stream's buffer.
    std::ostringstream captured_;
    std::streambuf *previous_;
};

}  // namespace testing_support
