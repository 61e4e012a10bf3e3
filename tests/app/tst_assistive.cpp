// What the editor's view tells assistive technology and how it takes input
// methods, played beside a QPlainTextEdit set up the same way: the same keys
// and input-method events must give the same accessibility events (their
// class, place and text) and the same pre-edit, caret and selection.
#include <QAccessible>
#include <QAccessibleEditableTextInterface>
#include <QAccessibleTextInterface>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QInputMethodEvent>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTextCharFormat>
#include <functional>
#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include "app/textview.h"
#include "core/linelist.h"
#include "editorfont.h"

namespace {

// One event as a line of text: its kind, and the place and text it carries.
// A text event of the wrong class (the base class with a text type) is a
// line of its own, which no expectation holds: assistive bridges cast by type.
QString Describe(QAccessibleEvent* e) {
    switch (e->type()) {
    case QAccessible::TextInserted:
        if (auto* t = dynamic_cast<QAccessibleTextInsertEvent*>(e))
            return QString("insert %1 '%2'").arg(t->changePosition()).arg(t->textInserted());
        return "insert of the wrong class";
    case QAccessible::TextRemoved:
        if (auto* t = dynamic_cast<QAccessibleTextRemoveEvent*>(e))
            return QString("remove %1 '%2'").arg(t->changePosition()).arg(t->textRemoved());
        return "remove of the wrong class";
    case QAccessible::TextUpdated:
        if (auto* t = dynamic_cast<QAccessibleTextUpdateEvent*>(e))
            return QString("update %1 '%2' -> '%3'").arg(t->changePosition()).arg(t->textRemoved(), t->textInserted());
        return "update of the wrong class";
    case QAccessible::TextCaretMoved:
        if (auto* t = dynamic_cast<QAccessibleTextCursorEvent*>(e)) return QString("caret %1").arg(t->cursorPosition());
        return "caret of the wrong class";
    case QAccessible::TextSelectionChanged:
        if (auto* t = dynamic_cast<QAccessibleTextSelectionEvent*>(e))
            return QString("selection %1-%2").arg(t->selectionStart()).arg(t->selectionEnd());
        return "selection of the wrong class";
    default:
        return {};
    }
}

std::map<QObject*, QStringList>* g_events = nullptr;

void Record(QAccessibleEvent* e) {
    // QPlainTextEdit tells a line break as a paragraph separator; its text
    // interface, and the view's, as '\n'.
    const QString line = Describe(e).replace(QChar::ParagraphSeparator, u'\n');
    if (g_events && !line.isEmpty()) (*g_events)[e->object()] << line;
}

// The text changes of a list, without caret and selection events.
QStringList Changes(const QStringList& events) {
    QStringList out;
    for (const QString& e : events)
        if (!e.startsWith("caret") && !e.startsWith("selection")) out << e;
    return out;
}

QString Last(const QStringList& events, const QString& kind) {
    for (auto it = events.crbegin(); it != events.crend(); ++it)
        if (it->startsWith(kind)) return *it;
    return {};
}

// QPlainTextEdit tells the removed text as spaces, one for each unit.
QString Spaced(const QString& event) {
    static const QRegularExpression removed("^(remove|update) (\\d+) '([^']*)'");
    const auto m = removed.match(event);
    if (!m.hasMatch()) return event;
    return event.left(m.capturedStart(3)) + QString(m.capturedLength(3), u' ') + event.mid(m.capturedEnd(3));
}

std::string Utf8(const QString& s) { return s.toUtf8().toStdString(); }

}  // namespace

class AssistiveTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TextView> v_;
    std::unique_ptr<QPlainTextEdit> peer_;
    std::map<QObject*, QStringList> events_;

    void ShowBoth(const QString& text) {
        for (QWidget* w : {static_cast<QWidget*>(v_.get()), static_cast<QWidget*>(peer_.get())}) {
            w->setFont(EditorFont());
            w->resize(600, 300);
            w->show();
            QVERIFY(QTest::qWaitForWindowExposed(w));
        }
        peer_->setPlainText(text);
        v_->document().Load(Utf8(text));
        v_->document().ClearHistory();
        events_.clear();
    }
    // Runs the same action on both widgets.
    void OnBoth(const std::function<void(QWidget*)>& action) {
        for (QWidget* w : {static_cast<QWidget*>(peer_.get()), static_cast<QWidget*>(v_.get())}) {
            w->activateWindow();
            w->setFocus();
            action(w);
        }
    }

private slots:
    void initTestCase() {
        QAccessible::installUpdateHandler(Record);
        // As a screen reader would: the platform's accessibility switched on.
        QPlatformAccessibility* platform = QGuiApplicationPrivate::platformIntegration()->accessibility();
        QVERIFY(platform);
        platform->setActive(true);
        QVERIFY(QAccessible::isActive());
        g_events = &events_;
    }
    void cleanupTestCase() {
        g_events = nullptr;
        QAccessible::installUpdateHandler(nullptr);
    }
    void init() {
        v_ = std::make_unique<TextView>();
        peer_ = std::make_unique<QPlainTextEdit>();
    }
    void cleanup() {
        v_.reset();
        peer_.reset();
    }

    // Keys, a paste, undo and redo: every text event of the view is of the
    // right class and says what QPlainTextEdit says (where QPlainTextEdit
    // tells spaces for the removed text, the view tells the text itself), and
    // the caret and the selection end where QPlainTextEdit's do.
    void textEventsAsQPlainTextEdit_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("keys");  // one letter a key, see below
        QTest::addColumn<QStringList>("changes");
        QTest::newRow("typing") << "ab\ncd" << "EtT" << QStringList{"insert 5 'я'", "insert 6 '😀'"};
        QTest::newRow("backspace and delete")
            << "añb😀c" << "EBHD" << QStringList{"remove 5 'c'", "remove 0 'a'"};
        QTest::newRow("typing over a selection") << "one two" << "ESSt" << QStringList{"update 5 'wo' -> 'я'"};
        QTest::newRow("return") << "ab" << "HrR" << QStringList{"insert 1 '\n'"};
        QTest::newRow("paste") << "xy" << "HrP" << QStringList{"insert 1 'Ж\nз'"};
        QTest::newRow("select all and delete") << "ab\nвг" << "AD" << QStringList{"remove 0 'ab\nвг'"};
        QTest::newRow("undo and redo")
            << "ab" << "EtZY" << QStringList{"insert 2 'я'", "remove 2 'я'", "insert 2 'я'"};
    }
    void textEventsAsQPlainTextEdit() {
        QFETCH(QString, start);
        QFETCH(QString, keys);
        QFETCH(QStringList, changes);
        ShowBoth(start);
        QGuiApplication::clipboard()->setText("Ж\nз");
        for (const QChar k : keys) {
            OnBoth([k](QWidget* w) {
                switch (k.unicode()) {
                case 'E': return QTest::keyClick(w, Qt::Key_End, Qt::ControlModifier);
                case 'H': return QTest::keyClick(w, Qt::Key_Home, Qt::ControlModifier);
                case 'r': return QTest::keyClick(w, Qt::Key_Right);
                case 'S': return QTest::keyClick(w, Qt::Key_Left, Qt::ShiftModifier);
                case 'B': return QTest::keyClick(w, Qt::Key_Backspace);
                case 'D': return QTest::keyClick(w, Qt::Key_Delete);
                case 'R': return QTest::keyClick(w, Qt::Key_Return);
                case 'A': return QTest::keySequence(w, QKeySequence::SelectAll);
                case 'P': return QTest::keySequence(w, QKeySequence::Paste);
                case 'Z': return QTest::keySequence(w, QKeySequence::Undo);
                case 'Y': return QTest::keySequence(w, QKeySequence::Redo);
                case 't': return QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, QString("я"), Qt::NoModifier);
                case 'T': return QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, QString("😀"), Qt::NoModifier);
                }
            });
        }
        const QStringList mine = events_[v_.get()], theirs = events_[peer_.get()];
        QCOMPARE(Changes(mine), changes);
        QStringList spaced;
        for (const QString& e : Changes(mine)) spaced << Spaced(e);
        QCOMPARE(spaced, Changes(theirs));
        QCOMPARE(Last(mine, "caret"), Last(theirs, "caret"));
        for (const QString& e : mine) QVERIFY2(!e.contains("wrong class"), qPrintable(e));
    }

    // Selections are told with the caret's place, as QPlainTextEdit tells them.
    void selectionEvents() {
        ShowBoth("one two\nthree");
        OnBoth([](QWidget* w) {
            QTest::keyClick(w, Qt::Key_Right, Qt::ShiftModifier);
            QTest::keyClick(w, Qt::Key_Right, Qt::ShiftModifier | Qt::ControlModifier);
        });
        QCOMPARE(Last(events_[v_.get()], "selection"), Last(events_[peer_.get()], "selection"));
        OnBoth([](QWidget* w) { QTest::keyClick(w, Qt::Key_Left); });
        QCOMPARE(Last(events_[v_.get()], "selection"), Last(events_[peer_.get()], "selection"));
        QCOMPARE(Last(events_[v_.get()], "caret"), "caret 0");
    }

    // Every edit of the view tells its caret once, when it is done: one
    // cursorPositionChanged and one caret event, however many changes of the
    // text it made on the way.
    void caretToldOncePerEdit_data() {
        QTest::addColumn<QString>("edit");
        QTest::addColumn<int>("anchor");  // the selection before the edit, in "one two\nthree"
        QTest::addColumn<int>("position");
        QTest::newRow("typing") << "type" << 3 << 3;
        QTest::newRow("typing over a selection") << "type" << 4 << 7;
        QTest::newRow("backspace") << "backspace" << 3 << 3;
        QTest::newRow("paste over a selection") << "paste" << 4 << 7;
        QTest::newRow("undo of a replaced selection") << "undo" << 4 << 7;
        QTest::newRow("input method commit over a selection") << "commit" << 4 << 7;
        QTest::newRow("insert too large to tell as text") << "huge" << 3 << 3;
        QTest::newRow("drop moving the selection") << "drop" << 0 << 3;
    }
    void caretToldOncePerEdit() {
        QFETCH(QString, edit);
        QFETCH(int, anchor);
        QFETCH(int, position);
        ShowBoth("one two\nthree");
        v_->setFocus();
        QGuiApplication::clipboard()->setText("Ж\nз");
        v_->setSelection(static_cast<std::uint64_t>(anchor), static_cast<std::uint64_t>(position));
        if (edit == "undo") QTest::sendKeyEvent(QTest::Click, v_.get(), Qt::Key_unknown, QString("я"), Qt::NoModifier);
        events_.clear();
        QSignalSpy moved(v_.get(), &TextView::cursorPositionChanged);
        if (edit == "type") QTest::sendKeyEvent(QTest::Click, v_.get(), Qt::Key_unknown, QString("я"), Qt::NoModifier);
        else if (edit == "backspace") QTest::keyClick(v_.get(), Qt::Key_Backspace);
        else if (edit == "paste") QTest::keySequence(v_.get(), QKeySequence::Paste);
        else if (edit == "undo") QTest::keySequence(v_.get(), QKeySequence::Undo);
        else if (edit == "huge") v_->replaceSelection(std::string(17 << 20, 'x'));
        else if (edit == "drop") QVERIFY(v_->dropText(7, v_->selectedBytes(), true));
        else if (edit == "commit") {
            QInputMethodEvent e;
            e.setCommitString("글");
            QApplication::sendEvent(v_.get(), &e);
        }
        QVERIFY(v_->document().CanUndo() || edit == "undo");
        QCOMPARE(moved.count(), 1);
        QStringList carets;
        for (const QString& e : events_[v_.get()])
            if (e.startsWith("caret")) carets << e;
        QCOMPARE(carets, QStringList{QString("caret %1").arg(v_->unitsBefore(v_->cursorPosition()))});
    }

    // A load, and the program's own line-list edits, are told as changes
    // of the right class with the text that came and went.
    void loadsAndLineListEdits() {
        ShowBoth("");
        v_->document().Load("ab\r\nвг");
        v_->document().Load("x");
        doc::LinesAdd(v_->document(), "Ж");
        doc::LinesClear(v_->document());
        QCOMPARE(Changes(events_[v_.get()]),
                 (QStringList{"insert 0 'ab\nвг'", "update 0 'ab\nвг' -> 'x'", "insert 1 '\nЖ\n'", "remove 0 'x\nЖ\n'"}));
    }

    // A load larger than a screen reader could take as one string is told by
    // the caret alone; a small edit in it is told as usual.
    void hugeChangeToldByTheCaret() {
        ShowBoth("");
        v_->document().Load(std::string(17 << 20, 'x'));
        QCOMPARE(Changes(events_[v_.get()]), QStringList{});
        QCOMPARE(Last(events_[v_.get()], "caret"), "caret 0");
        v_->document().Insert(1, "Ж");
        QCOMPARE(Changes(events_[v_.get()]), QStringList{"insert 1 'Ж'"});
    }

    // What assistive technology may edit: insert, delete and replace, each
    // an undo step, nothing in a read-only view.
    void editableTextInterface() {
        ShowBoth("ab😀cd");
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(v_.get());
        QAccessibleEditableTextInterface* edit = a->editableTextInterface();
        QVERIFY(edit);
        edit->insertText(1, "Ж");
        edit->deleteText(3, 5);  // the emoji: two units
        edit->replaceText(0, 1, "xy");
        QCOMPARE(v_->document().Text(0, v_->document().Size()), Utf8("xyЖbcd"));
        v_->undo();
        QCOMPARE(v_->document().Text(0, v_->document().Size()), Utf8("aЖbcd"));
        v_->setReadOnly(true);
        edit->insertText(0, "no");
        QCOMPARE(v_->document().Text(0, v_->document().Size()), Utf8("aЖbcd"));
    }

    // The word, sentence and paragraph at an offset, as Qt's own rules find
    // them in the whole text.
    void textAtOffset_data() {
        QTest::addColumn<int>("boundary");
        QTest::newRow("character") << int(QAccessible::CharBoundary);
        QTest::newRow("word") << int(QAccessible::WordBoundary);
        QTest::newRow("sentence") << int(QAccessible::SentenceBoundary);
        QTest::newRow("paragraph") << int(QAccessible::ParagraphBoundary);
    }
    void textAtOffset() {
        QFETCH(int, boundary);
        const auto type = static_cast<QAccessible::TextBoundaryType>(boundary);
        const QString text = "First line. Second 😀 one.\nЖук на\nlast words\n\nOne more. And\nthe end? Yes!";
        ShowBoth(text);
        QAccessibleTextInterface* t = QAccessible::queryAccessibleInterface(v_.get())->textInterface();
        // The same questions to Qt's default rules over the whole text.
        struct Whole : QAccessibleTextInterface {
            QString s;
            void selection(int, int* a, int* b) const override { *a = *b = 0; }
            int selectionCount() const override { return 0; }
            void addSelection(int, int) override {}
            void removeSelection(int) override {}
            void setSelection(int, int, int) override {}
            int cursorPosition() const override { return 0; }
            void setCursorPosition(int) override {}
            QString text(int a, int b) const override { return s.mid(a, b - a); }
            int characterCount() const override { return static_cast<int>(s.size()); }
            QRect characterRect(int) const override { return {}; }
            int offsetAtPoint(const QPoint&) const override { return -1; }
            void scrollToSubstring(int, int) override {}
            QString attributes(int, int* a, int* b) const override { *a = *b = 0; return {}; }
        } whole;
        whole.s = text;
        for (int at = 0; at <= text.size(); ++at) {
            int s1 = 0, e1 = 0, s2 = 0, e2 = 0;
            if (type == QAccessible::SentenceBoundary && at == text.size()) {
                // Qt's own rule never returns here; the view answers nothing.
                QCOMPARE(t->textAtOffset(at, type, &s1, &e1), QString());
                QCOMPARE(std::make_pair(s1, e1), std::make_pair(at, at));
                continue;
            }
            QCOMPARE(t->textAtOffset(at, type, &s1, &e1), whole.textAtOffset(at, type, &s2, &e2));
            QCOMPARE(std::make_pair(s1, e1), std::make_pair(s2, e2));
            QCOMPARE(t->textBeforeOffset(at, type, &s1, &e1), whole.textBeforeOffset(at, type, &s2, &e2));
            QCOMPARE(t->textAfterOffset(at, type, &s1, &e1), whole.textAfterOffset(at, type, &s2, &e2));
        }
    }

    // U+FEFF at the start of the text, of a line or of a window the view
    // reads the text in is a character like any other: the text told to
    // assistive technology and to input methods keeps it, and every offset
    // counts it as a unit.
    void leadingByteOrderMarkIsAUnit_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("caret");  // in units, at a line's start
        const QString bom(QChar(0xFEFF));
        QTest::newRow("the text's start") << bom + "ab\ncd" << 0;
        QTest::newRow("a line's start") << "ab\n" + bom + "cd\nef" << 3;
        QTest::newRow("a window's start") << "a\n" + bom + QString(1100, u'b') + "\nc\nd" << 2;
    }
    void leadingByteOrderMarkIsAUnit() {
        QFETCH(QString, text);
        QFETCH(int, caret);
        ShowBoth(text);
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(v_.get());
        QAccessibleTextInterface* t = iface->textInterface();
        QCOMPARE(iface->text(QAccessible::Value), text);
        QCOMPARE(t->characterCount(), text.size());
        QCOMPARE(t->text(0, static_cast<int>(text.size())), text);
        for (int at = 0; at < text.size(); ++at) {
            int start = -1, end = -1;
            QCOMPARE(t->textAtOffset(at, QAccessible::CharBoundary, &start, &end), text.mid(at, 1));
            QCOMPARE(std::make_pair(start, end), std::make_pair(at, at + 1));
        }
        // The input method's view of the caret's line.
        v_->setCursorPosition(v_->offsetOfUnit(static_cast<std::uint64_t>(caret)));
        const qsizetype lineEnd = text.indexOf(u'\n', caret);
        QCOMPARE(v_->inputMethodQuery(Qt::ImSurroundingText).toString(), text.mid(caret, lineEnd - caret));
        QCOMPARE(v_->inputMethodQuery(Qt::ImCursorPosition).toInt(), 0);
        // Whole lines on, until there are 1024 units.
        const QString after = lineEnd - caret >= 1024 ? text.mid(caret, lineEnd - caret) : text.mid(caret);
        QCOMPARE(v_->inputMethodQuery(Qt::ImTextAfterCursor).toString(), after);
        QCOMPARE(v_->inputMethodQuery(Qt::ImTextBeforeCursor).toString(), text.left(caret));
        // The text of a removal and of an insert is told whole.
        events_.clear();
        v_->selectAll();
        v_->deleteSelected();
        v_->undo();
        QCOMPARE(Changes(events_[v_.get()]), (QStringList{"remove 0 '" + text + "'", "insert 0 '" + text + "'"}));
    }

    // The units of the whole text, once asked for, are kept through edits
    // and counted back from the end: every answer is QPlainTextEdit's, near
    // either end, after inserts, removals and replacements of characters of
    // one to four bytes, and after a new text.
    void unitsFromEitherEndFollowEdits() {
        QString text;
        for (int i = 0; i < 200; ++i) text += QString("añ€") + QString::fromUcs4(U"\U0001F600") + (i % 7 ? "" : "\n");
        ShowBoth(text);
        QAccessibleTextInterface* mine = QAccessible::queryAccessibleInterface(v_.get())->textInterface();
        QAccessibleTextInterface* theirs = QAccessible::queryAccessibleInterface(peer_.get())->textInterface();
        auto editable = [](QWidget* w) {
            return static_cast<QAccessibleEditableTextInterface*>(
                QAccessible::queryAccessibleInterface(w)->interface_cast(QAccessible::EditableTextInterface));
        };
        const QString emoji = QString::fromUcs4(U"\U0001F601");
        struct Step {
            const char* what;
            std::function<void(QAccessibleEditableTextInterface*, int count)> edit;
        };
        const std::vector<Step> steps = {
            {"nothing", [](auto*, int) {}},
            {"an insert near the start", [&](auto* e, int) { e->insertText(3, emoji + "x"); }},
            {"a removal near the end", [](auto* e, int count) { e->deleteText(count - 9, count - 3); }},
            {"a replacement across the end", [&](auto* e, int count) { e->replaceText(count - 4, count, "ё" + emoji); }},
            {"an insert at the end", [&](auto* e, int count) { e->insertText(count, emoji + "\n" + emoji); }},
            {"a removal of the start", [](auto* e, int) { e->deleteText(0, 12); }},
        };
        for (const Step& step : steps) {
            const int count = theirs->characterCount();
            step.edit(editable(peer_.get()), count);
            step.edit(editable(v_.get()), count);
            const int now = theirs->characterCount();
            QVERIFY2(mine->characterCount() == now, step.what);
            // Places near the end, near the start and between, in turns.
            for (int at : {now, now - 1, 2, now - 5, now / 2, now - 2, 0, now - 3}) {
                // Not between the halves of a character of two units.
                if (at < now && theirs->text(at, at + 1).front().isLowSurrogate()) --at;
                mine->setCursorPosition(at);
                theirs->setCursorPosition(at);
                QCOMPARE(mine->cursorPosition(), theirs->cursorPosition());
                QVERIFY2(mine->text(at, now) == theirs->text(at, now), step.what);
                QVERIFY2(mine->characterCount() == now, step.what);
            }
        }
        // A new text is counted anew.
        ShowBoth(text.left(100));
        QCOMPARE(mine->characterCount(), theirs->characterCount());
    }

    // Input methods: the same pre-edit, commit, replacement and selection
    // events give the same text, caret, selection and caret rectangle.
    void inputMethodAsQPlainTextEdit_data() {
        // Attributes as (type, start, length) triples.
        using A = QList<int>;
        const int cursor = QInputMethodEvent::Cursor, selection = QInputMethodEvent::Selection;
        QTest::addColumn<QString>("preedit");
        QTest::addColumn<QString>("commit");
        QTest::addColumn<int>("replaceFrom");
        QTest::addColumn<int>("replaceLength");
        QTest::addColumn<A>("triples");
        QTest::addColumn<bool>("selectFirst");  // a selection before the event
        QTest::newRow("pre-edit, caret at its end") << "한글" << "" << 0 << 0 << A{} << false;
        QTest::newRow("pre-edit, caret inside it") << "한글입" << "" << 0 << 0 << A{cursor, 1, 1} << false;
        QTest::newRow("pre-edit, caret at its start") << "abc" << "" << 0 << 0 << A{cursor, 0, 1} << false;
        QTest::newRow("pre-edit over a selection removes it") << "가" << "" << 0 << 0 << A{} << true;
        QTest::newRow("commit over a selection") << "" << "글" << 0 << 0 << A{} << true;
        QTest::newRow("commit replacing the character before") << "" << "Ж" << -1 << 1 << A{} << false;
        QTest::newRow("selection asked by the input method") << "" << "" << 0 << 0 << A{selection, 1, 3} << false;
    }
    void inputMethodAsQPlainTextEdit() {
        QFETCH(QString, preedit);
        QFETCH(QString, commit);
        QFETCH(int, replaceFrom);
        QFETCH(int, replaceLength);
        QFETCH(QList<int>, triples);
        QFETCH(bool, selectFirst);
        ShowBoth("one two\nthree");
        OnBoth([&](QWidget* w) {
            QTest::keyClick(w, Qt::Key_Right);
            QTest::keyClick(w, Qt::Key_Right);
            if (selectFirst) QTest::keyClick(w, Qt::Key_Right, Qt::ShiftModifier | Qt::ControlModifier);
            QList<QInputMethodEvent::Attribute> attributes;
            for (qsizetype i = 0; i + 2 < triples.size(); i += 3)
                attributes.append({static_cast<QInputMethodEvent::AttributeType>(triples[i]), triples[i + 1], triples[i + 2]});
            QInputMethodEvent e(preedit, attributes);
            e.setCommitString(commit, replaceFrom, replaceLength);
            QApplication::sendEvent(w, &e);
        });
        const QString raw = peer_->document()->toRawText().replace(QChar::ParagraphSeparator, u'\n');
        QCOMPARE(QString::fromStdString(v_->document().Text(0, v_->document().Size())), raw);
        const QTextCursor c = peer_->textCursor();
        const auto bytes = [&](int units) { return static_cast<std::uint64_t>(raw.left(units).toUtf8().size()); };
        QCOMPARE(v_->cursorPosition(), bytes(c.position()));
        QCOMPARE(v_->anchorPosition(), bytes(c.anchor()));
        for (const auto q : {Qt::ImCursorPosition, Qt::ImAnchorPosition, Qt::ImSurroundingText, Qt::ImCurrentSelection,
                             Qt::ImTextBeforeCursor, Qt::ImTextAfterCursor})
            QCOMPARE(v_->inputMethodQuery(q), peer_->inputMethodQuery(q));
        // The caret where the input method put it: the same x as the peer's,
        // each measured from its own viewport.
        const QRect mine = v_->inputMethodQuery(Qt::ImCursorRectangle).toRect().translated(-v_->viewport()->pos());
        const QRect theirs = peer_->inputMethodQuery(Qt::ImCursorRectangle).toRect().translated(-peer_->viewport()->pos());
        QVERIFY2(std::abs(mine.left() - theirs.left()) <= 1 && std::abs(mine.top() - theirs.top()) <= 1,
                 qPrintable(QString("caret at %1,%2, expected %3,%4").arg(mine.left()).arg(mine.top()).arg(theirs.left()).arg(theirs.top())));
    }

    // The pre-edit is drawn with the formats the input method sends: a
    // background and an underline show on screen where the pre-edit stands.
    void preeditDrawnWithItsFormats() {
        ShowBoth("ab");
        v_->setCursorPosition(1);
        QTextCharFormat format;
        format.setBackground(QColor(Qt::red));
        format.setFontUnderline(true);
        QInputMethodEvent e("가나", {QInputMethodEvent::Attribute(QInputMethodEvent::TextFormat, 0, 2, format)});
        QApplication::sendEvent(v_.get(), &e);
        const QImage shot = v_->viewport()->grab().toImage();
        int red = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) red += shot.pixelColor(x, y) == QColor(Qt::red);
        QVERIFY2(red > 50, qPrintable(QString("%1 red pixels").arg(red)));
        // A hidden caret (a Cursor attribute of length 0) is not drawn.
        QInputMethodEvent hidden("가나", {QInputMethodEvent::Attribute(QInputMethodEvent::Cursor, 1, 0)});
        QApplication::sendEvent(v_.get(), &hidden);
        QCOMPARE(v_->inputMethodQuery(Qt::ImCursorPosition).toInt(), 1);
    }
};

QTEST_MAIN(AssistiveTest)
#include "tst_assistive.moc"
