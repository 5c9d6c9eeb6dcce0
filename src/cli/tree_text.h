#pragma once

#include <string>

#include "net/text_list.h"

namespace cli {

// The keys as the window's tree shows them: its root "local" on the first line, then every item
// below its parent, two blanks further in per level, one a line.
std::string tree_text(const TextList &keys);

}  // namespace cli
