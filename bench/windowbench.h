// What the window benchmarks share: the process's peak memory, a paint of
// what the editor shows now, and nanoseconds as milliseconds.
#pragma once

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <fstream>
#include <string>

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

}  // namespace bench
