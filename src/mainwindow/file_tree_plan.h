#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "net/json.h"

// Where the keys of a node's listing go in the file tree, worked out without widgets.

// One item to create: its parent (0 is the root "local", n the n-th planned item) and its text.
struct PlannedItem {
    std::size_t parent = 0;
    std::string text;

    bool operator==(const PlannedItem &other) const {
        return parent == other.parent && text == other.text;
    }
};

// The texts between the "/" separators of a key, first to last, empty ones included.
std::vector<std::string> split_key(const std::string &key);

// The chain a key's walk follows, one link per component, the first component outermost:
// {"name": component, "children": next link}; the last link has no "children". No components
// give null.
Json gen_json(const std::vector<std::string> &components);

// The items below the root for the keys in the order given, in creation order. A key without "/"
// always becomes one more child of the root; a key with "/" goes below the first child of equal
// text at each level and adds only the levels that are missing.
std::vector<PlannedItem> plan_tree(const std::vector<std::string> &keys);
