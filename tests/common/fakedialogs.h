// Dialogs answered by the test: each call is logged and takes the next queued
// answer. A call with no answer of its kind queued is logged as unexpected, so
// a test that compares the log catches every dialog it did not plan for.
#pragma once

#include <QStringList>
#include <deque>

#include "app/dialogs.h"

class FakeDialogs : public Dialogs {
public:
    // Queue answers, in the order the dialogs will come.
    FakeDialogs& File(const std::optional<QString>& name) {
        return Queue({Kind::File, name.has_value(), name.value_or(QString())});
    }
    FakeDialogs& Ask(SaveAnswer a) { return Queue({Kind::Ask, false, {}, a}); }
    FakeDialogs& Error(ErrorAnswer a) { return Queue({Kind::Error, false, {}, {}, a}); }
    // The input box's answer: OK with this text, or nullopt for Cancel.
    FakeDialogs& Input(const std::optional<QString>& text) {
        return Queue({Kind::Input, text.has_value(), text.value_or(QString())});
    }

    // Every dialog shown so far, one entry each ("file: <title>", "ask: <text>",
    // "input: <caption>|<prompt>|<value>", "message: <text>", "error: <caption>|<text>").
    QStringList log;
    bool Drained() const { return answers_.empty(); }

    std::optional<QString> RunFileDialog(QWidget*, FileDialog& dialog) override {
        log << "file: " + dialog.title;
        const Answer answer = Take(Kind::File);
        if (!answer.given) return std::nullopt;
        dialog.fileName = answer.text;
        return answer.text;
    }
    SaveAnswer AskToSave(QWidget*, const QString& text) override {
        log << "ask: " + text;
        return Take(Kind::Ask).ask;
    }
    QString InputBox(QWidget*, const QString& caption, const QString& prompt,
                     const QString& value) override {
        log << "input: " + caption + "|" + prompt + "|" + value;
        const Answer answer = Take(Kind::Input);
        return answer.given ? answer.text : value;
    }
    void ShowMessage(QWidget*, const QString& text) override { log << "message: " + text; }
    ErrorAnswer ReportError(QWidget*, const QString& caption, const QString& text) override {
        log << "error: " + caption + "|" + text;
        return Take(Kind::Error).error;
    }

private:
    enum class Kind { File, Ask, Error, Input };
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
