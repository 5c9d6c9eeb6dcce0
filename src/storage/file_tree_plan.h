#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/json.h"
#include "net/text_list.h"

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

// Items of a listing's tree, each with its parent (0 is the root "local", n the n-th item of the
// list) and its text, the texts side by side in one buffer. Numbers and offsets fit 32 bits.
struct TreeItems {
    struct Item {
        std::uint32_t parent;
        std::uint32_t offset;  // of the text in `texts`
        std::uint32_t size;
    };
    std::vector<Item> items;
    std::string texts;

    std::string_view text(const Item &item) const {
        return {texts.data() + item.offset, item.size};
    }
};

// The items below the root for the keys in the order given, numbered as the keys first need them.
// A key without "/" always becomes one more child of the root; a key with "/" goes below the first
// child of equal text at each level and adds only the levels that are missing. Keys of 2^28
// components or 4 GiB in all throw std::length_error: a listing reply, at most 256 MiB with one
// byte or more per component, stays below both.
TreeItems place_keys(const TextList &keys);

// The same items in the order they are best created: pre-order (each item before its children,
// the children in the order the keys first needed them, each one's whole subtree before the next
// sibling), so that each item's list of children fills in one go; parents are positions in this
// order.
TreeItems lay_out(const TextList &keys);

// The items with texts of their own, in the same order and with the same parents.
std::vector<PlannedItem> planned_items(const TreeItems &layout);

// place_keys with texts of their own.
std::vector<PlannedItem> plan_tree(const TextList &keys);
