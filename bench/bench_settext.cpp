// QPlainTextEdit::setPlainText of a file's text, for the document benchmark
// to compare its load with what the widget's own document costs:
//   bench_settext FILE   prints the milliseconds and the peak resident growth in KiB
// The text is decoded before the clock starts; only the widget's work is timed.
#include <QApplication>
#include <QPlainTextEdit>
#include <QString>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/document.h"
#include "core/files.h"
#include "benchutil.h"

namespace {

using bench::StatusKiB;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_settext FILE\n");
        return 2;
    }
    QApplication app(argc, argv);
    QPlainTextEdit edit;
    const QString text = QString::fromStdString(doc::DecodeForEditor(core::ReadFile(argv[1])));
    const long rss = StatusKiB("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    edit.setPlainText(text);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.1f %ld\n", ms, StatusKiB("VmHWM") - rss);
    return 0;
}
