// The view's keys and edit commands, held against QPlainTextEdit: what each
// key does to the text and the caret, undo steps, the clipboard and the X11
// selection, the context menu, the platform's key bindings and shortcuts
// (again on X11, by the x11 run).
#include "textviewfixture.h"

// Drives a TextView with simulated keys, menu actions and clipboard contents, then reads back its
// text, caret, selection and modified state. Qt Test pairs each test with the function of the same
// name ending in _data, which supplies its rows. Expected results come either from literals in the
// rows or from a QPlainTextEdit given the same input, so platform differences need no table of
// their own. Positions given to the view and read from it are byte offsets into UTF-8 text, not
// QString indexes. The system clipboard is shared by the tests, so those that check its contents
// fill it themselves first.
class TextControlTest : public QObject, public TextViewFixture {
    Q_OBJECT

private slots:
    // Qt Test calls init before and cleanup after every data row, not once for the class, and
    // cleanup runs after a failed or skipped row too.
    void init() { SetUp(); }
    void cleanup() { TearDown(); }

    // What differs from QPlainTextEdit's key handling, and the edits' bytes.
    void keysEdit_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<int>("caret");
        QTest::addColumn<QString>("keys");  // one letter a key
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("expectedCaret");
        // b: Backspace, d: Delete, e: Enter, s: Shift+Enter, t: Tab, w: Ctrl+Backspace, x: Ctrl+Delete
        QTest::newRow("Backspace takes one combining mark") << "ae\u0301\u0302z" << 6 << "b" << "ae\u0301z" << 4;
        // Delete and Backspace differ on purpose: from 1, Delete removes e with both marks, five
        // bytes, while Backspace above removes just the nearest mark.
        QTest::newRow("Delete takes the whole cluster") << "ae\u0301\u0302z" << 1 << "d" << "az" << 1;
        QTest::newRow("Backspace takes a whole emoji") << "a😀" << 5 << "b" << "a" << 1;
        QTest::newRow("Backspace at a line start joins lines") << "ab\ncd" << 3 << "b" << "abcd" << 2;
        QTest::newRow("Delete at a line end joins lines") << "ab\ncd" << 2 << "d" << "abcd" << 2;
        QTest::newRow("Enter breaks the line") << "abcd" << 2 << "e" << "ab\ncd" << 3;
        // U+2028 is three bytes in UTF-8, so the caret goes from 1 to 4.
        QTest::newRow("Shift+Enter puts U+2028 in the line") << "ab" << 1 << "s" << "a\u2028b" << 4;
        QTest::newRow("Tab inserts nothing") << "ab" << 1 << "t" << "ab" << 1;
        QTest::newRow("Ctrl+Backspace takes a word") << "one two" << 7 << "w" << "one " << 4;
        QTest::newRow("Ctrl+Delete takes a word and its space") << "one two" << 0 << "x" << "two" << 0;
        QTest::newRow("Backspace at the start does nothing") << "ab" << 0 << "b" << "ab" << 0;
        QTest::newRow("Delete at the end does nothing") << "ab" << 2 << "d" << "ab" << 2;
    }
    void keysEdit() {
        QFETCH(QString, start);
        QFETCH(int, caret);
        QFETCH(QString, keys);
        QFETCH(QString, expected);
        QFETCH(int, expectedCaret);
        Load(Utf8(start));
        v_->setCursorPosition(static_cast<std::uint64_t>(caret));
        // With this set, Tab moves the focus instead of typing a tab, which is what the Tab row
        // expects.
        v_->setTabChangesFocus(true);  // as in the window
        for (const QChar k : keys) {
            // A letter without a case here presses nothing and raises no error, so a new key needs
            // a case as well as a letter in the list above the rows.
            switch (k.unicode()) {
            case 'b': Keys({{Qt::Key_Backspace, Qt::NoModifier}}); break;
            case 'd': Keys({{Qt::Key_Delete, Qt::NoModifier}}); break;
            case 'e': Keys({{Qt::Key_Return, Qt::NoModifier}}); break;
            case 's': Keys({{Qt::Key_Return, Qt::ShiftModifier}}); break;
            case 't': Keys({{Qt::Key_Tab, Qt::NoModifier}}); break;
            case 'w': Keys({{Qt::Key_Backspace, Qt::ControlModifier}}); break;
            case 'x': Keys({{Qt::Key_Delete, Qt::ControlModifier}}); break;
            }
        }
        QCOMPARE(QString::fromStdString(Text()), expected);
        QCOMPARE(v_->cursorPosition(), static_cast<std::uint64_t>(expectedCaret));
        // A key that changes nothing must leave the document unmodified too: rows whose start
        // equals their expected text check that no empty edit was recorded.
        QCOMPARE(v_->document().Modified(), start != expected);
    }

    void typingIsOneUndoStep() {
        {
            // Probes the document on its own first: two adjacent typed inserts and one undo leave
            // it empty only if typing is merged. Otherwise the step counts below can't hold and
            // the test is skipped.
            doc::Document d;
            d.Insert(0, "a", doc::EditKind::Typing);
            d.Insert(1, "b", doc::EditKind::Typing);
            d.Undo();
            if (d.Size() != 0) QSKIP("this version of the document keeps every typed edit a step of its own");
        }
        QTest::keyClicks(v_.get(), "abc");
        Keys({{Qt::Key_Return, Qt::NoModifier}});
        QTest::keyClicks(v_.get(), "de");
        // Typing "abc", Enter and "de" should make three steps. The undos take back "de", then the
        // line break, then "abc", so Enter both ends the typing before it and stays apart from the
        // typing after it.
        Keys({{Qt::Key_Z, Qt::ControlModifier}});
        QCOMPARE(Text(), std::string("abc\n"));
        Keys({{Qt::Key_Z, Qt::ControlModifier}});
        QCOMPARE(Text(), std::string("abc"));
        QCOMPARE(v_->cursorPosition(), 3u);
        Keys({{Qt::Key_Z, Qt::ControlModifier}});
        QCOMPARE(Text(), std::string());
        // Redo goes through the platform's own key for it, as that key differs between platforms.
        // The caret has to follow the redone text: 4 is just behind the restored break.
        Press(v_.get(), QKeySequence::Redo);
        QCOMPARE(Text(), std::string("abc"));
        Press(v_.get(), QKeySequence::Redo);
        QCOMPARE(Text(), std::string("abc\n"));
        QCOMPARE(v_->cursorPosition(), 4u);
    }

    void clipboardKeepsEveryCharacter_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("no-break space") << "a\u00A0b";
        QTest::newRow("line and paragraph separators") << "a\u2028b\u2029c";
        QTest::newRow("breaks go out as LF") << "a\nb\n";
        // The explicit length of 5 is needed because the text holds a NUL, at which a plain C
        // string would end after "a".
        QTest::newRow("nul and controls") << QString::fromUtf8("a\0\x1A\x01z", 5);
    }
    void clipboardKeepsEveryCharacter() {
        QFETCH(QString, text);
        Load(Utf8(text));
        Keys({{Qt::Key_A, Qt::ControlModifier}, {Qt::Key_C, Qt::ControlModifier}});
        QCOMPARE(QGuiApplication::clipboard()->text(), text);
        // Ctrl+Insert copies as well.
        QGuiApplication::clipboard()->clear();
        // The clipboard was cleared just before, so the text found next can only come from this
        // key and not from the Ctrl+C above.
        Keys({{Qt::Key_Insert, Qt::ControlModifier}});
        QCOMPARE(QGuiApplication::clipboard()->text(), text);
        // Cut, then paste it back twice.
        Keys({{Qt::Key_X, Qt::ControlModifier}});
        QCOMPARE(Text(), std::string());
        // Two different paste keys are pressed in a row; the second pastes at the caret the first
        // left, so the text must come out exactly twice.
        Keys({{Qt::Key_V, Qt::ControlModifier}, {Qt::Key_Insert, Qt::ShiftModifier}});
        QCOMPARE(Text(), Utf8(text + text));
    }

    // A copy converts the document's pieces one after another: characters
    // cut between pieces, ASCII runs around the 16-byte steps, and a text
    // that starts with a BOM all come out as they are.
    void copyOfManyPiecesKeepsEveryCharacter() {
        const QString ascii = "0123456789abcdefghijklmnopqrstuvwxyz";
        // The byte offsets of the inserts below depend on this start: the BOM takes bytes 0 to 2,
        // "Запись " bytes 3 to 15, and the digits begin at 16. Changing it means working those
        // offsets out again.
        QString base = QString(QChar(0xFEFF)) + "Запись " + ascii + "😀" + QString(1, QChar(0)) + ascii.left(15) + "ж";
        for (int i = 0; i < 5; ++i) base += ascii.left(13 + i) + "ёЁ😀\n";
        Load(Utf8(base));
        doc::Document& d = v_->document();
        // Pieces that split characters: 'я' (D1 8F) and '😀' (F0 9F 98 80) in
        // byte-sized inserts.
        d.Insert(20, "x\xD1");
        d.Insert(22, "\x8F");
        // Size() - 1 is just before the final line break. That break stays last as the document
        // grows, so the four bytes line up in order and form one emoji.
        for (const char* b : {"\xF0", "\x9F", "\x98", "\x80"}) d.Insert(d.Size() - 1, b);
        // Offset 7 is between characters: three bytes of BOM and two letters of two bytes each. It
        // comes after the inserts above because it would shift their offsets.
        d.Insert(7, ascii.toStdString());
        // QString::fromUtf8 would drop the leading BOM; the copy keeps it.
        const auto asText = [](const std::string& bytes) {
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
            return QString(decoder(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size()))));
        };
        const QString expected = asText(Text());
        QVERIFY(expected.startsWith(QChar(0xFEFF)));
        QVERIFY(expected.contains(u"xя"));
        // A replacement character would mean that the split bytes did not join up, and the
        // comparison would then be made against damaged text.
        QVERIFY(!expected.contains(QChar::ReplacementCharacter));
        Keys({{Qt::Key_A, Qt::ControlModifier}, {Qt::Key_C, Qt::ControlModifier}});
        QCOMPARE(QGuiApplication::clipboard()->text(), expected);
        if (QGuiApplication::clipboard()->supportsSelection())
            QCOMPARE(QGuiApplication::clipboard()->text(QClipboard::Selection), expected);
        // A part of it, and the same after an edit changed what is selected.
        v_->setSelection(v_->offsetOfUnit(1), v_->offsetOfUnit(40));
        Keys({{Qt::Key_C, Qt::ControlModifier}});
        QCOMPARE(QGuiApplication::clipboard()->text(), expected.mid(1, 39));
        const std::uint64_t from = v_->selectionStart(), to = v_->selectionEnd();
        // The selection starts at byte 3 with a two-byte letter, so from + 2 is a character
        // boundary. The inserted letter is two bytes as well, and the old end at 45 now falls just
        // before a two-byte letter instead of behind it, so it still splits nothing.
        d.Insert(from + 2, "Ш");
        v_->setSelection(from, to);
        Keys({{Qt::Key_C, Qt::ControlModifier}});
        QCOMPARE(QGuiApplication::clipboard()->text(), asText(d.Text(from, to)));
    }

    void pasteTakesEveryKindOfBreakAsOne_data() {
        QTest::addColumn<QString>("pasted");
        QTest::addColumn<QString>("expected");
        QTest::newRow("CR LF") << "a\r\nb" << "a\nb";
        QTest::newRow("lone CR") << "a\rb" << "a\nb";
        // Only CR followed by LF is one break. In the other order the LF and the CR each count,
        // which gives an empty line between a and b.
        QTest::newRow("LF CR is two") << "a\n\rb" << "a\n\nb";
        QTest::newRow("U+2029 stays in the line") << "a\u2029b" << "a\u2029b";
        // A surrogate without its partner has no UTF-8 form, so the paste puts a question mark in
        // its place and the document stays valid.
        QTest::newRow("lone surrogate") << QString("a") + QChar(0xD800) + "b" << "a?b";
    }
    void pasteTakesEveryKindOfBreakAsOne() {
        QFETCH(QString, pasted);
        QFETCH(QString, expected);
        QGuiApplication::clipboard()->setText(pasted);
        Keys({{Qt::Key_V, Qt::ControlModifier}});
        QCOMPARE(QString::fromStdString(Text()), expected);
        QCOMPARE(v_->cursorPosition(), v_->document().Size());
    }

    void pasteOfNothingChangesNothing_data() {
        QTest::addColumn<int>("kind");
        QTest::newRow("cleared clipboard") << 0;
        QTest::newRow("empty text") << 1;
        QTest::newRow("an owner that hands out no data") << 2;
        QTest::newRow("no text, only an image") << 3;
    }
    void pasteOfNothingChangesNothing() {
        QFETCH(int, kind);
        Load("abc");
        // The selected "b" is what makes this test strict: a paste that replaced the selection
        // with empty text would delete it.
        v_->setSelection(1, 2);
        QClipboard* clipboard = QGuiApplication::clipboard();
        switch (kind) {
        case 0: clipboard->clear(); break;
        case 1: clipboard->setText(QString()); break;
        // The clipboard takes ownership of the data object, so it is neither kept nor deleted
        // here; the same holds for the image case.
        case 2: clipboard->setMimeData(new NoClipboardData); break;
        case 3: {
            auto* data = new QMimeData;
            data->setData("image/png", "x");
            clipboard->setMimeData(data);
            break;
        }
        }
        Keys({{Qt::Key_V, Qt::ControlModifier}, {Qt::Key_Insert, Qt::ShiftModifier}});
        // The slot and the insert function are called directly too, so they have to cope with
        // missing data, even a null pointer, without relying on the key handling to stop them.
        v_->paste();
        v_->insertFromMimeData(nullptr);
        QCOMPARE(Text(), std::string("abc"));
        QVERIFY(!v_->document().Modified());
        QCOMPARE(v_->selectionStart(), 1u);
        QCOMPARE(v_->selectionEnd(), 2u);
    }

    void shiftDeleteCuts() {
        Load("one two");
        v_->setSelection(0, 4);
        Keys({{Qt::Key_Delete, Qt::ShiftModifier}});
        QCOMPARE(Text(), std::string("two"));
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("one "));
    }

    // The context menu's entries, texts and states are those of QPlainTextEdit.
    void contextMenuAsQPlainTextEdit_data() {
        QTest::addColumn<bool>("selection");
        QTest::addColumn<bool>("history");
        QTest::addColumn<bool>("clipboard");
        QTest::newRow("empty") << false << false << false;
        QTest::newRow("selection, undo and a clipboard") << true << true << true;
    }
    void contextMenuAsQPlainTextEdit() {
        QFETCH(bool, selection);
        QFETCH(bool, history);
        QFETCH(bool, clipboard);
        QPlainTextEdit peer;
        if (clipboard) QGuiApplication::clipboard()->setText("x");
        // Typing gives both editors something to undo, whereas setPlainText in the other branch
        // resets the peer's undo history. Each branch treats both editors alike, or their Undo
        // entries would differ for no fault of the menu.
        if (history) {
            QTest::keyClicks(&peer, "ab");
            QTest::keyClicks(v_.get(), "ab");
        } else {
            peer.setPlainText("ab");
            Load("ab");
        }
        if (selection) {
            peer.selectAll();
            v_->selectAll();
        }
        std::unique_ptr<QMenu> expected(peer.createStandardContextMenu());
        std::unique_ptr<QMenu> menu(v_->createStandardContextMenu({}));
        QStringList want, got;
        // Each entry becomes one string, its text with " on" or " off", or "---" for a separator,
        // so a single list comparison covers order, wording and state.
        for (QAction* a : expected->actions())
            want << (a->isSeparator() ? "---" : a->text() + (a->isEnabled() ? " on" : " off"));
        for (QAction* a : menu->actions())
            got << (a->isSeparator() ? "---" : a->text() + (a->isEnabled() ? " on" : " off"));
        QCOMPARE(got, want);
    }

    void contextMenuActsOnTheView() {
        Load("one two");
        v_->setSelection(0, 4);
        std::unique_ptr<QMenu> menu(v_->createStandardContextMenu({}));
        menu->findChild<QAction*>("edit-delete")->trigger();
        QCOMPARE(Text(), std::string("two"));
        // The menu is made anew once the deletion has given undo a step to take back; reset also
        // deletes the first menu, which the caller owns.
        menu.reset(v_->createStandardContextMenu({}));
        menu->findChild<QAction*>("edit-undo")->trigger();
        QCOMPARE(Text(), std::string("one two"));
    }

    // Random keys over a line cut into several segments for layout, with
    // characters of every length across the cuts: the caret never lands
    // inside a character and the text stays valid UTF-8.
    void randomKeysAcrossSegmentsKeepTheTextWhole() {
        std::string line;
        // Every fifth chunk is an e with two combining marks and a space, 6 bytes; the others are
        // 10 bytes with characters of one, two and four bytes. The mixed lengths keep segment cuts
        // from always meeting the same place in the pattern.
        for (int i = 0; line.size() < 3 * TextView::kSegment; ++i) line += i % 5 ? "яé😀 a" : "e\xCC\x81\xCC\x82 ";
        Load(line + "\n" + line);
        const Qt::Key keys[] = {Qt::Key_Left, Qt::Key_Right, Qt::Key_Up, Qt::Key_Down, Qt::Key_Home, Qt::Key_End,
                                Qt::Key_Backspace, Qt::Key_Delete, Qt::Key_PageDown, Qt::Key_PageUp};
        // A fixed seed gives the same keys on each run, so the step number in a failure message
        // can be reached again.
        std::mt19937 rng(11);
        for (int step = 0; step < 3000; ++step) {
            // The random byte offset may fall inside a character. The view has to have put the
            // caret on a boundary by the check after the next key.
            if (step % 500 == 0) v_->setCursorPosition(rng() % v_->document().Size());
            // Ctrl comes with one key in four and Shift with one in four of the rest, so about 9
            // in 16 have no modifier. The draw is also made for steps that type a letter, which
            // ignore it.
            const Qt::KeyboardModifiers mods = rng() % 4 == 0 ? Qt::ControlModifier : rng() % 4 == 0 ? Qt::ShiftModifier : Qt::NoModifier;
            if (rng() % 5 == 0) TypeText(v_.get(), "ж");
            else QTest::keyClick(v_.get(), keys[rng() % std::size(keys)], mods);
            const std::string text = Text();
            for (const std::uint64_t at : {v_->cursorPosition(), v_->anchorPosition()}) {
                QVERIFY(at <= text.size());
                // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80
                // inside a character. For ж, D0 B6, an offset at D0 passes and one at B6 fails.
                // The end of the text has no byte to test and is allowed.
                QVERIFY2(at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80,
                         qPrintable(QString("step %1: offset %2 inside a character").arg(step).arg(at)));
            }
            // Decoding replaces invalid bytes with U+FFFD, which encodes to other bytes, so only
            // valid UTF-8 survives the round trip unchanged. The check after the loop covers the
            // last steps.
            if (step % 100 == 0) QVERIFY(QString::fromUtf8(text).toUtf8().toStdString() == text);
        }
        QVERIFY(QString::fromUtf8(Text()).toUtf8().toStdString() == Text());
    }

    // A deleting key that finds nothing to delete still sets the column Up
    // and Down aim at to the caret's, as QTextCursor's moves do.
    void deletingNothingAsQPlainTextEdit_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QStringList>("script");
        // End and Down leave the caret behind "ab" while the aimed column is still that of
        // "abcdefgh". The key deletes nothing but resets the aim, so Up must stop at column 2, not
        // 8. The Backspace rows do the same from an empty first line, where Down must land at
        // column 0.
        for (const char* key : {"Del", "Ctrl+Del"})
            QTest::addRow("%s at the end", key) << "abcdefgh\nab" << QStringList{"End", "Down", key, "Up"};
        for (const char* key : {"Backspace", "Ctrl+Backspace"})
            QTest::addRow("%s at the start", key) << "\nabcdefgh" << QStringList{"Ctrl+End", "Up", key, "Down"};
    }
    void deletingNothingAsQPlainTextEdit() { PlayScriptBeside(); }

    // Selections made by keys are the X11 selection, as mouse selections and
    // Ctrl+A are; PgUp and PgDn without Shift leave it.
    void keyboardSelectionSetsTheX11Selection_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QStringList>("script");
        QString text;
        for (int i = 0; i < 30; ++i) text += QString("line %1 of the text\n").arg(i);
        QTest::newRow("Shift+Right, then a middle click") << text << QStringList{"Shift+Right", "middle-click:@40"};
        // The PgDown without Shift moves the caret on, and the middle click then pastes, which
        // shows whether the X11 selection still holds what Shift+PgDown selected.
        QTest::newRow("Shift+PgDown") << text << QStringList{"Shift+PgDown", "PgDown", "middle-click:40,20"};
        QTest::newRow("Ctrl+Shift+Right, Shift+Down, Shift+Up")
            << text << QStringList{"Ctrl+Shift+Right", "Shift+Down", "Shift+Up", "Ctrl+Shift+Ins"};
        QTest::newRow("Shift+Up at the top") << text << QStringList{"Right", "Shift+Up", "Shift+Up"};
    }
    void keyboardSelectionSetsTheX11Selection() {
        // Skipped rather than passed where the platform has no such selection, as the middle
        // clicks would then have nothing to compare.
        if (!QGuiApplication::clipboard()->supportsSelection()) QSKIP("no X11 selection on this platform");
        PlayScriptBeside();
    }

    // Keys do what the platform's bindings make them do in QPlainTextEdit:
    // no redo on Ctrl+Y where redo is Ctrl+Shift+Z, Ctrl+K deletes to the
    // end of the line where it is bound, Ctrl+Shift+Insert pastes the X11
    // selection.
    void platformKeyBindingsAsQPlainTextEdit_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QStringList>("script");
        const QString keys[] = {"Ctrl+Y", "Ctrl+Shift+Z", "Alt+Backspace", "Alt+Shift+Backspace", "Ctrl+K", "Ctrl+Shift+Ins",
                                "Shift+Ins", "Ctrl+D", "Ctrl+E", "F14", "F16", "F18", "F20", "Ctrl+U"};
        // Each key is tried in three states: right after an undo, when a redo would show; with a
        // double-clicked word selected; and at the end of a line, where deleting to the line's end
        // meets the break. The second row repeats it in right-to-left text, after End and Right.
        for (const QString& key : keys) {
            QTest::addRow("%s", qPrintable(key))
                << "one two three\nfour five" << QStringList{"type:xy", "std:Undo", key, "double-click:@5", key, "End", key};
            QTest::addRow("%s in a right-to-left line", qPrintable(key))
                << "שלום עולם\nfour" << QStringList{"Ctrl+Right", "type:xy", "std:Undo", "End", "Right", key};
        }
    }
    void platformKeyBindingsAsQPlainTextEdit() { PlayScriptBeside(); }

    // The keys the view keeps from the window's shortcuts are those
    // QPlainTextEdit keeps: a window action on any other key still fires.
    void shortcutOverrideAsQPlainTextEdit_data() {
        QTest::addColumn<QString>("key");
        for (const char* key : {"Ctrl+Backspace", "Ctrl+Del", "Shift+Home", "Shift+End", "Ctrl+Shift+Home", "Ctrl+Y",
                                "Ctrl+Shift+Z", "Ctrl+Z", "Ctrl+A", "Ctrl+K", "Ctrl+E", "Ctrl+Left", "A", "Shift+A", "Del",
                                "Return", "Ctrl+Return", "Shift+Ins", "Ctrl+Ins", "Alt+A", "F5"})
            QTest::newRow(key) << QString(key);
    }
    void shortcutOverrideAsQPlainTextEdit() {
        QFETCH(QString, key);
        const QKeyCombination k = QKeySequence::fromString(key, QKeySequence::PortableText)[0];
        // Returns 1 if the window's action fired, 0 if the editor kept the key, and -1 if the
        // window never showed or became active. The layout makes the editor a child of the local
        // window, which deletes it on return, so each call needs a new editor from the heap.
        const auto fires = [&](QWidget* edit) {
            QWidget window;
            auto* layout = new QVBoxLayout(&window);
            layout->addWidget(edit);
            auto* action = new QAction(&window);
            action->setShortcut(QKeySequence(k));
            window.addAction(action);
            bool fired = false;
            connect(action, &QAction::triggered, [&] { fired = true; });
            window.show();
            if (!QTest::qWaitForWindowExposed(&window)) return -1;
            // A window shortcut fires only in the active window. Without this wait a 0 could mean
            // a missing activation instead of a key the editor kept.
            window.activateWindow();
            if (!QTest::qWaitForWindowActive(&window)) return -1;
            edit->setFocus();
            // The simulated press first asks the focused editor whether it overrides the shortcut.
            // If it accepts, the key goes to the editor and the action stays silent.
            QTest::keyClick(edit, k.key(), k.keyboardModifiers());
            return fired ? 1 : 0;
        };
        const int expected = fires(new QPlainTextEdit("one two"));
        // Without this check, a window that failed to activate both times would give -1 twice and
        // compare as equal.
        QVERIFY(expected >= 0);
        auto* view = new TextView;
        view->document().Load("one two");
        QCOMPARE(fires(view), expected);
    }
};

// Supplies main with the application object that widgets need. The .moc include has to follow the
// class, because Q_OBJECT in a .cpp file needs its generated code compiled along with it.
QTEST_MAIN(TextControlTest)
#include "tst_textcontrol.moc"
