// The caret's news after changes of the text that the view did not make
// itself: a load, the window's line list, an undo called on the document, a
// text taken from a recovery journal. QPlainTextEdit moves its cursor with
// its document's changes and tells each move once; the view must tell as
// often, with the caret in the same place. And the document the view is
// given, which it borrows.
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <memory>

#include "app/textview.h"
#include "core/linelist.h"

namespace {

std::string Utf8(const QString& s) { return s.toUtf8().toStdString(); }

}  // namespace

class CaretNewsTest : public QObject {
    Q_OBJECT

private slots:
    void caretToldAsQPlainTextEdit_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("text");  // the text before, with the caret at `caret`
        QTest::addColumn<int>("caret");
        QTest::newRow("load, caret inside") << "load" << "ab\ncd\n" << 4;
        QTest::newRow("load, caret at the start") << "load" << "ab\ncd\n" << 0;
        QTest::newRow("line appended, caret at the end") << "append" << "ab\n" << 3;
        QTest::newRow("line appended, caret before") << "append" << "ab\n" << 1;
        QTest::newRow("line deleted before the caret") << "delete0" << "ab\ncd\n" << 4;
        QTest::newRow("line deleted behind the caret") << "delete1" << "ab\ncd\n" << 1;
        QTest::newRow("line deleted at the caret") << "delete1" << "ab\ncd\n" << 3;
        QTest::newRow("undo called on the document") << "undo" << "ab\ncd" << 5;
        QTest::newRow("recovered text") << "recover" << "ab\ncd" << 2;
    }
    void caretToldAsQPlainTextEdit() {
        QFETCH(QString, change);
        QFETCH(QString, text);
        QFETCH(int, caret);
        TextView view;
        QPlainTextEdit peer;
        view.document().Load(Utf8(text));
        peer.setPlainText(text);
        view.setCursorPosition(static_cast<std::uint64_t>(caret));
        QTextCursor c = peer.textCursor();
        c.setPosition(caret);
        peer.setTextCursor(c);
        if (change == "undo") {
            // An edit before the caret, not the view's, then its undo.
            view.document().Insert(0, "xy");
            QTextCursor(peer.document()).insertText("xy");
        }
        QSignalSpy viewMoved(&view, &TextView::cursorPositionChanged);
        QSignalSpy peerMoved(&peer, &QPlainTextEdit::cursorPositionChanged);
        doc::Document& d = view.document();
        if (change == "load") {
            d.Load("new\r\ntext");
            peer.setPlainText("new\ntext");
        } else if (change == "append") {
            doc::LinesAdd(d, "ef");
            QTextCursor end(peer.document());
            end.movePosition(QTextCursor::End);
            end.insertText("ef\n");
        } else if (change.startsWith("delete")) {
            const int line = change.back().digitValue();
            doc::LinesDelete(d, static_cast<std::uint64_t>(line));
            const QTextBlock b = peer.document()->findBlockByNumber(line);
            QTextCursor del(b);
            del.setPosition(b.next().position(), QTextCursor::KeepAnchor);
            del.removeSelectedText();
        } else if (change == "undo") {
            QVERIFY(d.Undo());
            peer.document()->undo();
        } else if (change == "recover") {
            doc::Document recovered;
            recovered.Load("recovered\r\ntext");
            d.TakeText(recovered);
            peer.setPlainText("recovered\ntext");
        }
        QCOMPARE(QString::fromStdString(d.Text(0, d.Size())), peer.toPlainText());
        QCOMPARE(static_cast<int>(view.cursorPosition()), peer.textCursor().position());
        QCOMPARE(static_cast<int>(view.anchorPosition()), peer.textCursor().anchor());
        QCOMPARE(viewMoved.count(), peerMoved.count());
    }

    // The view borrows a document given to it, as QPlainTextEdit::setDocument:
    // it shows that one, its keys edit it, its changes move the caret; given
    // none, the view has a new one of its own and hears the old one no more.
    void borrowsTheDocumentItIsGiven() {
        TextView view;
        doc::Document given;
        given.Load("abc");
        view.setDocument(&given);
        QCOMPARE(&view.document(), &given);
        QCOMPARE(view.cursorPosition(), 0u);
        view.setCursorPosition(3);
        QTest::keyClicks(&view, "d");
        QCOMPARE(given.Text(0, given.Size()), std::string("abcd"));
        QSignalSpy moved(&view, &TextView::cursorPositionChanged);
        given.Insert(0, "x");
        QCOMPARE(view.cursorPosition(), 5u);
        QCOMPARE(moved.count(), 1);
        view.setDocument(nullptr);
        QVERIFY(&view.document() != &given);
        QCOMPARE(view.document().Size(), 0u);
        given.Insert(0, "y");
        QCOMPARE(moved.count(), 1);
        QCOMPARE(view.cursorPosition(), 0u);
    }
};

QTEST_MAIN(CaretNewsTest)
#include "tst_caretnews.moc"
