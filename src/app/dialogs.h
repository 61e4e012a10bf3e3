// Every dialog the window shows goes through this interface, so that tests
// can answer them. QtDialogs shows the real ones.
#pragma once

#include <QString>
#include <optional>

#include "core/progress.h"

class QWidget;

// The settings and memory of one file dialog component.
struct FileDialog {
    QString title;
    bool save = false;
    QString fileName;  // the full name last confirmed (as FileNameText); empty at first
};

class Dialogs {
public:
    enum class SaveAnswer { Yes, No, Cancel };
    enum class ErrorAnswer { Ok, Cancel };

    virtual ~Dialogs() = default;

    // The file's full name, or nothing when cancelled. On success the
    // dialog remembers the name (dialog.fileName). The name is text that
    // keeps every byte of it (FileNameText, app/filenames.h).
    virtual std::optional<QString> RunFileDialog(QWidget* parent, FileDialog& dialog) = 0;
    // "Confirmation" with "&Yes", "&No", "Cancel".
    virtual SaveAnswer AskToSave(QWidget* parent, const QString& text) = 0;
    // The question at start whether to bring back unsaved changes: the same
    // box as the save prompt's.
    virtual SaveAnswer AskToRecover(QWidget* parent, const QString& text) { return AskToSave(parent, text); }
    // The input box: the edited text on OK, `value` unchanged otherwise.
    virtual QString InputBox(QWidget* parent, const QString& caption, const QString& prompt,
                             const QString& value) = 0;
    // An integer from min to max (a spin box that takes no other), starting
    // at value; nothing when cancelled (as answers one that shows nothing).
    virtual std::optional<int> AskInteger(QWidget*, const QString&, const QString&, int, int, int) {
        return std::nullopt;
    }
    // A plain message with one OK button.
    virtual void ShowMessage(QWidget* parent, const QString& text) = 0;
    // The report of an error that ended a command.
    virtual ErrorAnswer ReportError(QWidget* parent, const QString& caption,
                                    const QString& text) = 0;
    // The progress of one long command, for the core's work to call: a
    // dialog with the share done and Cancel appears once the work has taken
    // about a second; the call answers false once the user cancelled. The
    // dialog goes when the last copy of the callback does.
    virtual core::Progress StartProgress(QWidget* parent, const QString& label) = 0;
};

class QtDialogs : public Dialogs {
public:
    std::optional<QString> RunFileDialog(QWidget* parent, FileDialog& dialog) override;
    SaveAnswer AskToSave(QWidget* parent, const QString& text) override;
    QString InputBox(QWidget* parent, const QString& caption, const QString& prompt,
                     const QString& value) override;
    std::optional<int> AskInteger(QWidget* parent, const QString& caption, const QString& prompt, int value,
                                  int min, int max) override;
    void ShowMessage(QWidget* parent, const QString& text) override;
    ErrorAnswer ReportError(QWidget* parent, const QString& caption, const QString& text) override;
    core::Progress StartProgress(QWidget* parent, const QString& label) override;

    // How long work runs before its progress dialog shows.
    static constexpr int kProgressDelayMs = 1000;
};
