// The menu bar from the keyboard: F10, and the Alt key while a screen
// reader listens.
#pragma once

#include <QObject>

class QMainWindow;

// F10 opens the first menu of the window's menu bar, as in GNOME and KDE
// programs, and the arrows go on from there (Left and Right to the other
// menus). The menu items have no access keys and no shortcuts, and on a
// style that gives the menu bar no Alt navigation nothing else reaches the
// menus without a mouse. A window shortcut rather than an action, so that
// no menu item's caption shows it; a dialog in front keeps its own F10.
void OpenFirstMenuOnF10(QMainWindow& window);

// With assistive technology on, Qt's AT-SPI bridge holds every key event
// back until the accessibility registry has answered, then posts a copy of
// it to the window. The menu bar does not wait: it sees Alt go down in the
// shortcut check and come up before the bridge does, and toggles its
// keyboard mode then. The late copies of that Alt are a second press and
// release to it; once they come after the real release (whenever the
// registry answers slower than the key is let go, as on a busy machine),
// they toggle the mode off again and Alt, Down opens nothing. A lone Alt or
// Meta means nothing else to the main window, so the copies posted to it
// are dropped; those posted to a menu or a dialog are left alone.
class LateAltCopies : public QObject {
public:
    explicit LateAltCopies(QMainWindow& window);

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override;

private:
    QMainWindow& window_;
};
