#include "app/startup.h"

#include <QApplication>
#include <QFont>

#include "app/client_windows.h"
#include "app/screen_scaling.h"

int start_client(int argc, char **argv) {
    // Qt reads these when the application object is made. Where it scales, the fixed geometry
    // and the fonts grow together, so no text outgrows its box.
    enable_screen_scaling();
    QApplication application(argc, argv);
    // Ties the windows to the installed desktop entry, so a desktop shows its name and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(WENDRAKE_APP_ID));
    // The windows ask for "YouYuan" at fixed sizes. Where it is missing, a narrow sans serif
    // keeps labels such as "PassWord" within their boxes; the platform's matching picks the
    // rest.
    QFont::insertSubstitutions(QStringLiteral("YouYuan"), {QStringLiteral("Liberation Sans Narrow"),
                                                           QStringLiteral("Nimbus Sans Narrow")});

    ClientWindows windows;
    wire_windows(windows);
    windows.login_window.show();
    return application.exec();
}
