// The tree plan for any list of keys, one per input line, against the plain walk: per key with
// "/", one component per level, each matched by scanning the current item's children from the
// first; a key without "/" always one more child of the root; a whole path already standing adds
// nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mainwindow/file_tree_plan.h"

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

std::vector<PlannedItem> walk(const std::vector<std::string> &keys) {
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
    return walk.items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::vector<std::string> keys =
        fuzzing::split_lines(std::string(reinterpret_cast<const char *>(data), size));
    fuzzing::require(plan_tree(keys) == walk(keys), "the plan differs from the plain walk");
    return 0;
}
