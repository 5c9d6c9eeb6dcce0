#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "net/text_list.h"

// Keys as ls writes them.
namespace cli {

// Items deeper than this keep its indentation, so that each line stays short and the whole text
// grows with the number of items however deep a key goes.
inline constexpr std::size_t kMostIndentedLevels = 64;

// `text` as a terminal may be given it: every control byte (C0, DEL, and C1 as UTF-8 writes it)
// as \xHH and the backslash as \\, so that a key can neither move the cursor nor restyle the
// screen and an escape in it is told apart from one in the key itself.
std::string shown_on_terminal(std::string_view text);

// `text` as it goes to a stream: shown_on_terminal when the stream is a terminal, byte for byte
// anywhere else.
std::string shown_on(std::string_view text, bool terminal);

// Writes the keys as the window's tree shows them: its root "local" on the first line, then every
// item below its parent, two blanks further in per level (up to kMostIndentedLevels), one a line,
// each text shown_on_terminal when `terminal`. False as soon as a write fails.
bool write_tree(const TextList &keys, bool terminal, std::FILE *out);

}  // namespace cli
