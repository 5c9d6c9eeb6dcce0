#pragma once

#include <string>
#include <vector>

namespace tree_example {

// A listing that exercises every rule of the placement: a shared leading level, repeated and
// joined plain keys, leading, trailing and doubled separators.
inline const std::vector<std::string> keys = {
    "docs/img/a.png", "docs/txt/b.txt", "notes", "notes",
    "notes/old",      "/lead",          "tmp/",  "docs//c.txt",
};

// The tree it gives, one line per item in display order, two blanks per level, texts quoted.
inline const std::vector<std::string> outline = {
    R"("local")",       R"(  "docs")", R"(    "img")",     R"(      "a.png")", R"(    "txt")",
    R"(      "b.txt")", R"(    "")",   R"(      "c.txt")", R"(  "notes")",     R"(    "old")",
    R"(  "notes")",     R"(  "")",     R"(    "lead")",    R"(  "tmp")",       R"(    "")",
};

}  // namespace tree_example
