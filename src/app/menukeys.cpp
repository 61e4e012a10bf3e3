#include "app/menukeys.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMainWindow>
#include <QWindow>

LateAltCopies::LateAltCopies(QMainWindow& window) : QObject(&window), window_(window) {
    QCoreApplication::instance()->installEventFilter(this);
}

bool LateAltCopies::eventFilter(QObject* receiver, QEvent* event) {
    const QEvent::Type type = event->type();
    if ((type != QEvent::KeyPress && type != QEvent::KeyRelease) || event->spontaneous()) return false;
    // The bridge sees a key where it comes in, at the window, and posts its
    // copy there; what the window hands on to its widgets is not touched.
    if (receiver != window_.windowHandle()) return false;
    const int key = static_cast<QKeyEvent*>(event)->key();
    return key == Qt::Key_Alt || key == Qt::Key_Meta;
}
