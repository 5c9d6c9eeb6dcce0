// "*" on the root of a shown file tree whose root has one folder per key (keys "<n>/file", as a
// node that keeps one folder per upload lists them), against building that tree: processor time,
// each including the layout the view then makes. Medians of alternating runs per size.
//   wendrake_bench_expand
#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QTreeWidgetItem>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "mainwindow/file_tree.h"
#include "net/text_list.h"

namespace {

TextList folder_keys(int count) {
    TextList keys;
    for (int i = 0; i < count; ++i) {
        keys.push_back(std::to_string(i) + "/file");
    }
    return keys;
}

double timed(const std::function<void()> &step) {
    const double start = bench::thread_cpu_milliseconds();
    step();
    QCoreApplication::processEvents();
    return bench::thread_cpu_milliseconds() - start;
}

}  // namespace

int main(int argc, char **argv) {
    bench::default_to_offscreen_platform();
    QApplication application(argc, argv);
    FileTreeWidget tree;
    bench::show_file_tree(tree);

    for (const int count : {100000, 1000000}) {
        const TextList keys = folder_keys(count);
        std::vector<double> build_ms;
        std::vector<double> expand_ms;
        const int runs = count >= 1000000 ? 3 : 5;
        for (int run = 0; run < runs; ++run) {
            clear_tree(&tree);
            QCoreApplication::processEvents();
            build_ms.push_back(timed([&] { tree_gen(&tree, keys); }));
            QTreeWidgetItem *root = tree.topLevelItem(0);
            tree.setCurrentItem(root);
            QCoreApplication::processEvents();
            expand_ms.push_back(timed([&] {
                QKeyEvent star(QEvent::KeyPress, Qt::Key_Asterisk, Qt::NoModifier, "*");
                QCoreApplication::sendEvent(&tree, &star);
            }));
            if (!root->child(count - 1)->isExpanded()) {
                std::fprintf(stderr, "\"*\" did not expand the last folder\n");
                return 1;
            }
        }
        const std::string key = "expand_" + std::to_string(count);
        bench::result(key + "_build_ms", bench::median(build_ms));
        bench::result(key + "_ms", bench::median(expand_ms));
    }
    return 0;
}
