#include "account/registration_page.h"

#include <QByteArray>
#include <QDesktopServices>
#include <QUrl>

#include "core/settings.h"

void open_registration_page() {
    // The address is already in its encoded form; strict parsing keeps it byte for byte,
    // "#/Zendric" included as the fragment that the page's router reads.
    QDesktopServices::openUrl(
        QUrl::fromEncoded(QByteArray::fromStdString(settings::tavish_url()), QUrl::StrictMode));
}
