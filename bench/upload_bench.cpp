// The client's upload path, run as the client runs it: the login window signs in, the main
// window fetches the node list, the first node is selected (its listing fetched), then a
// FileIPfs job uploads the file under its progress dialog. Usage:
//   wendrake_bench_upload MAIL FILE   times the job and reports the peak resident memory
//   wendrake_bench_upload MAIL        the idle client: the same without the upload
// The password comes as one line on standard input; staging files go to the working directory.
#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QString>

#include <cstdio>
#include <iostream>
#include <string>

#include "app/client_windows.h"
#include "bench_support.h"
#include "storage/file_ipfs.h"

int main(int argc, char **argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s MAIL [FILE] < password\n", argv[0]);
        return 2;
    }
    std::string password;
    std::getline(std::cin, password);

    bench::default_to_offscreen_platform();
    QApplication application(argc, argv);
    bench::BoxDismisser dismisser;

    ClientWindows windows;
    wire_windows(windows);
    auto &[main_ui, main_window, login_window, login_ui] = windows;
    login_window.show();

    login_ui.lineEdit->setText(QString::fromStdString(argv[1]));
    login_ui.lineEdit_2->setText(QString::fromStdString(password));
    login_ui.do_login();
    if (!main_window.isVisible() || main_ui.q_list.isEmpty()) {
        std::fprintf(stderr, "the login or the node list failed\n");
        return 1;
    }
    main_ui.clicked(main_ui.listView->model()->index(0, 0));
    QApplication::processEvents();

    if (argc == 3) {
        FileIPfs job(&main_window, QString::fromLocal8Bit(argv[2]));
        const bench::Clock::time_point start = bench::Clock::now();
        const bool done = job.main();
        const double milliseconds = bench::milliseconds_since(start);
        if (!done) {
            std::fprintf(stderr, "the upload failed\n");
            return 1;
        }
        bench::result("upload_seconds", milliseconds / 1000);
        bench::result("upload_bytes", static_cast<double>(job.size));
    }
    bench::result("peak_kib", static_cast<double>(bench::peak_resident_kib()));
    return 0;
}
