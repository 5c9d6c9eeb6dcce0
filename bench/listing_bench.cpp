// The listing path from the node's reply to the shown tree, as show_node_files runs it once the
// reply is in: the reply read (keys and the `links` line), the keys line, the tree rebuilt and
// taken in by the view. The reply body is made before timing, as the transport would have read it.
// Figures per listing size: wall time, and the peak resident memory that the path adds.
// Standard output takes the client's diagnostic lines; send it to /dev/null.
#include <QApplication>
#include <QCoreApplication>
#include <QTreeWidget>

#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/diag.h"
#include "mainwindow/file_tree.h"
#include "net/json_diag.h"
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

}  // namespace

int main(int argc, char **argv) {
    bench::default_to_offscreen_platform();
    QApplication application(argc, argv);
    QTreeWidget tree;
    bench::show_file_tree(tree);

    for (const int count : {100000, 1000000}) {
        net::Outcome outcome;
        outcome.reply = net::Reply{200, listing_body(count), "application/json"};
        tree.clear();
        QCoreApplication::processEvents();

        bench::reset_peak_resident();
        const long before_kib = bench::resident_kib();
        const bench::Clock::time_point start = bench::Clock::now();
        const std::optional<std::vector<std::string>> keys = decide_listing(outcome).value;
        if (!keys || keys->size() != static_cast<std::size_t>(count)) {
            std::fprintf(stderr, "the listing was not read\n");
            return 1;
        }
        diag::line("clicked127.0.0.2");
        diag::line(*keys);
        tree_gen(&tree, *keys);
        QCoreApplication::processEvents();
        const double milliseconds = bench::milliseconds_since(start);
        const long added_kib = bench::peak_resident_kib() - before_kib;

        const std::string key = "listing_" + std::to_string(count);
        bench::result(key + "_body_bytes", static_cast<double>(outcome.reply->body.size()));
        bench::result(key + "_ms", milliseconds);
        bench::result(key + "_peak_added_kib", static_cast<double>(added_kib));
    }
    return 0;
}
