// The menu bar's Alt key while a screen reader listens.
#pragma once

#include <QObject>

class QMainWindow;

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
