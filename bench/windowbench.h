// What the window benchmarks share: the process's peak memory, a paint of
// what the editor shows now, nanoseconds as milliseconds, and dialogs
// answered from a script.
#pragma once

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <optional>
#include <string>

#include "app/dialogs.h"

namespace bench {

inline long PeakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Lays out and paints what the editor shows now.
inline void Paint(QAbstractScrollArea* edit) {
    QCoreApplication::processEvents();
    edit->viewport()->repaint();
}

inline double Ms(qint64 ns) { return ns / 1e6; }

// Answers the window's dialogs from a script: the file dialogs with the next
// of `files`, "No" to saving, the input box with its default; the work's
// progress calls are made, to weigh in, with no dialog; an error ends the
// benchmark, which then measures nothing.
class ScriptedDialogs : public Dialogs {
public:
    std::deque<QString> files;
    std::optional<QString> RunFileDialog(QWidget*, FileDialog& dialog) override {
        if (files.empty()) return std::nullopt;
        dialog.fileName = files.front();
        files.pop_front();
        return dialog.fileName;
    }
    SaveAnswer AskToSave(QWidget*, const QString&) override { return SaveAnswer::No; }
    QString InputBox(QWidget*, const QString&, const QString&, const QString& value) override { return value; }
    ErrorAnswer ReportError(QWidget*, const QString&, const QString& text) override {
        std::fprintf(stderr, "error: %s\n", qPrintable(text));
        std::exit(1);
    }
    core::Progress StartProgress(QWidget*, const QString&) override {
        return [](std::uint64_t, std::uint64_t) { return true; };
    }
};

}  // namespace bench
