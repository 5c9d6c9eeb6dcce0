#include "mainwindow/file_tree_plan.h"

#include <cstdint>
#include <functional>
#include <utility>

namespace {

constexpr std::size_t kRoot = 0;

// The items placed so far, numbered from 1 in creation order, with an index from (parent, text)
// to the first child of that text, so that finding a component's item costs the same however
// many siblings stand before it. Texts are views and are never copied.
class Placement {
  public:
    explicit Placement(std::size_t expected_items) {
        std::size_t capacity = 16;
        while (capacity < 2 * expected_items) {
            capacity *= 2;
        }
        slots_.resize(capacity);
        items_.reserve(expected_items);
    }

    struct Found {
        std::size_t number;
        bool added;
    };

    // The first child of `parent` with `text`, made as a new item when there is none yet.
    // Children are only ever appended, so the first child of a text stays the first.
    Found find_or_add(std::size_t parent, std::string_view text) {
        const std::size_t hash = hash_of(parent, text);
        const auto tag = static_cast<std::uint32_t>(hash >> 32);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = hash & mask; slots_[at].number != 0; at = (at + 1) & mask) {
            if (slots_[at].tag == tag) {
                const PlacedItem &item = items_[slots_[at].number - 1];
                if (item.parent == parent && item.text == text) {
                    return {slots_[at].number, false};
                }
            }
        }
        const std::size_t number = add_repeat(parent, text);
        insert(hash, number);
        return {number, true};
    }

    // One more child of `parent`, after the first of its text; never found by find_or_add.
    std::size_t add_repeat(std::size_t parent, std::string_view text) {
        items_.push_back({parent, text});
        return items_.size();
    }

    std::vector<PlacedItem> take_items() { return std::move(items_); }

  private:
    // A slot names an item by number and keeps 32 bits of its hash, so that probing mostly skips
    // other texts without reading the item: at 8 bytes a slot, the table of a large listing stays
    // small enough for the processor's cache. A listing of 2^32 items could not be held anyway.
    struct Slot {
        std::uint32_t tag = 0;
        std::uint32_t number = 0;  // 0: the slot is free
    };

    static std::size_t hash_of(std::size_t parent, std::string_view text) {
        const std::size_t hash = std::hash<std::string_view>{}(text) ^
                                 (parent * static_cast<std::size_t>(0x9e3779b97f4a7c15ULL));
        return hash ^ (hash >> 32);
    }

    // Open addressing with linear probing, at most half full: no allocation per entry.
    void insert(std::size_t hash, std::size_t number) {
        if (++used_ * 2 > slots_.size()) {
            std::vector<Slot> old(slots_.size() * 2);
            old.swap(slots_);
            for (const Slot &slot : old) {
                if (slot.number != 0) {
                    const PlacedItem &item = items_[slot.number - 1];
                    place(hash_of(item.parent, item.text), slot.number);
                }
            }
        }
        place(hash, number);
    }

    void place(std::size_t hash, std::size_t number) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = hash & mask;
        while (slots_[at].number != 0) {
            at = (at + 1) & mask;
        }
        slots_[at] = {static_cast<std::uint32_t>(hash >> 32), static_cast<std::uint32_t>(number)};
    }

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
    std::vector<PlacedItem> items_;
};

}  // namespace

std::vector<PlacedItem> place_keys(const std::vector<std::string> &keys) {
    Placement placement(keys.size() + 1);
    for (const std::string &whole_key : keys) {
        std::string_view key = whole_key;
        std::size_t slash = key.find('/');
        if (slash == std::string_view::npos) {
            // Never compared with the root's children: a repeated key is one more item. The first
            // is indexed all the same, since a later key with "/" may go below it.
            if (!placement.find_or_add(kRoot, key).added) {
                placement.add_repeat(kRoot, key);
            }
            continue;
        }
        // Walks the components in place, one level each; a match for the last one means the key's
        // whole path already stands in the tree (the key names a level that an earlier key made,
        // or was listed before): it adds nothing.
        std::size_t current = kRoot;
        while (true) {
            current = placement.find_or_add(current, key.substr(0, slash)).number;
            if (slash == std::string_view::npos) {
                break;
            }
            key.remove_prefix(slash + 1);
            slash = key.find('/');
        }
    }
    return placement.take_items();
}

std::vector<std::size_t> preorder(const std::vector<PlacedItem> &items) {
    // The children of item p are children[first[p]] up to children[first[p + 1]], in creation
    // order: a counting sort on the parent, which is stable.
    std::vector<std::size_t> first(items.size() + 2, 0);
    for (const PlacedItem &item : items) {
        ++first[item.parent + 2];
    }
    for (std::size_t parent = 2; parent < first.size(); ++parent) {
        first[parent] += first[parent - 1];
    }
    std::vector<std::size_t> children(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        children[first[items[i].parent + 1]++] = i + 1;
    }
    // Each slot has moved up by its own count: the children of p now begin at first[p].
    std::vector<std::size_t> order;
    order.reserve(items.size());
    std::vector<std::size_t> pending;  // items still to visit, the next one last
    const auto push_children = [&](std::size_t number) {
        for (std::size_t at = first[number + 1]; at > first[number]; --at) {
            pending.push_back(children[at - 1]);
        }
    };
    push_children(kRoot);
    while (!pending.empty()) {
        const std::size_t number = pending.back();
        pending.pop_back();
        order.push_back(number);
        push_children(number);
    }
    return order;
}

TreeLayout lay_out(const std::vector<std::string> &keys) {
    const std::vector<PlacedItem> placed = place_keys(keys);
    const std::vector<std::size_t> order = preorder(placed);
    // The reads here jump about the keys; in a plain loop the processor overlaps them, where
    // between the allocations of item creation it would wait on each.
    TreeLayout layout;
    layout.items.resize(order.size());
    std::vector<std::size_t> position(placed.size() + 1, 0);  // by item number; the root is 0
    std::size_t total = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const PlacedItem &item = placed[order[i] - 1];
        position[order[i]] = i + 1;
        layout.items[i] = {position[item.parent], total, item.text.size()};
        total += item.text.size();
    }
    layout.texts.resize(total);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::string_view text = placed[order[i] - 1].text;
        text.copy(layout.texts.data() + layout.items[i].offset, text.size());
    }
    return layout;
}

std::vector<PlannedItem> planned_items(const TreeLayout &layout) {
    std::vector<PlannedItem> items;
    items.reserve(layout.items.size());
    for (const TreeLayout::Item &item : layout.items) {
        items.push_back({item.parent, std::string(layout.text(item))});
    }
    return items;
}

std::vector<std::string> split_key(const std::string &key) {
    std::vector<std::string> components;
    std::size_t start = 0;
    for (std::size_t slash = key.find('/'); slash != std::string::npos;
         slash = key.find('/', start)) {
        components.push_back(key.substr(start, slash - start));
        start = slash + 1;
    }
    components.push_back(key.substr(start));
    return components;
}

Json gen_json(const std::vector<std::string> &components) {
    Json chain;
    Json *link = &chain;
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i > 0) {
            link = &(*link)["children"];
        }
        (*link)["name"] = components[i];
    }
    return chain;
}

std::vector<PlannedItem> plan_tree(const std::vector<std::string> &keys) {
    const std::vector<PlacedItem> placed = place_keys(keys);
    std::vector<PlannedItem> items;
    items.reserve(placed.size());
    for (const PlacedItem &item : placed) {
        items.push_back({item.parent, std::string(item.text)});
    }
    return items;
}
