// The main window: the editor, the menus, and a handler for each command.
#pragma once

#include <QList>
#include <QMainWindow>
#include <QUrl>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app/dialogs.h"
#include "app/memo.h"
#include "app/textview.h"
#include "core/records.h"

class FindBar;
class RecoveryJournal;
class StatusLine;
class QAction;
class QMenu;
class QMenuBar;

namespace Ui {
class TForm1;
}

class TForm1 : public QMainWindow {
    Q_OBJECT

    Ui::TForm1* ui_;  // first: the members below are built from it

public:
    explicit TForm1(Dialogs& dialogs, QWidget* parent = nullptr);
    ~TForm1() override;

    // The components, under the names of the stored layout.
    QMenuBar* MainMenu1;
    TextView* Memo1;
    QMenu* MenuItem1;     // Файл
    QAction* MenuItem2;   // Открыть
    QAction* MenuItem3;   // Сохранить как
    QAction* MenuItem8;   // separator
    QAction* MenuItem4;   // Выход
    QMenu* MenuItem5;     // Работа
    QAction* MenuItem6;   // Сортировка при выводе
    QAction* MenuItem7;   // Выбор по маске
    FileDialog OpenDialog1{QStringLiteral("Open existing file"), false, {}};
    FileDialog SaveDialog1{QStringLiteral("Save file as"), true, {}};

    FindBar* FindBar1;    // under the editor, hidden until Ctrl+F
    StatusLine* StatusLine1;  // the window's status bar: the caret's place; F8

    MemoLines Lines;  // the editor's line list and Modified flag
    Dialogs& dialogs() { return dialogs_; }
    // True once the program was told to end (Выход, or Cancel in the error report).
    bool Terminated() const { return terminated_; }

    void FormCreate();
    void MenuItem2Click();
    void MenuItem3Click();
    void MenuItem4Click();
    void MenuItem6Click();
    void MenuItem7Click();
    // Ctrl+G: the caret to the start of the line asked for.
    void GoToLine();

    // "Сохранить как", telling whether the text was saved.
    bool SaveAs();

    // The file named on the command line (as FileNameText), opened as
    // "Открыть" opens one; an error is reported as any command's.
    void OpenAtStart(const QString& name);
    // Local files dropped on the editor: the first is opened as "Открыть"
    // opens one, after the save prompt.
    void OpenDropped(const QList<QUrl>& urls);
    // Runs work as one of the window's commands: none while another runs,
    // and an error that ends it is reported as any command's.
    void RunAsCommand(const std::function<void()>& work);
    // The text's unsaved changes kept by `journal` from now on: it is told
    // the current file, and asks through the window's dialogs and commands.
    void Protect(RecoveryJournal& journal);

signals:
    // Cancel in the error report: the program ends at once, as if killed.
    void endingAtOnce();
    // The current file (SF) is another.
    void currentFileChanged(const std::string& name);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Runs a command and reports any error that ends it: the one place where
    // errors are caught.
    template <typename Command>
    void RunCommand(Command command);
    void ReportError(std::string message);
    void Terminate();
    void SetCurrentFile(std::string name);
    // What "Открыть" does once it has a name: loads the file, which then
    // becomes the current file.
    void OpenFile(const std::string& name);
    // Reports a sort that met a line it cannot score, then, after OK, shows
    // that line of bytes (the editor's lines): caret at its start, selected.
    void ShowUnscorable(std::span<const std::string_view> bytes, const records::ConvertError& error);
    // Runs work that reads or writes a file under the busy cursor, handing
    // it the progress that may show a dialog and cancel it.
    template <typename Work>
    auto LongWork(const QString& label, Work work);
    // Ctrl+F, Ctrl+H, F3, Shift+F3, Ctrl+G, F8, Shift+F8: window shortcuts, none while a command runs.
    void AddFindKeys();
    // Runs a search or a replacement of the find bar as a command; a long
    // one under the busy cursor with its progress under the label.
    bool RunSearch(const QString& label, const std::function<void(const core::Progress&)>& search);

    Dialogs& dialogs_;
    // What the running command does, for the report when memory runs out:
    // "open \"NAME\"" (core::messages::NotEnoughMemory).
    std::string action_;
    bool terminated_ = false;
    bool busy_ = false;  // a command runs: no other may start, the window stays
};

// The one main window, and the name of the current file (its bytes, UTF-8
// or not, as the user gave them; empty until a file was opened or saved).
extern TForm1* Form1;
extern std::string SF;

// Asks whether to save a modified text; true when the calling command may go on.
bool IfMemoModified();
