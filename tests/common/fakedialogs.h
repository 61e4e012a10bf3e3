// Dialogs answered by the test: each call is logged and takes the next queued
// answer. A call with no answer of its kind queued is logged as unexpected, so
// a test that compares the log catches every dialog it did not plan for.
#pragma once

#include <QGuiApplication>
#include <QStringList>
#include <cstdint>
#include <deque>
#include <functional>

#include "app/dialogs.h"

class FakeDialogs : public Dialogs {
public:
    // Queue answers, in the order the dialogs will come.
    FakeDialogs& File(const std::optional<QString>& name) {
        return Queue({Kind::File, name.has_value(), name.value_or(QString())});
    }
    FakeDialogs& Ask(SaveAnswer a) { return Queue({Kind::Ask, false, {}, a}); }
    FakeDialogs& Recover(SaveAnswer a) { return Queue({Kind::Recover, false, {}, a}); }
    FakeDialogs& Error(ErrorAnswer a) { return Queue({Kind::Error, false, {}, {}, a}); }
    // The input box's answer: OK with this text, or nullopt for Cancel.
    FakeDialogs& Input(const std::optional<QString>& text) {
        return Queue({Kind::Input, text.has_value(), text.value_or(QString())});
    }

    // The integer box's answer: OK with this number, or nullopt for Cancel.
    // A number outside the range asked for is refused, as the box's spin
    // box refuses it: the box is cancelled.
    FakeDialogs& Integer(const std::optional<int>& value) {
        return Queue({Kind::Integer, value.has_value(), QString::number(value.value_or(0))});
    }

    // Long work's progress: not logged (a real dialog shows only after a
    // second); each call goes to onProgress, whose false cancels the work.
    std::function<bool(const QString& label, std::uint64_t done, std::uint64_t total)> onProgress;
    QStringList progressLabels;  // every StartProgress, in order

    // Every dialog shown so far, one entry each ("file: <title>", "ask: <text>", "recover: <text>",
    // "input: <caption>|<prompt>|<value>",
    // "integer: <caption>|<prompt>|<value>|<min>..<max>", "message: <text>", "error: <caption>|<text>").
    QStringList log;
    // The dialogs of the log that came up under the busy cursor: none should,
    // the cursor is for work that runs without asking.
    QStringList underBusyCursor;
    bool Drained() const { return answers_.empty(); }

    std::optional<QString> RunFileDialog(QWidget*, FileDialog& dialog) override {
        Shown("file: " + dialog.title);
        const Answer answer = Take(Kind::File);
        if (!answer.given) return std::nullopt;
        dialog.fileName = answer.text;
        return answer.text;
    }
    SaveAnswer AskToSave(QWidget*, const QString& text) override {
        Shown("ask: " + text);
        return Take(Kind::Ask).ask;
    }
    SaveAnswer AskToRecover(QWidget*, const QString& text) override {
        Shown("recover: " + text);
        return Take(Kind::Recover).ask;
    }
    QString InputBox(QWidget*, const QString& caption, const QString& prompt,
                     const QString& value) override {
        Shown("input: " + caption + "|" + prompt + "|" + value);
        const Answer answer = Take(Kind::Input);
        return answer.given ? answer.text : value;
    }
    std::optional<int> AskInteger(QWidget*, const QString& caption, const QString& prompt, int value, int min,
                                  int max) override {
        Shown(QStringLiteral("integer: %1|%2|%3|%4..%5").arg(caption, prompt).arg(value).arg(min).arg(max));
        const Answer answer = Take(Kind::Integer);
        const int number = answer.text.toInt();
        if (!answer.given || number < min || number > max) return std::nullopt;
        return number;
    }
    void ShowMessage(QWidget*, const QString& text) override { Shown("message: " + text); }
    ErrorAnswer ReportError(QWidget*, const QString& caption, const QString& text) override {
        Shown("error: " + caption + "|" + text);
        return Take(Kind::Error).error;
    }

    core::Progress StartProgress(QWidget*, const QString& label) override {
        progressLabels << label;
        return [this, label](std::uint64_t done, std::uint64_t total) {
            return !onProgress || onProgress(label, done, total);
        };
    }

private:
    void Shown(const QString& entry) {
        log << entry;
        if (QGuiApplication::overrideCursor()) underBusyCursor << entry;
    }

    enum class Kind { File, Ask, Recover, Error, Input, Integer };
    struct Answer {
        Kind kind;
        bool given = false;  // File: a name was chosen; Input: OK
        QString text;        // File: the name; Input: the text on OK
        SaveAnswer ask = SaveAnswer::Cancel;
        ErrorAnswer error = ErrorAnswer::Ok;
    };

    FakeDialogs& Queue(Answer a) {
        answers_.push_back(std::move(a));
        return *this;
    }
    // The next answer when it is of this kind; else the cautious one (cancel).
    Answer Take(Kind kind) {
        if (answers_.empty() || answers_.front().kind != kind) {
            log << "UNEXPECTED";
            return {kind, false, {}, {}, {}};
        }
        Answer answer = std::move(answers_.front());
        answers_.pop_front();
        return answer;
    }

    std::deque<Answer> answers_;
};
