#include "app/client_windows.h"

#include <QObject>
#include <QString>

#include "mainwindow/file_tree.h"
#include "storage/upload_job.h"

void wire_windows(ClientWindows &windows) {
    windows.login_ui.setupUi(&windows.login_window);
    // The tree and the button exist only once a build has succeeded, and the reactions look for
    // them only then: neither notification can be raised before.
    QObject::connect(
        &windows.login_ui, &Ui_LoginWindow::loginSucceeded, &windows.main_ui,
        [&windows] {
            windows.main_ui.login_succeeded(&windows.main_window, &windows.login_window);
        },
        Qt::DirectConnection);
    QObject::connect(
        &windows.main_ui, &Ui_MainWindow::nodeSelected, &windows.main_ui,
        [&windows](const QString &address) { show_node_files(windows.main_ui.tree, address); },
        Qt::DirectConnection);
    QObject::connect(
        &windows.main_ui, &Ui_MainWindow::uploadRequested, &windows.main_ui,
        [&windows] { choose_file(&windows.main_window); }, Qt::DirectConnection);
    QObject::connect(
        &windows.main_ui, &Ui_MainWindow::fileDropped, &windows.main_ui,
        [&windows](const QString &path) { upload_file(&windows.main_window, path); },
        Qt::DirectConnection);
}
