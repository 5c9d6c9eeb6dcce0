// The rebuild of the node file tree from a listing against the bare creation of the same items,
// in processor time. Both start from an empty tree; the bare creation makes the very structure the
// rebuild made, from a list of (parent, text) without any matching, converting the texts the same
// way and creating each item the same way (mod_child). With arguments, one row alone, for a
// profiler:
//   wendrake_bench_tree [flat|nested COUNT RUNS]
#include <QApplication>
#include <QCoreApplication>
#include <QStringList>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "mainwindow/file_tree.h"

namespace {

std::vector<std::string> flat_keys(int count) {
    std::vector<std::string> keys;
    keys.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        keys.push_back("k/" + std::to_string(i));
    }
    return keys;
}

// Paths of 1 to 6 components: folders drawn from ten names per level, so that keys share
// folders as real listings do, and a file name of its own at the end.
std::vector<std::string> nested_keys(int count) {
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> depth_of(1, 6);
    std::uniform_int_distribution<int> folder_of(0, 9);
    std::vector<std::string> keys;
    keys.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        std::string key;
        for (int level = depth_of(random); level > 1; --level) {
            key += "dir" + std::to_string(folder_of(random)) + "/";
        }
        keys.push_back(key + "file" + std::to_string(i) + ".bin");
    }
    return keys;
}

struct Slot {
    std::size_t parent;  // 0: the root, n: the n-th slot
    std::string text;

    bool operator==(const Slot &other) const {
        return parent == other.parent && text == other.text;
    }
};

// The items below the root in pre-order, each with the number of its parent.
std::vector<Slot> layout_of(const QTreeWidget &tree) {
    std::vector<Slot> placed;
    // Items still to number, with the number of their parent; children go in reversed, so that
    // they come out in order.
    std::vector<std::pair<const QTreeWidgetItem *, std::size_t>> pending;
    const auto push_children = [&pending](const QTreeWidgetItem *item, std::size_t number) {
        for (int i = item->childCount() - 1; i >= 0; --i) {
            pending.emplace_back(item->child(i), number);
        }
    };
    push_children(tree.topLevelItem(0), 0);
    while (!pending.empty()) {
        const auto [item, parent] = pending.back();
        pending.pop_back();
        placed.push_back({parent, item->text(0).toStdString()});
        push_children(item, placed.size());
    }
    return placed;
}

void build_bare(QTreeWidget &tree, const std::vector<Slot> &placed) {
    auto root = std::make_unique<QTreeWidgetItem>(QStringList{QStringLiteral("local")});
    std::vector<QTreeWidgetItem *> items;
    items.reserve(placed.size() + 1);
    items.push_back(root.get());
    for (const Slot &slot : placed) {
        items.push_back(mod_child(items[slot.parent], QString::fromStdString(slot.text)));
    }
    tree.addTopLevelItem(root.release());
}

// Runs `build` on an emptied tree and lets the view take in the new content; the processor time
// that took.
template <typename Build>
double timed_build(QTreeWidget &tree, Build build) {
    tree.clear();
    QCoreApplication::processEvents();
    const double start = bench::thread_cpu_milliseconds();
    build();
    QCoreApplication::processEvents();
    return bench::thread_cpu_milliseconds() - start;
}

struct Shape {
    const char *name;
    std::vector<std::string> (*keys)(int count);
};

}  // namespace

int main(int argc, char **argv) {
    bench::default_to_offscreen_platform();
    QApplication application(argc, argv);
    QTreeWidget tree;
    bench::show_file_tree(tree);

    std::vector<Shape> shapes = {Shape{"flat", flat_keys}, Shape{"nested", nested_keys}};
    std::vector<int> counts = {10000, 100000};
    int only_runs = 0;
    if (argc == 4) {
        const std::string name = argv[1];
        shapes.erase(std::remove_if(shapes.begin(), shapes.end(),
                                    [&](const Shape &shape) { return shape.name != name; }),
                     shapes.end());
        counts = {std::stoi(argv[2])};
        only_runs = std::stoi(argv[3]);
    }
    for (const Shape &shape : shapes) {
        for (const int count : counts) {
            const TextList keys(shape.keys(count));
            tree_gen(&tree, keys);
            const std::vector<Slot> layout = layout_of(tree);
            build_bare(tree, layout);
            // clear() has not run: the bare root is the second top-level item.
            delete tree.takeTopLevelItem(0);
            if (tree.topLevelItemCount() != 1 || layout_of(tree) != layout) {
                std::fprintf(stderr, "the bare creation does not make the rebuilt tree\n");
                return 1;
            }

            std::vector<double> rebuild;
            std::vector<double> bare;
            const int runs = only_runs > 0 ? only_runs : count >= 100000 ? 7 : 21;
            for (int run = 0; run < runs; ++run) {
                rebuild.push_back(timed_build(tree, [&] { tree_gen(&tree, keys); }));
                bare.push_back(timed_build(tree, [&] { build_bare(tree, layout); }));
            }
            const std::string key = std::string("tree_") + shape.name + "_" + std::to_string(count);
            bench::result(key + "_items", static_cast<double>(layout.size()));
            bench::result(key + "_rebuild_ms", bench::median(rebuild));
            bench::result(key + "_bare_ms", bench::median(bare));
        }
    }
    return 0;
}
