#include "storage/file_tree_plan.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace {

constexpr std::uint32_t kRoot = 0;

// An index slot holds an item's number and 4 bits of its hash, so numbers stay below 2^28.
constexpr unsigned kTagBits = 4;
constexpr std::size_t kMostItems = (std::size_t{1} << (32 - kTagBits)) - 1;

// The items placed so far, numbered from 1 in creation order, with an index from (parent, text)
// to the first child of that text, so that finding a component's item costs the same however
// many siblings stand before it. Each item's text is copied once, when it is made: comparing with
// it then reads a compact buffer rather than the key that first named it.
class Placement {
  public:
    // The index starts at twice `expected_items` slots and doubles when it is half full; room
    // for `most_items` and `most_bytes` of text is reserved up front.
    Placement(std::size_t expected_items, std::size_t most_items, std::size_t most_bytes) {
        std::size_t capacity = 16;
        while (capacity < 2 * expected_items) {
            capacity *= 2;
        }
        slots_.resize(capacity);
        placed_.items.reserve(most_items);
        placed_.texts.reserve(most_bytes);
    }

    struct Found {
        std::uint32_t number;
        bool added;
    };

    // The first child of `parent` with `text`, made as a new item when there is none yet.
    // Children are only ever appended, so the first child of a text stays the first.
    Found find_or_add(std::uint32_t parent, std::string_view text) {
        const std::uint64_t hash = hash_of(parent, text);
        const std::uint32_t tag = tag_of(hash);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = hash & mask; slots_[at] != 0; at = (at + 1) & mask) {
            if ((slots_[at] & kTagMask) == tag) {
                const std::uint32_t number = slots_[at] >> kTagBits;
                const TreeItems::Item &item = placed_.items[number - 1];
                if (item.parent == parent && placed_.text(item) == text) {
                    return {number, false};
                }
            }
        }
        const std::uint32_t number = add_repeat(parent, text);
        insert(hash, number);
        return {number, true};
    }

    // One more child of `parent`, after the first of its text; never found by find_or_add.
    std::uint32_t add_repeat(std::uint32_t parent, std::string_view text) {
        placed_.items.push_back({parent, static_cast<std::uint32_t>(placed_.texts.size()),
                                 static_cast<std::uint32_t>(text.size())});
        placed_.texts.append(text);
        return static_cast<std::uint32_t>(placed_.items.size());
    }

    TreeItems take() { return std::move(placed_); }

  private:
    // The tag lets probing skip most other texts without reading their items; 0 is a free slot.
    // At 4 bytes a slot, the table of a large listing stays small enough for the processor's
    // cache (with 8-byte slots the whole rebuild of 100,000 keys took 4-5 % longer).
    static constexpr std::uint32_t kTagMask = (1U << kTagBits) - 1;

    static std::uint32_t tag_of(std::uint64_t hash) {
        return static_cast<std::uint32_t>(hash >> 60);
    }

    // Components are mostly short: their bytes go in eight at a time, a shorter tail as two
    // overlapping reads, each word through a full 64-bit mix, with no call per component.
    static std::uint64_t hash_of(std::uint32_t parent, std::string_view text) {
        std::uint64_t hash = mixed(parent ^ (std::uint64_t{text.size()} << 32));
        const char *at = text.data();
        std::size_t left = text.size();
        for (; left >= 8; left -= 8, at += 8) {
            hash = mixed(hash ^ word(at, 8));
        }
        if (left >= 4) {
            hash = mixed(hash ^ (word(at, 4) << 32 | word(at + left - 4, 4)));
        } else if (left > 0) {
            const auto byte = [](char c) { return std::uint64_t{static_cast<unsigned char>(c)}; };
            hash = mixed(hash ^ (byte(at[0]) << 16 | byte(at[left / 2]) << 8 | byte(at[left - 1])));
        }
        return hash;
    }

    // The first `bytes` (4 or 8) bytes at `at` as a number.
    static std::uint64_t word(const char *at, std::size_t bytes) {
        if (bytes == 8) {
            std::uint64_t value = 0;
            std::memcpy(&value, at, 8);
            return value;
        }
        std::uint32_t value = 0;
        std::memcpy(&value, at, 4);
        return value;
    }

    // Every bit of the result depends on every bit of `x` (the finalizer of SplitMix64).
    static std::uint64_t mixed(std::uint64_t x) {
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    }

    // Open addressing with linear probing, at most half full: no allocation per entry.
    void insert(std::uint64_t hash, std::uint32_t number) {
        if (++used_ * 2 > slots_.size()) {
            std::vector<std::uint32_t> old(slots_.size() * 2);
            old.swap(slots_);
            for (const std::uint32_t slot : old) {
                if (slot != 0) {
                    const TreeItems::Item &item = placed_.items[(slot >> kTagBits) - 1];
                    place(hash_of(item.parent, placed_.text(item)), slot >> kTagBits);
                }
            }
        }
        place(hash, number);
    }

    void place(std::uint64_t hash, std::uint32_t number) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = hash & mask;
        while (slots_[at] != 0) {
            at = (at + 1) & mask;
        }
        slots_[at] = number << kTagBits | tag_of(hash);
    }

    std::vector<std::uint32_t> slots_;
    std::size_t used_ = 0;
    TreeItems placed_;
};

// The most items and text bytes a listing can need: one item per component, each key's bytes
// once. Reserving that much costs only address space, and spares copying everything placed so far
// when a nested listing outgrows its keys.
struct Bounds {
    std::size_t items = 0;
    std::size_t bytes = 0;
};

Bounds bounds_of(const TextList &keys) {
    // Counted without a branch per byte, which the compiler turns into vector operations; a
    // branch would be mispredicted at nearly every separator.
    std::size_t separators = 0;
    for (const char c : keys.bytes()) {
        separators += static_cast<std::size_t>(c == '/');
    }
    return {keys.size() + separators, keys.bytes().size()};
}

}  // namespace

TreeItems place_keys(const TextList &keys) {
    const Bounds bounds = bounds_of(keys);
    if (bounds.items > kMostItems || bounds.bytes > UINT32_MAX) {
        throw std::length_error("a listing of 2^28 components or 4 GiB");
    }
    Placement placement(keys.size() + 1, bounds.items, bounds.bytes);
    for (std::string_view key : keys) {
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
        std::uint32_t current = kRoot;
        while (true) {
            current = placement.find_or_add(current, key.substr(0, slash)).number;
            if (slash == std::string_view::npos) {
                break;
            }
            key.remove_prefix(slash + 1);
            slash = key.find('/');
        }
    }
    return placement.take();
}

TreeItems lay_out(const TextList &keys) {
    TreeItems placed = place_keys(keys);
    const std::vector<TreeItems::Item> &items = placed.items;

    // The children of item p are children[first[p]] up to children[first[p + 1]], in creation
    // order: a counting sort on the parent, which is stable.
    std::vector<std::uint32_t> first(items.size() + 2, 0);
    for (const TreeItems::Item &item : items) {
        ++first[item.parent + 2];
    }
    for (std::size_t parent = 2; parent < first.size(); ++parent) {
        first[parent] += first[parent - 1];
    }
    std::vector<std::uint32_t> children(items.size());
    for (std::uint32_t number = 1; number <= items.size(); ++number) {
        children[first[items[number - 1].parent + 1]++] = number;
    }
    // Each slot has moved up by its own count: the children of p now begin at first[p].

    // Depth first, each item with the position its parent took in the layout.
    struct Pending {
        std::uint32_t number;
        std::uint32_t parent_position;
    };
    std::vector<Pending> pending;  // the next one last
    pending.reserve(items.size());
    const auto push_children = [&](std::uint32_t number, std::uint32_t position) {
        for (std::uint32_t at = first[number + 1]; at > first[number]; --at) {
            pending.push_back({children[at - 1], position});
        }
    };
    TreeItems layout;
    layout.items.reserve(items.size());
    push_children(kRoot, 0);
    while (!pending.empty()) {
        const Pending next = pending.back();
        pending.pop_back();
        const TreeItems::Item &item = items[next.number - 1];
        layout.items.push_back({next.parent_position, item.offset, item.size});
        push_children(next.number, static_cast<std::uint32_t>(layout.items.size()));
    }
    layout.texts = std::move(placed.texts);
    return layout;
}

std::vector<PlannedItem> planned_items(const TreeItems &layout) {
    std::vector<PlannedItem> items;
    items.reserve(layout.items.size());
    for (const TreeItems::Item &item : layout.items) {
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

std::vector<PlannedItem> plan_tree(const TextList &keys) {
    const TreeItems placed = place_keys(keys);
    std::vector<PlannedItem> items;
    items.reserve(placed.items.size());
    for (const TreeItems::Item &item : placed.items) {
        items.push_back({item.parent, std::string(placed.text(item))});
    }
    return items;
}
