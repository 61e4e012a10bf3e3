// The real Qt dialogs, answered by a timer that finds the modal dialog: their
// captions, texts, buttons, button order and defaults, and what they return.
#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

#include "app/dialogs.h"
#include "app/filenames.h"

namespace {

// Calls `answer` with the next modal dialog once it is up. A dialog that
// never comes fails the test; a dialog left open is closed after a while so
// that the test cannot hang.
void WhenModal(std::function<void(QWidget*)> answer) {
    auto* timer = new QTimer;
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    QObject::connect(timer, &QTimer::timeout, [timer, answer, started] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal->isVisible()) {
            timer->deleteLater();
            answer(modal);
            if (QApplication::activeModalWidget() == modal) {
                QTimer::singleShot(3000, modal, [modal] { modal->close(); });
            }
        } else if (started->elapsed() > 60000) {
            timer->deleteLater();
        }
    });
    timer->start(10);
}

// The texts of the buttons from left to right, as the user sees them.
QStringList ButtonsLeftToRight(QWidget* box) {
    QList<QAbstractButton*> buttons = box->findChild<QDialogButtonBox*>()->buttons();
    std::sort(buttons.begin(), buttons.end(),
              [](auto* a, auto* b) { return a->mapToGlobal(QPoint()).x() < b->mapToGlobal(QPoint()).x(); });
    QStringList texts;
    for (auto* b : buttons) texts << b->text();
    return texts;
}

// Types as a user does: into the focused field, which is what makes the file
// dialog drop the file it had selected.
void TypeInto(QLineEdit* edit, const QString& text) {
    QApplication::setActiveWindow(edit->window());
    edit->setFocus();
    edit->clear();
    QTest::keyClicks(edit, text);
}

QAbstractButton* Button(QWidget* box, const QString& text) {
    for (auto* b : box->findChild<QDialogButtonBox*>()->buttons())
        if (b->text() == text) return b;
    return nullptr;
}

// What a message box showed.
struct ShownBox {
    QString title, text, defaultText;
    QStringList buttons;
    QMessageBox::Icon icon{};
};

// Notes what the next message box shows, then answers it: by clicking the
// button with the text `how`, or with "esc", "enter" or "close" (its close box).
void AnswerBox(const QString& how, ShownBox& shown) {
    WhenModal([how, &shown](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        shown = {box->windowTitle(), box->text(),
                 box->defaultButton() ? box->defaultButton()->text() : QString(),
                 ButtonsLeftToRight(box), box->icon()};
        if (how == "esc") QTest::keyClick(box, Qt::Key_Escape);
        else if (how == "enter") QTest::keyClick(box, Qt::Key_Return);
        else if (how == "close") box->close();
        else Button(box, how)->click();
    });
}

}  // namespace

class DialogsTest : public QObject {
    Q_OBJECT
    QtDialogs dialogs_;
    QWidget parent_;

private slots:
    void initTestCase() { parent_.show(); }

    void savePrompt_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("answer");
        QTest::newRow("yes") << "&Yes" << int(Dialogs::SaveAnswer::Yes);
        QTest::newRow("no") << "&No" << int(Dialogs::SaveAnswer::No);
        QTest::newRow("cancel") << "Cancel" << int(Dialogs::SaveAnswer::Cancel);
        QTest::newRow("escape acts as cancel") << "esc" << int(Dialogs::SaveAnswer::Cancel);
        QTest::newRow("close box acts as cancel") << "close" << int(Dialogs::SaveAnswer::Cancel);
        QTest::newRow("enter takes the default, yes") << "enter" << int(Dialogs::SaveAnswer::Yes);
    }
    void savePrompt() {
        QFETCH(QString, how);
        QFETCH(int, answer);
        ShownBox shown;
        AnswerBox(how, shown);
        QCOMPARE(int(dialogs_.AskToSave(&parent_, "Файл x был изменен.")), answer);
        QCOMPARE(shown.title, QString("Confirmation"));
        QCOMPARE(shown.text, QString("Файл x был изменен."));
        QCOMPARE(shown.icon, QMessageBox::Question);
        QCOMPARE(shown.buttons, QStringList({"&Yes", "&No", "Cancel"}));
        QCOMPARE(shown.defaultText, QString("&Yes"));
    }

    void errorReport_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("answer");
        QTest::newRow("ok") << "&OK" << int(Dialogs::ErrorAnswer::Ok);
        QTest::newRow("enter takes ok") << "enter" << int(Dialogs::ErrorAnswer::Ok);
        QTest::newRow("cancel") << "Cancel" << int(Dialogs::ErrorAnswer::Cancel);
        QTest::newRow("escape") << "esc" << int(Dialogs::ErrorAnswer::Cancel);
        QTest::newRow("close box") << "close" << int(Dialogs::ErrorAnswer::Cancel);
    }
    void errorReport() {
        QFETCH(QString, how);
        QFETCH(int, answer);
        ShownBox shown;
        AnswerBox(how, shown);
        QCOMPARE(int(dialogs_.ReportError(&parent_, "project1", "Boom.\n\nMore")), answer);
        QCOMPARE(shown.title, QString("project1"));
        QCOMPARE(shown.text, QString("Boom.\n\nMore"));
        QCOMPARE(shown.icon, QMessageBox::Critical);
        QCOMPARE(shown.buttons, QStringList({"&OK", "Cancel"}));
        QCOMPARE(shown.defaultText, QString("&OK"));
    }

    void plainMessageHasOneOkButton() {
        QString text;
        QStringList buttons;
        WhenModal([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            text = box->text();
            buttons = ButtonsLeftToRight(box);
            QTest::keyClick(box, Qt::Key_Return);
        });
        dialogs_.ShowMessage(&parent_, "Сохранено с сортировкой!");
        QCOMPARE(text, QString("Сохранено с сортировкой!"));
        QCOMPARE(buttons, QStringList({"OK"}));
    }

    void inputBox_data() {
        QTest::addColumn<QString>("typed");  // replaces the field's text
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("result");
        QTest::newRow("ok keeps the default") << QString("V?lk?v") << true << "V?lk?v";
        QTest::newRow("ok with a typed mask") << QString("A??") << true << "A??";
        QTest::newRow("ok with an empty field gives the empty mask") << QString() << true << "";
        QTest::newRow("cancel gives the default") << QString("zzz") << false << "V?lk?v";
    }
    void inputBox() {
        QFETCH(QString, typed);
        QFETCH(bool, ok);
        QFETCH(QString, result);
        QString title, label, initial;
        WhenModal([&](QWidget* w) {
            auto* box = qobject_cast<QInputDialog*>(w);
            title = box->windowTitle();
            label = box->findChild<QLabel*>()->text();
            auto* edit = box->findChild<QLineEdit*>();
            initial = edit->text();
            edit->setText(typed);
            if (ok) box->accept();
            else QTest::keyClick(box, Qt::Key_Escape);
        });
        QCOMPARE(dialogs_.InputBox(&parent_, "Ввод маски", "Введите маску", "V?lk?v"), result);
        QCOMPARE(title, QString("Ввод маски"));
        QCOMPARE(label, QString("Введите маску"));
        QCOMPARE(initial, QString("V?lk?v"));
    }

    void fileDialogListsEveryFileAndAddsNoSuffix() {
        QTemporaryDir dir;
        for (const char* name : {"noext", "a.txt"}) {
            QFile f(dir.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        FileDialog save{"Save file as", true, dir.filePath("a.txt")};
        QString title, filterText, startName, startDir;
        QStringList listed;
        WhenModal([&](QWidget* w) {
            auto* box = qobject_cast<QFileDialog*>(w);
            title = box->windowTitle();
            filterText = box->findChild<QComboBox*>("fileTypeCombo")->currentText();
            startDir = box->directory().absolutePath();
            auto* nameEdit = box->findChild<QLineEdit*>("fileNameEdit");
            startName = nameEdit->text();
            auto* view = box->findChild<QListView*>("listView");
            QTRY_VERIFY_WITH_TIMEOUT(view->model()->rowCount(view->rootIndex()) == 2, 60000);
            for (int r = 0; r < view->model()->rowCount(view->rootIndex()); ++r)
                listed << view->model()->index(r, 0, view->rootIndex()).data().toString();
            TypeInto(nameEdit, "typed");
            QTest::keyClick(nameEdit, Qt::Key_Return);
        });
        const auto chosen = dialogs_.RunFileDialog(&parent_, save);
        QCOMPARE(title, QString("Save file as"));
        QCOMPARE(filterText, QString("All File Types(*.*)"));
        QCOMPARE(startDir, dir.path());
        QCOMPARE(startName, QString("a.txt"));
        listed.sort();
        QCOMPARE(listed, QStringList({"a.txt", "noext"}));
        QCOMPARE(chosen, std::optional<QString>(dir.filePath("typed")));
        QCOMPARE(save.fileName, dir.filePath("typed"));
    }

    void fileDialogTakesAnExistingFileWithoutAsking_data() {
        QTest::addColumn<bool>("save");
        QTest::addColumn<QString>("title");
        QTest::newRow("save over an existing file") << true << "Save file as";
        QTest::newRow("open") << false << "Open existing file";
    }
    void fileDialogTakesAnExistingFileWithoutAsking() {
        QFETCH(bool, save);
        QFETCH(QString, title);
        QTemporaryDir dir;
        QFile f(dir.filePath("a.txt"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        FileDialog dialog{title, save, {}};
        QString shownTitle;
        WhenModal([&](QWidget* w) {
            auto* box = qobject_cast<QFileDialog*>(w);
            shownTitle = box->windowTitle();
            auto* nameEdit = box->findChild<QLineEdit*>("fileNameEdit");
            TypeInto(nameEdit, dir.filePath("a.txt"));
            QTest::keyClick(nameEdit, Qt::Key_Return);
        });
        QCOMPARE(dialogs_.RunFileDialog(&parent_, dialog), std::optional<QString>(dir.filePath("a.txt")));
        QCOMPARE(shownTitle, title);
        QVERIFY(!QApplication::activeModalWidget());  // no overwrite question came up
    }

    // Qt's dialog shows a name that is not UTF-8 with U+FFFD for each such
    // byte and gives back what it shows, which may be the name of another
    // file: what it gives is found again on the disk. (Qt's list leaves
    // such a file out.) Pasted as it
    // shows, where no look-alike is; taken as the dialog started on it,
    // where its look-alike stands beside it.
    void fileDialogKeepsTheBytesOfANameThatIsNotUtf8_data() {
        QTest::addColumn<bool>("lookAlike");
        QTest::newRow("pasted as it shows") << false;
        QTest::newRow("started on it, beside its look-alike") << true;
    }
    void fileDialogKeepsTheBytesOfANameThatIsNotUtf8() {
        QFETCH(bool, lookAlike);
        QTemporaryDir dir;
        const std::string named = dir.path().toStdString() + "/bad\xFF\xFEname.txt";
        const std::string alike = dir.path().toStdString() + "/bad\xEF\xBF\xBD\xEF\xBF\xBDname.txt";
        std::ofstream(named) << "named";
        if (lookAlike) std::ofstream(alike) << "alike";
        struct Remove {  // Qt cannot name the first to remove it
            std::string named, alike;
            ~Remove() {
                unlink(named.c_str());
                unlink(alike.c_str());
            }
        } remove{named, alike};
        FileDialog dialog{"Open existing file", false, lookAlike ? FileNameText(named) : dir.filePath("x.txt")};
        const QString shown = QString::fromUtf8("bad\uFFFD\uFFFDname.txt");
        QString picked;
        WhenModal([&](QWidget* w) {
            auto* box = qobject_cast<QFileDialog*>(w);
            auto* nameEdit = box->findChild<QLineEdit*>("fileNameEdit");
            if (!lookAlike) {  // pasted, as copied from where it shows
                QGuiApplication::clipboard()->setText(shown);
                TypeInto(nameEdit, "");
                QTest::keyClick(nameEdit, Qt::Key_V, Qt::ControlModifier);
            }
            picked = nameEdit->text();
            QApplication::setActiveWindow(box);
            nameEdit->setFocus();
            QTest::keyClick(nameEdit, Qt::Key_Return);
        });
        QCOMPARE(dialogs_.RunFileDialog(&parent_, dialog), std::optional<QString>(FileNameText(named)));
        QCOMPARE(picked, shown);
        QCOMPARE(dialog.fileName, FileNameText(named));
    }

    void fileDialogCancelledKeepsWhatItRemembered() {
        FileDialog dialog{"Open existing file", false, "/tmp/remembered.txt"};
        WhenModal([](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); });
        QCOMPARE(dialogs_.RunFileDialog(&parent_, dialog), std::nullopt);
        QCOMPARE(dialog.fileName, QString("/tmp/remembered.txt"));
    }

    // Work keeps the event loop busy: the dialog shows only from a progress
    // call once a second has passed, and goes with the last copy of the callback.
    void progressShowsForLongWorkAndCancels() {
        QWidget window;
        window.show();
        QtDialogs dialogs;
        {
            const core::Progress fast = dialogs.StartProgress(&window, "Сохранение файла");
            for (int i = 0; i <= 10; ++i) QVERIFY(fast(i << 20, 10 << 20));
            QVERIFY(!window.findChild<QProgressDialog*>()->isVisible());
        }
        QVERIFY(!window.findChild<QProgressDialog*>());

        // The work runs under the wait cursor, which gives way to the
        // pointer with the busy sign once Cancel can be clicked.
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
        const core::Progress slow = dialogs.StartProgress(&window, "Сохранение файла");
        auto* box = window.findChild<QProgressDialog*>();
        QVERIFY(slow(1, 100));
        QVERIFY(!box->isVisible());
        QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
        QThread::msleep(QtDialogs::kProgressDelayMs + 100);
        QVERIFY(slow(30, 100));
        QVERIFY(box->isVisible());
        QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::BusyCursor);
        QGuiApplication::restoreOverrideCursor();
        QVERIFY(!QGuiApplication::overrideCursor());
        QCOMPARE(box->windowModality(), Qt::WindowModal);
        QCOMPARE(box->labelText(), QString("Сохранение файла"));
        // A screen reader names the dialog by its label: it has no title.
        QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(box);
        QVERIFY(spoken);
        QCOMPARE(spoken->role(), QAccessible::Dialog);
        QCOMPARE(spoken->text(QAccessible::Name), QString("Сохранение файла"));
        QCOMPARE(box->value() * 100 / box->maximum(), 30);
        auto* cancel = box->findChild<QPushButton*>();
        QVERIFY(cancel);
        QCOMPARE(cancel->text(), QString("Cancel"));
        QVERIFY(slow(40, 100));
        cancel->click();
        QVERIFY(!slow(50, 100));
    }
};

QTEST_MAIN(DialogsTest)
#include "tst_dialogs.moc"
