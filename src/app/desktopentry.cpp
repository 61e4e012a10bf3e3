#include "app/desktopentry.h"

#include <QGuiApplication>
#include <QIcon>

void TieToDesktopEntry() {
    QGuiApplication::setDesktopFileName(QStringLiteral(PROJECT1_APP_ID));
    // The SVG as installed under hicolor/scalable/apps; Qt draws it through
    // its SVG icon engine (libqt6svg6) at whatever size is asked for.
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/" PROJECT1_APP_ID ".svg")));
}
