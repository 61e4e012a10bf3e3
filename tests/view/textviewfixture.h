// The text view's tests, shared by its rooms' test programs: a view shown
// offscreen (or on the x11 runs' X server) with the editor's font, and
// QPlainTextEdit set up as it is and played beside it: for the same text,
// font, width, keys and clicks both must leave the same text, caret,
// selection, clipboard and X11 selection.
#pragma once

#include <QAccessible>
#include <QAccessibleTextInterface>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QInputMethodEvent>
#include <QMenu>
#include <QMimeData>
#include <QMetaEnum>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStringDecoder>
#include <QTest>
#include <QTextBlock>
#include <QVBoxLayout>
#include <map>
#include <random>

#include "app/displaytext.h"
#include "app/textview.h"
#include "editorfont.h"

// The helpers each test program takes what it needs of.
namespace viewtest {

inline std::string Utf8(const QString& s) { return s.toUtf8().toStdString(); }

// Types text as key events carrying it, one code point a key (QTest::keyClicks
// takes Latin-1 only).
inline void TypeText(QWidget* w, const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const qsizetype n = text[i].isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, text.mid(i, n), Qt::NoModifier);
        i += n - 1;
    }
}

// Presses the platform's first key for a standard key, as a user of this
// desktop would.
inline void Press(QWidget* w, QKeySequence::StandardKey key) {
    const QKeyCombination k = QKeySequence(key)[0];
    QTest::keyClick(w, k.key(), k.keyboardModifiers());
}

// A clipboard owner that hands out nothing at all.
class NoClipboardData : public QMimeData {
protected:
    QVariant retrieveData(const QString&, QMetaType) const override { return {}; }
};

// One thing a user does, played alike on the view and on QPlainTextEdit.
struct Step {
    enum Kind { Key, Type, Click, DoubleClick, TripleClick, Press, DragTo, Middle } kind = Key;
    QKeyCombination key;
    QString text;
    QPoint at;
    Qt::KeyboardModifiers mods;

    QString Describe() const {
        static const char* const names[] = {"", "type", "click", "double-click", "triple-click", "press", "drag to",
                                            "middle-click"};
        if (kind == Key) return QKeySequence(key).toString();
        if (kind == Type) return "type '" + text + "'";
        return QString("%1%2 %3,%4").arg(mods & Qt::ShiftModifier ? "shift+" : "", names[kind]).arg(at.x()).arg(at.y());
    }
    // On `edit`, a QPlainTextEdit or the view, with `viewport` its viewport.
    void Play(QWidget* edit, QWidget* viewport) const {
        switch (kind) {
        case Key: QTest::keyClick(edit, key.key(), key.keyboardModifiers()); break;
        case Type: TypeText(edit, text); break;
        case Click: QTest::mouseClick(viewport, Qt::LeftButton, mods, at); break;
        case DoubleClick:
        case TripleClick:
            // What a mouse sends: a click, then a press that is a double click.
            QTest::mouseClick(viewport, Qt::LeftButton, mods, at);
            QTest::mousePress(viewport, Qt::LeftButton, mods, at);
            QTest::mouseDClick(viewport, Qt::LeftButton, mods, at);
            QTest::mouseRelease(viewport, Qt::LeftButton, mods, at);
            if (kind == TripleClick) QTest::mouseClick(viewport, Qt::LeftButton, mods, at);
            break;
        case Press: QTest::mousePress(viewport, Qt::LeftButton, mods, at); break;
        case DragTo: {
            // The button is down: QTest's own record of it is the last
            // widget's, and the view and its peer take turns.
            QMouseEvent move(QEvent::MouseMove, at, viewport->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, mods);
            QApplication::sendEvent(viewport, &move);
            QTest::mouseRelease(viewport, Qt::LeftButton, mods, at);
            break;
        }
        case Middle:
            // Sent as they are: QPlainTextEdit takes a middle button at its
            // release and ignores the press, which QTest would warn of.
            for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
                QMouseEvent e(type, at, viewport->mapToGlobal(at), Qt::MiddleButton,
                              type == QEvent::MouseButtonPress ? Qt::MiddleButton : Qt::NoButton, mods);
                QApplication::sendEvent(viewport, &e);
            }
            break;
        }
    }
};

// The clipboard's text as QPlainTextEdit would have put it there: the view
// hands out every character as it is, QTextDocument line and paragraph
// separators as line breaks and no-break spaces as spaces.
inline QString AsPlainTextEditCopies(QString text) {
    for (QChar& c : text) {
        if (c == QChar::LineSeparator || c == QChar::ParagraphSeparator) c = u'\n';
        else if (c == QChar::Nbsp) c = u' ';
    }
    return text;
}

// A paint device that only counts the pieces of text drawn on it (a row
// draws one, or a few where a selection starts or ends in it).
class CountingEngine : public QPaintEngine {
public:
    int texts = 0;
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override {}
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawTextItem(const QPointF&, const QTextItem&) override { ++texts; }
    void drawPath(const QPainterPath&) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    Type type() const override { return User; }
};

class CountingDevice : public QPaintDevice {
public:
    explicit CountingDevice(QSize size) : size_(size) {}
    mutable CountingEngine engine;
    QPaintEngine* paintEngine() const override { return &engine; }

protected:
    int metric(PaintDeviceMetric m) const override {
        switch (m) {
        case PdmWidth: return size_.width();
        case PdmHeight: return size_.height();
        case PdmDepth: return 32;
        case PdmDpiX: case PdmDpiY: case PdmPhysicalDpiX: case PdmPhysicalDpiY: return 96;
        case PdmDevicePixelRatio: return 1;
        case PdmDevicePixelRatioScaled: return static_cast<int>(devicePixelRatioFScale());
        default: return QPaintDevice::metric(m);
        }
    }

private:
    QSize size_;
};

// Notes the region of each paint event of a widget.
class PaintSpy : public QObject {
public:
    QList<QRegion> regions;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) regions.append(static_cast<QPaintEvent*>(e)->region());
        return false;
    }
};

}  // namespace viewtest

using namespace viewtest;

// The view under test; a test class derives from it and QObject, its init()
// and cleanup() calling SetUp() and TearDown().
class TextViewFixture {
protected:
    std::unique_ptr<TextView> v_;

    std::string Text() const { return v_->document().Text(0, v_->document().Size()); }
    void Load(const std::string& text) {
        v_->document().Load(text);
        v_->document().SetModified(false);
        v_->document().ClearHistory();
    }
    void Keys(std::initializer_list<std::pair<Qt::Key, Qt::KeyboardModifiers>> keys) {
        for (const auto& [key, mods] : keys) QTest::keyClick(v_.get(), key, mods);
    }
    QPoint PointOf(std::uint64_t offset) const { return v_->cursorRect(offset).center() + QPoint(1, 0); }

    // A QPlainTextEdit set up as the view is, shown beside it with the same
    // text in both.
    void ShowBeside(QPlainTextEdit& peer, const QString& text) {
        peer.setFont(EditorFont());
        peer.setTabChangesFocus(true);
        peer.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        peer.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        peer.resize(v_->size());
        peer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&peer));
        QCOMPARE(peer.viewport()->width(), v_->viewport()->width());
        peer.setPlainText(text);
        Load(Utf8(text));
        v_->setTabChangesFocus(true);
        // Offscreen a drag ends at once, dropping where the pointer is: away
        // from both windows it drops nowhere, and whether one started shows
        // in where the button's release leaves the caret.
        if (QGuiApplication::platformName() == QLatin1String("offscreen")) QCursor::setPos(-1000, -1000);
    }

    // A line of about `length` bytes of one kind, with a word across byte
    // 4096: words of varied lengths, runs of letters and digits cut only by
    // punctuation, or Cyrillic words with emoji among them.
    static QString LongLine(const QString& kind, int length) {
        std::mt19937 rng(static_cast<unsigned>(length));
        QString line;
        std::size_t bytes = 0;
        bool crossed = false;
        const QString cyrillic = QString("съешьжеещёэтихмягкихфранцузскихбулок");
        while (static_cast<int>(bytes) < length) {
            QString word;
            if (!crossed && bytes > 4060) {  // a word from before byte 4096 to after it
                word = QString(static_cast<qsizetype>((4110 - bytes) / (kind.startsWith("cyr") ? 2 : 1)), kind.startsWith("cyr") ? QChar(u'ж') : QChar(u'x'));
                crossed = true;
            } else if (kind == "words") {
                for (unsigned n = 1 + rng() % 11; n > 0; --n) word += QChar(u'a' + static_cast<char16_t>(rng() % 26));
                if (rng() % 6 == 0) word += rng() % 2 ? "," : ".";
            } else if (kind == "no spaces") {
                for (unsigned n = 5 + rng() % 120; n > 0; --n) word += QChar(rng() % 3 ? u'a' + static_cast<char16_t>(rng() % 26) : u'0' + static_cast<char16_t>(rng() % 10));
            } else {
                for (unsigned n = 1 + rng() % 9; n > 0; --n) word += cyrillic[static_cast<qsizetype>(rng() % static_cast<unsigned>(cyrillic.size()))];
                if (rng() % 5 == 0) word += QString("😀");
            }
            word += kind == "no spaces" ? QString(rng() % 2 ? "-" : ".") : QString(" ");
            line += word;
            bytes += static_cast<std::size_t>(word.toUtf8().size());
        }
        return line;
    }

    // What differs between the view and its peer, caret and selection first;
    // empty when nothing does. With `where`, the caret's place on screen too.
    QString Difference(const QPlainTextEdit& peer, bool where = false) const {
        const QString raw = peer.document()->toRawText().replace(QChar::ParagraphSeparator, u'\n');
        const QTextCursor c = peer.textCursor();
        const auto bytes = [&](int units) { return static_cast<std::uint64_t>(raw.left(units).toUtf8().size()); };
        const bool sameText = Text() == Utf8(raw);
        const bool sameCaret = v_->cursorPosition() == bytes(c.position()) && v_->anchorPosition() == bytes(c.anchor());
        const QRect peerCaret = peer.cursorRect();
        const bool shown = peer.viewport()->rect().contains(peerCaret);
        const bool samePlace = !where || !shown || v_->cursorRect().top() == peerCaret.top();
        if (sameText && sameCaret && samePlace) return {};
        return QString("caret %1 anchor %2, expected %3 %4 (%5 of %6 bytes)%7\ntext %8\nexpected %9")
            .arg(v_->cursorPosition())
            .arg(v_->anchorPosition())
            .arg(bytes(c.position()))
            .arg(bytes(c.anchor()))
            .arg(sameText ? "same text" : "other text")
            .arg(raw.toUtf8().size())
            .arg(samePlace ? QString()
                           : QString(", caret at y %1, expected %2").arg(v_->cursorRect().top()).arg(peerCaret.top()))
            .arg(QString::fromStdString(Text()), raw);
    }

    // Plays a step on the peer, then on the view, each from the same
    // clipboard and X11 selection, and compares them after it: also what each
    // put on the clipboard and into the X11 selection (when the platform has
    // one; each starts from the same one, so that a step that should have set
    // it and did not shows).
    QString PlayStep(QPlainTextEdit& peer, const Step& step, bool where = false) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        std::vector<QClipboard::Mode> modes = {QClipboard::Clipboard};
        if (clipboard->supportsSelection()) modes.push_back(QClipboard::Selection);
        std::vector<QString> before, expected;
        for (const QClipboard::Mode mode : modes) before.push_back(clipboard->text(mode));
        step.Play(&peer, peer.viewport());
        for (std::size_t i = 0; i < modes.size(); ++i) {
            expected.push_back(clipboard->text(modes[i]));
            clipboard->setText(before[i], modes[i]);
        }
        step.Play(v_.get(), v_->viewport());
        QString difference = Difference(peer, where);
        for (std::size_t i = 0; i < modes.size() && difference.isEmpty(); ++i) {
            const QString got = AsPlainTextEditCopies(clipboard->text(modes[i]));
            if (got != expected[i])
                difference = QString("%1 '%2', expected '%3'")
                                 .arg(modes[i] == QClipboard::Clipboard ? "clipboard" : "X11 selection", got, expected[i]);
            clipboard->setText(expected[i], modes[i]);
        }
        return difference;
    }

    // Plays random steps on both: the platform's keys for every editing
    // action, typing, clicks, double and triple clicks, Shift+clicks, drags
    // from a press on the selection or off it, and middle clicks.
    void PlayBeside(const QString& start, int seed, bool withUndo) {
        QPlainTextEdit peer;
        ShowBeside(peer, start);
        if (QTest::currentTestFailed()) return;

        std::vector<QKeyCombination> keys;
        const QKeySequence::StandardKey standard[] = {
            QKeySequence::MoveToNextChar, QKeySequence::MoveToPreviousChar, QKeySequence::SelectNextChar,
            QKeySequence::SelectPreviousChar, QKeySequence::MoveToNextWord, QKeySequence::MoveToPreviousWord,
            QKeySequence::SelectNextWord, QKeySequence::SelectPreviousWord, QKeySequence::MoveToNextLine,
            QKeySequence::MoveToPreviousLine, QKeySequence::SelectNextLine, QKeySequence::SelectPreviousLine,
            QKeySequence::MoveToStartOfLine, QKeySequence::MoveToEndOfLine, QKeySequence::SelectStartOfLine,
            QKeySequence::SelectEndOfLine, QKeySequence::MoveToStartOfDocument, QKeySequence::MoveToEndOfDocument,
            QKeySequence::SelectStartOfDocument, QKeySequence::SelectEndOfDocument, QKeySequence::MoveToNextPage,
            QKeySequence::MoveToPreviousPage, QKeySequence::SelectNextPage, QKeySequence::SelectPreviousPage,
            QKeySequence::Delete, QKeySequence::DeleteStartOfWord, QKeySequence::DeleteEndOfWord,
            QKeySequence::DeleteEndOfLine, QKeySequence::InsertParagraphSeparator, QKeySequence::SelectAll,
            QKeySequence::Copy, QKeySequence::Cut, QKeySequence::Paste};
        // Pastes play only without undo: QTextDocument's undo of a paste puts
        // the caret at places of its own (pasted at a line's start, the end
        // of that line), which the view does not copy.
        for (const auto key : standard)
            if (!withUndo || key != QKeySequence::Paste)
                for (const QKeySequence& k : QKeySequence::keyBindings(key)) keys.push_back(k[0]);
        keys.push_back(Qt::Key_Backspace);
        if (withUndo) {
            // Undo by the platform's key twice as often as any other key,
            // redo by its key; and the keys other desktops undo and redo
            // with, which must do here what they do in QPlainTextEdit.
            keys.insert(keys.end(), {QKeySequence(QKeySequence::Undo)[0], QKeySequence(QKeySequence::Undo)[0],
                                     QKeySequence(QKeySequence::Redo)[0], Qt::CTRL | Qt::Key_Y,
                                     Qt::CTRL | Qt::SHIFT | Qt::Key_Z, Qt::ALT | Qt::Key_Backspace});
        }
        const QString typed[] = {"a", "b", " ", "я", "\u0301", "😀", "-", ".", "7", "word ", "ÿ", "ש", "ب", "שלום "};
        // A real drag cannot be played in-process where the platform runs one
        // (QDrag::exec waits for the pointer); offscreen it ends at once.
        const bool drags = QGuiApplication::platformName() == QLatin1String("offscreen");
        const int width = peer.viewport()->width(), height = peer.viewport()->height();
        std::mt19937 rng(static_cast<unsigned>(seed));
        // Anywhere, and often on the rows at the bottom edge, where a press
        // scrolls.
        const auto anywhere = [&] {
            const int x = static_cast<int>(rng() % static_cast<unsigned>(width));
            const int y = static_cast<int>(rng() % static_cast<unsigned>(height));
            return QPoint(x, rng() % 4 == 0 ? height - 1 - y % 45 : y);
        };
        QString log;
        for (int step = 0; step < 500; ++step) {
            std::vector<Step> steps;
            const unsigned roll = rng() % 100;
            Step s;
            if (roll < 8) {
                s.kind = Step::Click;
                s.at = anywhere();
                s.mods = rng() % 3 == 0 ? Qt::ShiftModifier : Qt::NoModifier;
            } else if (roll < 10) {
                s.kind = Step::DoubleClick;
                s.at = anywhere();
            } else if (roll < 11) {
                s.kind = Step::TripleClick;
                s.at = anywhere();
            } else if (roll < 12 && !withUndo) {
                s.kind = Step::Middle;
                s.at = anywhere();
            } else if (roll < 15) {
                // A press at the selection's end, within it or anywhere, then
                // a move by less or more than starts a drag.
                s.kind = Step::Press;
                s.at = anywhere();
                QTextCursor c = peer.textCursor();
                if (c.hasSelection() && rng() % 3 != 0) {
                    c.setPosition(rng() % 2 ? c.selectionEnd() : c.selectionStart() + 1);
                    s.at = peer.cursorRect(c).center() + QPoint(static_cast<int>(rng() % 3) - 1, 0);
                }
                s.at.setY(std::clamp(s.at.y(), 0, height - 1));
                const QTextCursor under = peer.cursorForPosition(s.at);
                const QTextCursor sel = peer.textCursor();
                const bool onSelection = sel.hasSelection() && under.position() >= sel.selectionStart() &&
                                         under.position() <= sel.selectionEnd();
                const int reach = !drags && onSelection ? QApplication::startDragDistance() : 120;
                Step to;
                to.kind = Step::DragTo;
                to.at = s.at + QPoint(static_cast<int>(rng() % (2 * reach + 1)) - reach, static_cast<int>(rng() % 61) - 30);
                to.at = QPoint(std::clamp(to.at.x(), 0, width - 1), std::clamp(to.at.y(), 0, height - 1));
                if (!drags && onSelection && (to.at - s.at).manhattanLength() > QApplication::startDragDistance())
                    to.at = s.at;
                steps.push_back(s);
                s = to;
            } else if (roll < 40) {
                s.kind = Step::Type;
                s.text = typed[rng() % std::size(typed)];
            } else {
                s.key = keys[rng() % keys.size()];
            }
            steps.push_back(s);
            for (const Step& one : steps) {
                log += one.Describe() + "; ";
                const QString difference = PlayStep(peer, one);
                // What differs, then the keys that led there, then the long text
                // (a message is cut at about a KiB).
                const qsizetype cut = difference.indexOf(u'\n');
                QVERIFY2(difference.isEmpty(), qPrintable(difference.left(cut) + "\nafter " + log.right(400) +
                                                          (cut < 0 ? QString() : difference.mid(cut))));
            }
        }
    }

    // Plays a script on the view and its peer, comparing them after each
    // step: a key as QKeySequence writes it ("Ctrl+Home"), "std:NAME" for the
    // platform's first key of a QKeySequence::StandardKey, "type:TEXT", or a
    // mouse step ("click", "shift-click", "double-click", "triple-click",
    // "press", "shift-press", "drag-to", "middle-click") at a point: "@N" the
    // caret's place before character N of the peer's text, "@N>" the right end
    // of that row, "@N+D" D pixels right of it; or "X,Y".
    void PlayScript(QPlainTextEdit& peer, const QStringList& script) {
        static const std::map<QString, Step::Kind> mouse = {
            {"click", Step::Click}, {"shift-click", Step::Click}, {"double-click", Step::DoubleClick},
            {"triple-click", Step::TripleClick}, {"press", Step::Press}, {"shift-press", Step::Press},
            {"drag-to", Step::DragTo}, {"middle-click", Step::Middle}};
        QString log;
        for (const QString& line : script) {
            Step s;
            const qsizetype colon = line.indexOf(u':');
            const QString verb = line.left(colon), arg = line.mid(colon + 1);
            if (colon > 0 && verb == "type") {
                s.kind = Step::Type;
                s.text = arg;
            } else if (colon > 0 && verb == "std") {
                const QMetaEnum keys = QMetaEnum::fromType<QKeySequence::StandardKey>();
                const auto key = static_cast<QKeySequence::StandardKey>(keys.keyToValue(qPrintable(arg)));
                QVERIFY2(!QKeySequence::keyBindings(key).isEmpty(), qPrintable(line));
                s.key = QKeySequence(key)[0];
            } else if (colon > 0 && mouse.count(verb)) {
                s.kind = mouse.at(verb);
                s.mods = verb.startsWith("shift-") ? Qt::ShiftModifier : Qt::NoModifier;
                if (arg.startsWith(u'@')) {
                    static const QRegularExpression place(R"(@(\d+)(>|[+-]\d+)?)");
                    const QRegularExpressionMatch m = place.match(arg);
                    QVERIFY2(m.hasMatch(), qPrintable(line));
                    QTextCursor c(peer.document());
                    c.setPosition(m.captured(1).toInt());
                    s.at = peer.cursorRect(c).center() + QPoint(1, 0);
                    if (m.captured(2) == ">") s.at.setX(peer.viewport()->width() - 6);
                    else if (!m.captured(2).isEmpty()) s.at.rx() += m.captured(2).toInt();
                } else {
                    const QStringList xy = arg.split(u',');
                    s.at = QPoint(xy.value(0).toInt(), xy.value(1).toInt());
                }
            } else {
                const QKeySequence k = QKeySequence::fromString(line, QKeySequence::PortableText);
                QVERIFY2(k.count() == 1, qPrintable(line));
                s.key = k[0];
            }
            log += s.Describe() + "; ";
            const QString difference = PlayStep(peer, s, true);
            QVERIFY2(difference.isEmpty(), qPrintable(difference + "\nafter " + log));
        }
    }

    void PlayScriptBeside() {
        QFETCH(QString, start);
        QFETCH(QStringList, script);
        QPlainTextEdit peer;
        ShowBeside(peer, start);
        if (QTest::currentTestFailed()) return;
        PlayScript(peer, script);
    }


    void SetUp() {
        v_ = std::make_unique<TextView>();
        v_->setFont(EditorFont());
        v_->resize(600, 400);
        v_->show();
        QVERIFY(QTest::qWaitForWindowExposed(v_.get()));
        v_->activateWindow();  // on an X server without a window manager too
        QVERIFY(QTest::qWaitForWindowActive(v_.get()));
        v_->setFocus();
        QGuiApplication::clipboard()->clear();
        if (QGuiApplication::clipboard()->supportsSelection()) QGuiApplication::clipboard()->clear(QClipboard::Selection);
    }
    void TearDown() { v_.reset(); }
};
