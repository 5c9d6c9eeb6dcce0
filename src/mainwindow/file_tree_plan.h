#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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

// The chain form of a key's walk, one link per component, the first component outermost:
// {"name": component, "children": next link}; the last link has no "children". No components
// give null. The walk below goes through the same components in place, without building it.
Json gen_json(const std::vector<std::string> &components);

// An item of a listing's tree: its parent (0 is the root "local", n the n-th item) and its text,
// a view into the listing's keys. Numbers fit 32 bits: a listing reply is bounded far below 2^32
// components.
struct PlacedItem {
    const char *text_data = nullptr;
    std::uint32_t text_size = 0;
    std::uint32_t parent = 0;

    std::string_view text() const { return {text_data, text_size}; }
};

// The items below the root for the keys in the order given, numbered as the keys first need them;
// the texts view into `keys`, which must outlive them. A key without "/" always becomes one more
// child of the root; a key with "/" goes below the first child of equal text at each level and adds
// only the levels that are missing.
std::vector<PlacedItem> place_keys(const std::vector<std::string> &keys);

// The tree of a listing in the order its items are best created: pre-order (each item before its
// children, the children in the order the keys first needed them, each one's whole subtree before
// the next sibling), so that each item's list of children fills in one go, with every text copied
// into one buffer in that order, so that creating the items reads memory in sequence.
struct TreeLayout {
    struct Item {
        std::uint32_t parent;  // 0: the root, n: the n-th item of this layout
        std::uint32_t offset;  // of the text in `texts`
        std::uint32_t size;
    };
    std::vector<Item> items;
    std::string texts;

    std::string_view text(const Item &item) const {
        return {texts.data() + item.offset, item.size};
    }
};

TreeLayout lay_out(const std::vector<std::string> &keys);

// The layout's items with texts of their own; their parents are positions in the layout.
std::vector<PlannedItem> planned_items(const TreeLayout &layout);

// place_keys with texts of their own.
std::vector<PlannedItem> plan_tree(const std::vector<std::string> &keys);
