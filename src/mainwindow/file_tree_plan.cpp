#include "mainwindow/file_tree_plan.h"

#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>

namespace {

constexpr std::size_t kRoot = 0;

struct ChildKey {
    std::size_t parent;
    std::string text;

    bool operator==(const ChildKey &other) const {
        return parent == other.parent && text == other.text;
    }
};

struct ChildKeyHash {
    std::size_t operator()(const ChildKey &key) const {
        const std::size_t text_hash = std::hash<std::string>{}(key.text);
        return text_hash ^ (std::hash<std::size_t>{}(key.parent) +
                            static_cast<std::size_t>(0x9e3779b97f4a7c15ULL) + (text_hash << 6) +
                            (text_hash >> 2));
    }
};

// The items planned so far, with an index from (parent, text) to the first child of that text,
// so that finding a component's item costs the same however many siblings stand before it.
class TreePlan {
  public:
    // Room for about one item per key from the start: a large listing then seldom regrows the
    // item list or rehashes the index, each of which moves every entry made so far.
    explicit TreePlan(std::size_t expected_items) {
        items_.reserve(expected_items);
        first_child_.reserve(expected_items);
    }

    // The number of the new item.
    std::size_t append(std::size_t parent, const std::string &text) {
        items_.push_back({parent, text});
        const std::size_t number = items_.size();
        // Children are only ever appended, so the first child of a text stays the first.
        first_child_.try_emplace(ChildKey{parent, text}, number);
        return number;
    }

    std::optional<std::size_t> first_child(std::size_t parent, const std::string &text) const {
        const auto found = first_child_.find(ChildKey{parent, text});
        if (found == first_child_.end()) {
            return std::nullopt;
        }
        return found->second;
    }

    std::vector<PlannedItem> take_items() { return std::move(items_); }

  private:
    std::vector<PlannedItem> items_;
    std::unordered_map<ChildKey, std::size_t, ChildKeyHash> first_child_;
};

// Walks the chain of a key with "/" down from the root, one link per level.
void place_path(TreePlan &plan, const Json &chain) {
    std::size_t current = kRoot;
    const Json *link = &chain;
    while (true) {
        const std::string &name = link->at("name").get_ref<const std::string &>();
        const std::optional<std::size_t> match = plan.first_child(current, name);
        const auto next = link->find("children");
        if (next == link->end()) {
            // A match here means the key's whole path already stands in the tree (the key names
            // a level that an earlier key made, or was listed before): it adds nothing.
            if (!match) {
                plan.append(current, name);
            }
            return;
        }
        current = match ? *match : plan.append(current, name);
        link = &*next;
    }
}

}  // namespace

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
    TreePlan plan(keys.size());
    for (const std::string &key : keys) {
        if (key.find('/') == std::string::npos) {
            // Never compared with the root's children: a repeated key is one more item.
            plan.append(kRoot, key);
        } else {
            place_path(plan, gen_json(split_key(key)));
        }
    }
    return plan.take_items();
}
