#include "app/menukeys.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenuBar>
#include <QShortcut>
#include <QWindow>

void OpenFirstMenuOnF10(QMainWindow& window) {
    auto* key = new QShortcut(QKeySequence(Qt::Key_F10), &window);
    key->setContext(Qt::WindowShortcut);
    QObject::connect(key, &QShortcut::activated, &window, [&window] {
        QMenuBar* bar = window.menuBar();
        for (QAction* menu : bar->actions()) {
            if (menu->isVisible() && menu->isEnabled() && !menu->isSeparator()) {
                // Opens its menu as a click would; the menu then has the keys.
                bar->setActiveAction(menu);
                return;
            }
        }
    });
}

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
