// The tree plan for any list of keys, one per input line, against the plain walk: per key with
// "/", one component per level, each matched by scanning the current item's children from the
// first; a key without "/" always one more child of the root; a whole path already standing adds
// nothing. The layout the items are created from is the same tree in pre-order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "storage/file_tree_plan.h"

namespace {

// The items so far, and for each item (0 the root) its children's numbers in creation order.
struct Walk {
    std::vector<PlannedItem> items;
    std::vector<std::vector<std::size_t>> children{1};

    std::size_t append(std::size_t parent, const std::string &text) {
        items.push_back({parent, text});
        children.emplace_back();
        children[parent].push_back(items.size());
        return items.size();
    }

    // The first child of `parent` with that text, 0 when there is none.
    std::size_t first_child(std::size_t parent, const std::string &text) const {
        for (const std::size_t child : children[parent]) {
            if (items[child - 1].text == text) {
                return child;
            }
        }
        return 0;
    }
};

Walk walk(const std::vector<std::string> &keys) {
    Walk walk;
    for (const std::string &key : keys) {
        std::size_t slash = key.find('/');
        if (slash == std::string::npos) {
            walk.append(0, key);
            continue;
        }
        std::size_t current = 0;
        std::size_t start = 0;
        while (true) {
            const bool last = slash == std::string::npos;
            const std::string component = key.substr(start, last ? slash : slash - start);
            const std::size_t match = walk.first_child(current, component);
            if (last) {
                if (match == 0) {
                    walk.append(current, component);
                }
                break;
            }
            current = match != 0 ? match : walk.append(current, component);
            start = slash + 1;
            slash = key.find('/', start);
        }
    }
    return walk;
}

// The walk's items in pre-order, each parent given by its position in that order (0 the root).
std::vector<PlannedItem> in_preorder(const Walk &walk) {
    std::vector<PlannedItem> ordered;
    std::vector<std::pair<std::size_t, std::size_t>> pending;  // (item, parent's position)
    const auto push_children = [&](std::size_t item, std::size_t position) {
        const std::vector<std::size_t> &children = walk.children[item];
        for (auto child = children.rbegin(); child != children.rend(); ++child) {
            pending.emplace_back(*child, position);
        }
    };
    push_children(0, 0);
    while (!pending.empty()) {
        const auto [item, parent] = pending.back();
        pending.pop_back();
        ordered.push_back({parent, walk.items[item - 1].text});
        push_children(item, ordered.size());
    }
    return ordered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::vector<std::string> keys =
        fuzzing::split_lines(std::string(reinterpret_cast<const char *>(data), size));
    const Walk plain = walk(keys);
    fuzzing::require(plan_tree(TextList(keys)) == plain.items,
                     "the plan differs from the plain walk");
    fuzzing::require(planned_items(lay_out(TextList(keys))) == in_preorder(plain),
                     "the layout is not the plain walk in pre-order");
    return 0;
}
