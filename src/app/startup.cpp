#include "app/startup.h"

#include <QApplication>
#include <QFont>
#include <QMainWindow>

#include "account/login_window.h"
#include "mainwindow/main_window.h"

int start_client(int argc, char **argv) {
    QApplication application(argc, argv);
    // Ties the windows to the installed desktop entry, so a desktop shows its name and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(WENDRAKE_APP_ID));
    // The windows ask for "YouYuan" at fixed sizes. Where it is missing, a narrow sans serif
    // keeps labels such as "PassWord" within their boxes; the platform's matching picks the
    // rest.
    QFont::insertSubstitutions(QStringLiteral("YouYuan"), {QStringLiteral("Liberation Sans Narrow"),
                                                           QStringLiteral("Nimbus Sans Narrow")});

    Ui_MainWindow main_ui;
    QMainWindow main_window;
    QMainWindow login_window;
    Ui_LoginWindow login_ui;

    login_ui.setupUi(&login_window);
    QObject::connect(
        &login_ui, &Ui_LoginWindow::loginSucceeded, &main_ui,
        [&] { main_ui.login_succeeded(&main_window, &login_window); }, Qt::DirectConnection);

    login_window.show();
    return application.exec();
}
