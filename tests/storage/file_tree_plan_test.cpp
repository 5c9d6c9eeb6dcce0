/*
 * Checks how a listing of slash-separated keys becomes a tree. plan_tree gives the items in the
 * order they are created, and lay_out, read back through planned_items, gives them in pre-order.
 * In both, an item names its parent by a number counted from 1, with 0 for the root. Fixed cases
 * compare printed outlines; random listings are compared with slow, simple reference versions kept
 * here. The last tests cover the helpers that split a key and turn its components into nested
 * JSON.
 */
#include "storage/file_tree_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "storage/tree_example.h"

// Stands outside the unnamed namespace because GoogleTest finds it by argument-dependent lookup,
// which searches the namespace of PlannedItem.
void PrintTo(const PlannedItem &item, std::ostream *out) {
    *out << "{" << item.parent << ", \"" << item.text << "\"}";
}

namespace {

// The planned tree as outline lines, root first, two blanks per level, texts quoted.
std::vector<std::string> outline(const std::vector<PlannedItem> &plan) {
    // Slot 0 is the root and slot i + 1 is plan[i], hence one more list than there are items.
    std::vector<std::vector<std::size_t>> children(plan.size() + 1);
    std::vector<std::string> texts{"local"};
    for (std::size_t i = 0; i < plan.size(); ++i) {
        // at() throws on a parent number beyond the plan, so a broken plan fails the test instead
        // of reading outside the vector.
        children.at(plan[i].parent).push_back(i + 1);
        texts.push_back(plan[i].text);
    }
    std::vector<std::string> lines;
    // A std::function because the lambda calls itself by name.
    std::function<void(std::size_t, std::size_t)> visit = [&](std::size_t item, std::size_t depth) {
        lines.push_back(std::string(2 * depth, ' ') + '"' + texts[item] + '"');
        for (std::size_t child : children[item]) {
            visit(child, depth + 1);
        }
    };
    visit(0, 0);
    return lines;
}

// The placement done the plain way: split at every "/" and scan each level's children from the
// first for an equal text.
std::vector<PlannedItem> reference_walk(const std::vector<std::string> &keys) {
    std::vector<PlannedItem> items;
    std::vector<std::vector<std::size_t>> children(1);
    // Adds an item with its own empty child list and returns its number, which is its index plus
    // 1. This keeps children one longer than items, so a returned number can be used as a parent
    // at once.
    const auto append = [&](std::size_t parent, const std::string &text) {
        items.push_back({parent, text});
        children.emplace_back();
        children[parent].push_back(items.size());
        return items.size();
    };
    for (const std::string &key : keys) {
        // A key without a slash makes a new item even when an equal one exists: "a" listed twice
        // gives two items.
        if (key.find('/') == std::string::npos) {
            append(0, key);
            continue;
        }
        // Starting with one empty part keeps empty components: "/" gives two empty parts and
        // "a//b" gives "a", "" and "b".
        std::vector<std::string> parts(1);
        for (char c : key) {
            if (c == '/') {
                parts.emplace_back();
            } else {
                parts.back() += c;
            }
        }
        std::size_t current = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            // 0 can stand for no match because the root is nobody's child.
            std::size_t match = 0;
            for (std::size_t child : children[current]) {
                if (items[child - 1].text == parts[i]) {
                    match = child;
                    break;
                }
            }
            // Inner parts are joined or created; the last is created only if absent. After
            // "docs/img/a.png", the key "docs/img" finds docs as item 1 and img as item 2 and adds
            // nothing.
            if (i + 1 < parts.size()) {
                current = match != 0 ? match : append(current, parts[i]);
            } else if (match == 0) {
                append(current, parts[i]);
            }
        }
    }
    return items;
}

TEST(PlanTree, PlacesTheExampleListing) {
    EXPECT_EQ(outline(plan_tree(TextList(tree_example::keys))), tree_example::outline);
    // The two plans may number their items differently, but their outlines have to agree.
    EXPECT_EQ(outline(planned_items(lay_out(TextList(tree_example::keys)))), tree_example::outline);
}

// The outline includes the root's line. The name becomes part of the test's name, so it must be
// unique and made of letters, digits or underscores.
struct PlacementCase {
    std::string name;
    std::vector<std::string> keys;
    std::vector<std::string> outline;
};

void PrintTo(const PlacementCase &row, std::ostream *out) {
    *out << row.name;
}

class PlanTreeEdges : public testing::TestWithParam<PlacementCase> {};

TEST_P(PlanTreeEdges, GivesTheTree) {
    EXPECT_EQ(outline(plan_tree(TextList(GetParam().keys))), GetParam().outline);
}

// Equal items show which one a path joins: "n", "n", "n/o", "n/p" makes items 1 and 2 both named
// n, then o and p with parent 1. The second n stays without children.
INSTANTIATE_TEST_SUITE_P(
    Keys, PlanTreeEdges,
    testing::Values(
        PlacementCase{"EmptyListing", {}, {R"("local")"}},
        PlacementCase{"EmptyKey", {""}, {R"("local")", R"(  "")"}},
        PlacementCase{"OnlySlash", {"/"}, {R"("local")", R"(  "")", R"(    "")"}},
        PlacementCase{"RepeatedPlainKey", {"a", "a"}, {R"("local")", R"(  "a")", R"(  "a")"}},
        PlacementCase{
            "PathJoinsEarlierPlainKey", {"a", "a/b"}, {R"("local")", R"(  "a")", R"(    "b")"}},
        PlacementCase{"PlainKeyAfterPathIsAnotherItem",
                      {"a/b", "a"},
                      {R"("local")", R"(  "a")", R"(    "b")", R"(  "a")"}},
        PlacementCase{"PathJoinsFirstOfEqualItems",
                      {"n", "n", "n/o", "n/p"},
                      {R"("local")", R"(  "n")", R"(    "o")", R"(    "p")", R"(  "n")"}},
        // A key whose whole path already stands in the tree adds nothing.
        PlacementCase{"LevelNamedAfterDeeperKeyAddsNothing",
                      {"docs/img/a.png", "docs/img"},
                      {R"("local")", R"(  "docs")", R"(    "img")", R"(      "a.png")"}},
        PlacementCase{
            "PathListedTwiceAddsNothing", {"x/y", "x/y"}, {R"("local")", R"(  "x")", R"(    "y")"}},
        PlacementCase{"LevelBeforeDeeperKeyIsJoined",
                      {"docs/img", "docs/img/a.png"},
                      {R"("local")", R"(  "docs")", R"(    "img")", R"(      "a.png")"}},
        PlacementCase{
            "DoubledSlash", {"a//b"}, {R"("local")", R"(  "a")", R"(    "")", R"(      "b")"}},
        PlacementCase{"TrailingSlash", {"tmp/"}, {R"("local")", R"(  "tmp")", R"(    "")"}},
        PlacementCase{"TextsCompareExactly",
                      {"A/x", "a/y", "a /z"},
                      {R"("local")", R"(  "A")", R"(    "x")", R"(  "a")", R"(    "y")",
                       R"(  "a ")", R"(    "z")"}}),
    [](const testing::TestParamInfo<PlacementCase> &info) { return info.param.name; });

TEST(PlanTree, MatchesTheFirstMatchScanOnRandomListings) {
    // The fixed seed makes a failing listing come up again on the next run with the same standard
    // library.
    std::mt19937 random(20261215);
    // Few and short texts, so that paths often share levels; the empty text yields leading,
    // trailing and doubled slashes.
    const std::vector<std::string> components = {"", "a", "b", "ab", "\xc3\xa9"};
    // Gives 0 to count - 1. The count must not be 0, as the subtraction would wrap around.
    const auto pick = [&random](std::size_t count) {
        return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
    };
    for (int listing = 0; listing < 500; ++listing) {
        std::vector<std::string> keys(pick(40));
        for (std::size_t k = 0; k < keys.size(); ++k) {
            // About a quarter of the keys after the first repeat an earlier one; the first has
            // nothing to copy.
            if (k > 0 && pick(4) == 0) {
                keys[k] = keys[pick(k)];
                continue;
            }
            const std::size_t depth = 1 + pick(4);
            for (std::size_t level = 0; level < depth; ++level) {
                keys[k] += (level > 0 ? "/" : "") + components[pick(components.size())];
            }
        }
        SCOPED_TRACE(testing::PrintToString(keys));
        // plan_tree must match item by item, numbers included. lay_out orders its items
        // differently, so only the outlines are compared.
        ASSERT_EQ(plan_tree(TextList(keys)), reference_walk(keys));
        ASSERT_EQ(outline(planned_items(lay_out(TextList(keys)))), outline(reference_walk(keys)));
    }
}

// The items in pre-order, found by recursion over each item's children in creation order, each
// parent given by its position in that order (0 the root).
std::vector<PlannedItem> reference_preorder(const std::vector<PlannedItem> &items) {
    std::vector<std::vector<std::size_t>> children(items.size() + 1);
    for (std::size_t i = 0; i < items.size(); ++i) {
        children.at(items[i].parent).push_back(i + 1);
    }
    std::vector<PlannedItem> ordered;
    std::function<void(std::size_t, std::size_t)> visit = [&](std::size_t item,
                                                              std::size_t position) {
        for (std::size_t child : children[item]) {
            // The parent is given by its place in the new order, not by its old number. After the
            // push, ordered.size() is the child's own place, which its children then get as their
            // parent.
            ordered.push_back({position, items[child - 1].text});
            visit(child, ordered.size());
        }
    };
    visit(0, 0);
    return ordered;
}

TEST(LayOut, VisitsEachSubtreeWholeInCreationOrder) {
    // In the last listing h is created eighth, after d and its subtree, but belongs to b.
    // Pre-order gives a, b, c, h, e, d, f, g, then the two empty items and the plain a, so h comes
    // fourth with parent 2.
    const std::vector<std::vector<std::string>> listings = {
        {}, {"a"}, tree_example::keys, {"a/b/c", "d", "a/e", "d/f/g", "a/b/h", "/", "a"}};
    for (const std::vector<std::string> &keys : listings) {
        SCOPED_TRACE(testing::PrintToString(keys));
        EXPECT_EQ(planned_items(lay_out(TextList(keys))), reference_preorder(reference_walk(keys)));
    }
}

TEST(PlanTree, ManyKeysUnderOneFolder) {
    std::vector<std::string> keys;
    // The second round repeats the same paths and must add nothing, which leaves the folder and
    // its 100000 children. Scanning all siblings for each key, as reference_walk does, would take
    // about five billion comparisons in the first round alone.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 100000; ++i) {
            keys.push_back("big/k" + std::to_string(i));
        }
    }
    const std::vector<PlannedItem> plan = plan_tree(TextList(keys));
    ASSERT_EQ(plan.size(), 100001u);
    EXPECT_EQ(plan[0], (PlannedItem{0, "big"}));
    for (std::size_t i = 1; i < plan.size(); ++i) {
        // Item 1 is the folder, so k0 stands at index 1 with parent 1.
        ASSERT_EQ(plan[i], (PlannedItem{1, "k" + std::to_string(i - 1)}));
    }
}

// The expected chain is the JSON text, compared character by character, blanks included.
struct ChainCase {
    std::string name;
    std::vector<std::string> components;
    std::string chain;
};

void PrintTo(const ChainCase &row, std::ostream *out) {
    *out << row.name;
}

class GenJson : public testing::TestWithParam<ChainCase> {};

// Each component becomes an object held directly, not in an array, under its predecessor's
// "children". The last has no such member, and no components at all give null.
TEST_P(GenJson, LinksOneLevelPerComponent) {
    EXPECT_EQ(to_ascii_json(gen_json(GetParam().components)), GetParam().chain);
}

INSTANTIATE_TEST_SUITE_P(
    Components, GenJson,
    testing::Values(
        ChainCase{"None", {}, "null"}, ChainCase{"One", {"notes"}, R"({"name": "notes"})"},
        ChainCase{
            "Three",
            {"docs", "img", "a.png"},
            R"({"name": "docs", "children": {"name": "img", "children": {"name": "a.png"}}})"},
        ChainCase{"EmptyComponents",
                  {"", "tmp", ""},
                  R"({"name": "", "children": {"name": "tmp", "children": {"name": ""}}})"}),
    [](const testing::TestParamInfo<ChainCase> &info) { return info.param.name; });

struct SplitCase {
    std::string name;
    std::string key;
    std::vector<std::string> components;
};

void PrintTo(const SplitCase &row, std::ostream *out) {
    *out << row.name;
}

class SplitKey : public testing::TestWithParam<SplitCase> {};

// A key with n slashes gives n + 1 components, so the empty key gives one empty component and not
// an empty list.
TEST_P(SplitKey, KeepsEmptyComponents) {
    EXPECT_EQ(split_key(GetParam().key), GetParam().components);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SplitKey,
    testing::Values(SplitCase{"Empty", "", {""}}, SplitCase{"Plain", "notes", {"notes"}},
                    SplitCase{"OnlySlash", "/", {"", ""}},
                    SplitCase{"Leading", "/lead", {"", "lead"}},
                    SplitCase{"Trailing", "tmp/", {"tmp", ""}},
                    SplitCase{"Doubled", "a//b", {"a", "", "b"}},
                    SplitCase{"Three", "docs/img/a.png", {"docs", "img", "a.png"}}),
    [](const testing::TestParamInfo<SplitCase> &info) { return info.param.name; });

}  // namespace
