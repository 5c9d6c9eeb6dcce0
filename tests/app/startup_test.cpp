// Start-up and its end: the program shows the login window alone, names its installed desktop
// entry, and closing the window before any login ends the event loop with status 0 without a
// request to the account service.
//
// The program creates its own application object, so this test has its own main(): it runs the
// client as the program does and closes the login window from inside the event loop.
#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>

#include <iostream>
#include <string>

#include "app/startup.h"
#include "core/settings.h"
#include "support/endpoint.h"
#include "support/tls_peer.h"

namespace {

std::string problem;  // what went wrong, empty while all is well
bool closed = false;

// Once the loop runs: the only visible window must be the login window; the test closes it as
// the user would. When something else shows, the loop is ended with a failing status.
void close_the_login_window() {
    QWidgetList visible;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible()) {
            visible.append(widget);
        }
    }
    if (visible.size() != 1 || visible[0]->objectName() != QStringLiteral("Wendrake") ||
        visible[0]->windowTitle() != QStringLiteral("Login")) {
        problem = "the login window is not the one visible window at start-up";
        QCoreApplication::exit(1);
        return;
    }
    // The desktop ties the windows to the entry of this name, which the build installs.
    if (!QFileInfo::exists(QStringLiteral(DESKTOP_ENTRY_DIR "/") +
                           QGuiApplication::desktopFileName() + QStringLiteral(".desktop"))) {
        problem = "the windows name no desktop entry that the build installs";
        QCoreApplication::exit(1);
        return;
    }
    closed = visible[0]->close();
}

void close_once_running() {
    QTimer::singleShot(0, &close_the_login_window);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(close_once_running)

int main(int argc, char **argv) {
    const testing_support::Endpoint account =
        testing_support::endpoint_of(settings::account_base_url);
    testing_support::TlsPeer peer(account.host, account.port);

    const int status = start_client(argc, argv);

    if (problem.empty() && !closed) {
        problem = "the login window did not close";
    }
    if (problem.empty() && status != 0) {
        problem = "the event loop ended with status " + std::to_string(status);
    }
    if (problem.empty() && !peer.requests().empty()) {
        problem = "a request reached the account service";
    }
    if (!problem.empty()) {
        std::cerr << "FAIL: " << problem << '\n';
        return 1;
    }
    std::cout << "PASS: closing the login window ended the program with status 0\n";
    return 0;
}
