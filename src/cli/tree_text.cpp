#include "cli/tree_text.h"

#include <cstdint>

#include "mainwindow/file_tree_plan.h"

namespace cli {

std::string tree_text(const TextList &keys) {
    const TreeItems layout = lay_out(keys);
    // The depths come from the parents in one pass, without recursion however deep the keys go:
    // the layout puts every item after its parent.
    std::vector<std::uint32_t> depth(layout.items.size() + 1, 0);
    std::string text = "local\n";
    for (std::size_t i = 0; i < layout.items.size(); ++i) {
        const TreeItems::Item &item = layout.items[i];
        depth[i + 1] = depth[item.parent] + 1;
        text.append(std::size_t{2} * depth[i + 1], ' ');
        text += layout.text(item);
        text += '\n';
    }
    return text;
}

}  // namespace cli
