// The listing path from the node's reply to the shown tree, as show_node_files runs it once the
// reply is in: the reply read (keys and the `links` line), the keys line, the tree rebuilt and
// taken in by the view; against the tree alone, rebuilt from the same keys already in memory. The
// reply body is made before timing, as the transport would have read it. Figures per listing
// size, medians of alternating runs: processor time, and the peak resident memory that each adds.
// Then one entry with a million members beside its key, the same path. Standard output takes the
// client's diagnostic lines; send it to /dev/null.
//   wendrake_bench_listing >/dev/null
#include <QApplication>
#include <QCoreApplication>
#include <QTreeWidget>

#include <malloc.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/diag.h"
#include "mainwindow/file_tree.h"
#include "net/json_diag.h"
#include "net/text_list.h"
#include "net/transport.h"
#include "storage/node_replies.h"

namespace {

// A 200 listing reply of `count` keys of 1 to 4 components, as a node writes it.
std::string listing_body(int count) {
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> depth_of(1, 4);
    std::uniform_int_distribution<int> folder_of(0, 9);
    std::string body = R"({"links": [)";
    for (int i = 0; i < count; ++i) {
        body += i == 0 ? "" : ", ";
        body += R"({"key": ")";
        for (int level = depth_of(random); level > 1; --level) {
            body += "dir" + std::to_string(folder_of(random)) + "/";
        }
        body += "file" + std::to_string(i) + R"(.bin", "size": 4194304})";
    }
    body += "]}";
    return body;
}

// A 200 listing reply of one entry: its key and `count` more members.
std::string wide_body(int count) {
    std::string body = R"({"links": [{"key": "wide")";
    for (int i = 0; i < count; ++i) {
        body += R"(, "m)" + std::to_string(i) + R"(": 4194304)";
    }
    body += "}]}";
    return body;
}

// What one run of `path` cost: processor time and the peak resident memory it added, starting
// from an empty shown tree and a heap that gave back what earlier runs freed.
struct Cost {
    double milliseconds;
    double added_kib;
};

template <typename Path>
Cost measure(QTreeWidget &tree, Path path) {
    clear_tree(&tree);
    QCoreApplication::processEvents();
    malloc_trim(0);
    bench::reset_peak_resident();
    const long before_kib = bench::resident_kib();
    const double start = bench::thread_cpu_milliseconds();
    path();
    QCoreApplication::processEvents();
    return {bench::thread_cpu_milliseconds() - start,
            static_cast<double>(bench::peak_resident_kib() - before_kib)};
}

}  // namespace

int main(int argc, char **argv) {
    bench::default_to_offscreen_platform();
    QApplication application(argc, argv);
    QTreeWidget tree;
    bench::show_file_tree(tree);

    for (const int count : {100000, 1000000}) {
        net::Outcome outcome;
        outcome.reply = net::Reply{200, listing_body(count), "application/json"};
        // The same keys already in memory, for the tree alone.
        const std::optional<TextList> in_memory = decide_listing(outcome).value;
        if (!in_memory || in_memory->size() != static_cast<std::size_t>(count)) {
            std::fprintf(stderr, "the listing was not read\n");
            return 1;
        }

        std::vector<double> path_ms;
        std::vector<double> path_kib;
        std::vector<double> tree_ms;
        std::vector<double> tree_kib;
        const int runs = count >= 1000000 ? 3 : 5;
        for (int run = 0; run < runs; ++run) {
            const Cost alone = measure(tree, [&] { tree_gen(&tree, *in_memory); });
            const Cost whole = measure(tree, [&] {
                const std::optional<TextList> keys = decide_listing(outcome).value;
                diag::line("clicked127.0.0.2");
                diag::line(*keys);
                tree_gen(&tree, *keys);
            });
            tree_ms.push_back(alone.milliseconds);
            tree_kib.push_back(alone.added_kib);
            path_ms.push_back(whole.milliseconds);
            path_kib.push_back(whole.added_kib);
        }

        const std::string key = "listing_" + std::to_string(count);
        bench::result(key + "_body_bytes", static_cast<double>(outcome.reply->body.size()));
        bench::result(key + "_ms", bench::median(path_ms));
        bench::result(key + "_peak_added_kib", bench::median(path_kib));
        bench::result(key + "_tree_ms", bench::median(tree_ms));
        bench::result(key + "_tree_peak_added_kib", bench::median(tree_kib));
    }

    net::Outcome wide;
    wide.reply = net::Reply{200, wide_body(1000000), "application/json"};
    std::vector<double> wide_ms;
    bool read = true;
    for (int run = 0; run < 3; ++run) {
        wide_ms.push_back(measure(tree, [&] {
                              const std::optional<TextList> keys = decide_listing(wide).value;
                              read = read && keys && keys->size() == 1;
                              diag::line("clicked127.0.0.2");
                              diag::line(keys.value_or(TextList{}));
                              tree_gen(&tree, keys.value_or(TextList{}));
                          }).milliseconds);
    }
    if (!read) {
        std::fprintf(stderr, "the wide listing was not read\n");
        return 1;
    }
    bench::result("listing_wide_body_bytes", static_cast<double>(wide.reply->body.size()));
    bench::result("listing_wide_ms", bench::median(wide_ms));
    return 0;
}
