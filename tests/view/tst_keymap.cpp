// The view's key map alone: every binding the platform gives a standard key
// is that key's command, and the keys of no command are left for typing or
// for the window.
#include <QKeyEvent>
#include <QTest>

#include "app/textcontrol.h"

// Checks the translation from a key press to a command by calling TextControl::CommandOf directly
// on key events built on the stack, so no view, document or focus takes part. Two data-driven
// tests feed it: one asks Qt which key combinations the platform binds to each standard key and
// expects one command for each of them, the other gives literal keys and modifiers. A result is
// compared whole, the action together with the flag that tells a selecting movement from a plain
// one. The metatype declaration lets an action travel through the test tables as a column.
Q_DECLARE_METATYPE(KeyCommand::Action)

class KeyMapTest : public QObject {
    Q_OBJECT

private slots:
    void standardKeys_data() {
        using A = KeyCommand;
        using K = QKeySequence;
        QTest::addColumn<int>("key");  // a QKeySequence::StandardKey
        QTest::addColumn<KeyCommand::Action>("action");
        QTest::addColumn<bool>("select");
        // A movement and its selecting twin share an action and differ only in the flag: "next
        // word" expects WordRight with false, "select next word" WordRight with true.
        const struct {
            const char* name;
            K::StandardKey key;
            A::Action action;
            bool select;
        } rows[] = {
            {"undo", K::Undo, A::Undo, false},
            {"redo", K::Redo, A::Redo, false},
            {"cut", K::Cut, A::Cut, false},
            {"copy", K::Copy, A::Copy, false},
            {"paste", K::Paste, A::Paste, false},
            {"select all", K::SelectAll, A::SelectAll, false},
            {"next char", K::MoveToNextChar, A::Right, false},
            {"previous char", K::MoveToPreviousChar, A::Left, false},
            {"select next char", K::SelectNextChar, A::Right, true},
            {"select previous char", K::SelectPreviousChar, A::Left, true},
            {"next word", K::MoveToNextWord, A::WordRight, false},
            {"previous word", K::MoveToPreviousWord, A::WordLeft, false},
            {"select next word", K::SelectNextWord, A::WordRight, true},
            {"select previous word", K::SelectPreviousWord, A::WordLeft, true},
            {"next line", K::MoveToNextLine, A::Down, false},
            {"previous line", K::MoveToPreviousLine, A::Up, false},
            {"select next line", K::SelectNextLine, A::Down, true},
            {"select previous line", K::SelectPreviousLine, A::Up, true},
            {"start of line", K::MoveToStartOfLine, A::LineStart, false},
            {"end of line", K::MoveToEndOfLine, A::LineEnd, false},
            {"select to start of line", K::SelectStartOfLine, A::LineStart, true},
            {"select to end of line", K::SelectEndOfLine, A::LineEnd, true},
            {"start of text", K::MoveToStartOfDocument, A::DocStart, false},
            {"end of text", K::MoveToEndOfDocument, A::DocEnd, false},
            {"select to start of text", K::SelectStartOfDocument, A::DocStart, true},
            {"select to end of text", K::SelectEndOfDocument, A::DocEnd, true},
            {"page down", K::MoveToNextPage, A::PageDown, false},
            {"page up", K::MoveToPreviousPage, A::PageUp, false},
            {"select page down", K::SelectNextPage, A::PageDown, true},
            {"select page up", K::SelectPreviousPage, A::PageUp, true},
            {"delete word before", K::DeleteStartOfWord, A::DeletePreviousWord, false},
            {"delete word after", K::DeleteEndOfWord, A::DeleteNextWord, false},
            {"delete", K::Delete, A::DeleteNext, false},
            {"delete to end of line", K::DeleteEndOfLine, A::DeleteEndOfLine, false},
            {"new paragraph", K::InsertParagraphSeparator, A::InsertParagraph, false},
            {"line separator", K::InsertLineSeparator, A::InsertLineSeparator, false},
        };
        // QTest checks each streamed value against its column's type, so the order must stay key,
        // action, select, and the key goes in as an int.
        for (const auto& r : rows) QTest::newRow(r.name) << int(r.key) << r.action << r.select;
    }
    void standardKeys() {
        QFETCH(int, key);
        QFETCH(KeyCommand::Action, action);
        QFETCH(bool, select);
        const QList<QKeySequence> bindings = QKeySequence::keyBindings(static_cast<QKeySequence::StandardKey>(key));
        // Without the skip, an empty list would run the loop zero times and the row would pass
        // with nothing checked.
        if (bindings.isEmpty()) QSKIP("no binding on this platform");
        for (const QKeySequence& binding : bindings) {
            // Only the first combination of a binding is played. Where Ctrl+Shift+Right is bound
            // to "select next word", the event holds Key_Right with Ctrl and Shift, and the
            // expected command is WordRight with select true.
            QKeyEvent e(QEvent::KeyPress, binding[0].key(), binding[0].keyboardModifiers());
            const KeyCommand c = TextControl::CommandOf(&e);
            // The parentheses keep the comma inside the braces from splitting the macro's
            // arguments. A failure names the binding, since one row may try several.
            QVERIFY2(c == (KeyCommand{action, select}), qPrintable(binding.toString()));
        }
    }

    // Backspace is no standard key: alone or with Shift it deletes backwards;
    // keys of no command are text to type, or the window's shortcuts.
    void otherKeys_data() {
        // Here the number is a Qt::Key, not a StandardKey as in the other table.
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<KeyCommand::Action>("action");
        QTest::newRow("backspace") << int(Qt::Key_Backspace) << int(Qt::NoModifier) << KeyCommand::DeletePrevious;
        QTest::newRow("shift+backspace") << int(Qt::Key_Backspace) << int(Qt::ShiftModifier) << KeyCommand::DeletePrevious;
        QTest::newRow("a shifted letter") << int(Qt::Key_A) << int(Qt::ShiftModifier) << KeyCommand::None;
        QTest::newRow("a letter") << int(Qt::Key_A) << int(Qt::NoModifier) << KeyCommand::None;
        QTest::newRow("tab") << int(Qt::Key_Tab) << int(Qt::NoModifier) << KeyCommand::None;
        QTest::newRow("ctrl+s") << int(Qt::Key_S) << int(Qt::ControlModifier) << KeyCommand::None;
    }
    void otherKeys() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(KeyCommand::Action, action);
        QKeyEvent e(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers));
        // The flag is false for every row, so Shift with Backspace or a letter must not count as
        // selecting.
        QCOMPARE(TextControl::CommandOf(&e), (KeyCommand{action, false}));
    }
};

// The bindings come from the platform theme, which needs a GUI application object to exist.
QTEST_MAIN(KeyMapTest)
#include "tst_keymap.moc"
