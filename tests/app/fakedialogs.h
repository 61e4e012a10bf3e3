// Dialogs answered by the test: each call is logged and takes the next queued
// answer. A call with no answer queued is logged as unexpected, so a test that
// compares the log catches every dialog it did not plan for.
#pragma once

#include <QStringList>
#include <deque>
#include <variant>

#include "dialogs.h"

class FakeDialogs : public Dialogs {
public:
    // Queue answers, in the order the dialogs will come.
    FakeDialogs& File(std::optional<QString> name) { return Queue(std::move(name)); }
    FakeDialogs& Ask(SaveAnswer a) { return Queue(a); }
    FakeDialogs& Error(ErrorAnswer a) { return Queue(a); }
    // The input box's answer: OK with this text, or nullopt for Cancel.
    FakeDialogs& Input(std::optional<QString> text) { return Queue(InputAnswer{std::move(text)}); }

    // Every dialog shown so far, one entry each ("file: <title>", "ask: <text>",
    // "input: <caption>|<prompt>|<value>", "message: <text>", "error: <caption>|<text>").
    QStringList log;
    bool Drained() const { return answers_.empty(); }

    std::optional<QString> RunFileDialog(QWidget*, FileDialog& dialog) override {
        log << "file: " + dialog.title;
        auto answer = Take<std::optional<QString>>();
        if (answer && *answer) dialog.fileName = **answer;
        return answer ? *answer : std::nullopt;
    }
    SaveAnswer AskToSave(QWidget*, const QString& text) override {
        log << "ask: " + text;
        return Take<SaveAnswer>().value_or(SaveAnswer::Cancel);
    }
    QString InputBox(QWidget*, const QString& caption, const QString& prompt,
                     const QString& value) override {
        log << "input: " + caption + "|" + prompt + "|" + value;
        const auto answer = Take<InputAnswer>();
        return answer && answer->text ? *answer->text : value;
    }
    void ShowMessage(QWidget*, const QString& text) override { log << "message: " + text; }
    ErrorAnswer ReportError(QWidget*, const QString& caption, const QString& text) override {
        log << "error: " + caption + "|" + text;
        return Take<ErrorAnswer>().value_or(ErrorAnswer::Ok);
    }

private:
    struct InputAnswer {
        std::optional<QString> text;
    };
    using Queued = std::variant<std::optional<QString>, SaveAnswer, ErrorAnswer, InputAnswer>;

    FakeDialogs& Queue(Queued a) {
        answers_.push_back(std::move(a));
        return *this;
    }
    template <typename T>
    std::optional<T> Take() {
        if (answers_.empty() || !std::holds_alternative<T>(answers_.front())) {
            log << "UNEXPECTED";
            return std::nullopt;
        }
        T value = std::get<T>(answers_.front());
        answers_.pop_front();
        return value;
    }

    std::deque<Queued> answers_;
};
