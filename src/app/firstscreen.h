// The first screen of a large file while it opens: the line index of a file
// of gigabytes takes a while (the file's pages coming from the disk, most of
// all), and the window should show the file at once. The view shows the
// file's first lines, read on their own and not editable, and is painted now
// and then while the load goes on; the status line says that the line count
// is an estimate. When the load ends, however it ends, the view is back on
// its document.
#pragma once

#include <QString>
#include <QElapsedTimer>
#include <cstdint>
#include <string>

#include "core/document.h"
#include "core/progress.h"

class StatusLine;
class TextView;

class FirstScreen {
public:
    // Files this large or larger are shown so.
    static constexpr std::uint64_t kFrom = std::uint64_t{64} << 20;
    // What is read of the file's head for it: screens and screens of lines.
    static constexpr std::size_t kHead = 256 * 1024;

    // Nothing happens for a file smaller than kFrom.
    FirstScreen(TextView& view, StatusLine& status, const std::string& name);
    ~FirstScreen();
    FirstScreen(const FirstScreen&) = delete;
    FirstScreen& operator=(const FirstScreen&) = delete;

    // Whether the view shows the file's head.
    bool Showing() const { return document_ != nullptr; }
    // The load's progress, which also has the window painted, a few times a
    // second, keys and clicks left for after the load.
    core::Progress Painting(core::Progress progress);
    // The status line's words while it shows.
    static QString Note(std::uint64_t estimatedLines);
    // Files from `bytes` on are shown so; 0: from kFrom.
    static void SetFromForTest(std::uint64_t bytes);

private:
    void Paint();
    void Restore();

    TextView& view_;
    StatusLine& status_;
    doc::Document head_;
    doc::Document* document_ = nullptr;  // the view's own, while the head shows
    bool readOnly_ = false;
    // The view on its text as it was, for a load that changes nothing (one
    // cancelled or failed): its caret and where it was scrolled to.
    std::uint64_t anchor_ = 0, position_ = 0;
    int scrolled_ = 0;
    int subscription_ = -1;
    bool changed_ = false;
    QElapsedTimer painted_;
};
