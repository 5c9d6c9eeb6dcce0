/*
 * Turns key texts into what the listing prints. write_tree lays the keys out as a tree, works out
 * each item's depth from its parent and writes one indented line per item, sending the text
 * through shown_on_terminal first when the stream is a terminal. shown_on makes the same choice
 * for single lines.
 */
#include "cli/tree_text.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/hex.h"
#include "storage/file_tree_plan.h"

namespace cli {

// An ESC byte comes out as the four characters \x1b, while a key that really holds those four
// characters comes out as \\x1b, so the two stay distinct.
std::string shown_on_terminal(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    const auto escape = [&](unsigned char byte) {
        shown += "\\x";
        append_hex_byte(shown, byte);
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The last byte has no successor; 0 lies outside 0x80 to 0x9f, so the pair test fails
        // there without reading past the end.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
            // U+0080 to U+009F: terminals take some of them (CSI, OSC) as controls.
            escape(byte);
            escape(next);
            // Both bytes of the pair are written by now; without this step the second would be
            // handled again and follow its own escape raw.
            ++i;
        } else if (byte < 0x20 || byte == 0x7f) {
            escape(byte);
        } else if (byte == '\\') {
            shown += "\\\\";
        } else {
            shown += static_cast<char>(byte);
        }
    }
    return shown;
}

std::string shown_on(std::string_view text, bool terminal) {
    return terminal ? shown_on_terminal(text) : std::string(text);
}

bool write_tree(const TextList &keys, bool terminal, std::FILE *out) {
    const TreeItems layout = lay_out(keys);
    // The depths come from the parents in one pass, without recursion however deep the keys go:
    // the layout puts every item after its parent.
    std::vector<std::uint32_t> depth(layout.items.size() + 1, 0);
    const std::string indent(2 * kMostIndentedLevels, ' ');
    if (std::fputs("local\n", out) < 0) {
        return false;
    }
    std::string shown;
    for (std::size_t i = 0; i < layout.items.size(); ++i) {
        const TreeItems::Item &item = layout.items[i];
        // depth[0] is the root's and depth[i + 1] is that of items[i], so parent 0 means the root:
        // an item right below it gets 0 + 1 = 1 and two blanks.
        depth[i + 1] = depth[item.parent] + 1;
        // The cap also keeps the fwrite below inside `indent`: at depth 70 it gives 2 * 64 = 128
        // blanks, the whole string.
        const std::size_t blanks = 2 * std::min<std::size_t>(depth[i + 1], kMostIndentedLevels);
        std::string_view text = layout.text(item);
        if (terminal) {
            shown = shown_on_terminal(text);
            // `text` now points into `shown`, which must stay unchanged until the line is written.
            text = shown;
        }
        if (std::fwrite(indent.data(), 1, blanks, out) != blanks ||
            std::fwrite(text.data(), 1, text.size(), out) != text.size() ||
            std::fputc('\n', out) == EOF) {
            return false;
        }
    }
    return true;
}

}  // namespace cli
