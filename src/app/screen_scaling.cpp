#include "app/screen_scaling.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QString>

#include <cstdlib>
#include <string>

namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The root window's X resources on the display that Qt's X11 platform will open.
std::string root_window_resources() {
    int screen_number = 0;
    xcb_connection_t *connection = xcb_connect(nullptr, &screen_number);
    std::string resources;
    if (xcb_connection_has_error(connection) == 0) {
        xcb_screen_iterator_t screen = xcb_setup_roots_iterator(xcb_get_setup(connection));
        for (int i = 0; i < screen_number && screen.rem > 0; ++i) {
            xcb_screen_next(&screen);
        }
        if (screen.rem > 0) {
            // The length is counted in 4-byte units: far more than any resource database.
            const xcb_get_property_cookie_t cookie =
                xcb_get_property(connection, 0, screen.data->root, XCB_ATOM_RESOURCE_MANAGER,
                                 XCB_ATOM_STRING, 0, 1u << 22);
            if (xcb_get_property_reply_t *reply =
                    xcb_get_property_reply(connection, cookie, nullptr)) {
                resources.assign(static_cast<const char *>(xcb_get_property_value(reply)),
                                 static_cast<std::size_t>(xcb_get_property_value_length(reply)));
                std::free(reply);
            }
        }
    }
    xcb_disconnect(connection);
    return resources;
}

bool runs_on_x11() {
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    return platform.isEmpty() || platform.startsWith(QStringLiteral("xcb"));
}

}  // namespace

bool states_xft_dpi(std::string_view resources) {
    // Read as Qt's X11 platform reads it: a line "Xft.dpi:", a tab and a whole number.
    constexpr std::string_view kName = "Xft.dpi:\t";
    while (!resources.empty()) {
        const auto end = resources.find('\n');
        const std::string_view line = resources.substr(0, end);
        resources = end == std::string_view::npos ? std::string_view() : resources.substr(end + 1);
        if (line.substr(0, kName.size()) != kName) {
            continue;
        }
        const std::string_view value = trimmed(line.substr(kName.size()));
        return !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos &&
               value.find_first_not_of('0') != std::string_view::npos;
    }
    return false;
}

void enable_screen_scaling() {
    // Qt scales by the logical dpi over 96. On X11 that is Xft.dpi where the desktop sets it, and
    // otherwise the dpi the X server derives from the screen's stated size in millimetres (100 on
    // Xvfb, whatever a monitor reports elsewhere), which would make a 640 x 480 window 667 x 500
    // on a screen that asked for nothing. So there the windows scale only by a stated dpi.
    if (runs_on_x11() && !states_xft_dpi(root_window_resources())) {
        return;
    }
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
}
