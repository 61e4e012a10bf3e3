#include "app/firstscreen.h"

#include <QCoreApplication>
#include <QLocale>
#include <QScrollBar>
#include <algorithm>
#include <new>
#include <utility>

#include "app/statusline.h"
#include "app/textview.h"
#include "core/editorfile.h"

namespace {

// How often the window is painted while the file loads.
constexpr qint64 kPaintEveryMs = 50;

std::uint64_t g_from = FirstScreen::kFrom;

}  // namespace

void FirstScreen::SetFromForTest(std::uint64_t bytes) { g_from = bytes ? bytes : kFrom; }

FirstScreen::FirstScreen(TextView& view, StatusLine& status, const std::string& name) : view_(view), status_(status) {
    try {
        const auto head = editorfile::ReadHead(name, g_from, kHead);
        if (!head || head->bytes.empty()) return;
        head_.Load(head->bytes);
        // As many lines a byte as the head has (its whole lines).
        const std::uint64_t lines = std::max<std::uint64_t>(1, head_.BlockCount() - 1);
        const auto estimate = static_cast<std::uint64_t>(static_cast<double>(head->fileSize) *
                                                         static_cast<double>(lines) /
                                                         static_cast<double>(head->bytes.size()));
        document_ = &view_.document();
        readOnly_ = view_.isReadOnly();
        anchor_ = view_.anchorPosition();
        position_ = view_.cursorPosition();
        scrolled_ = view_.verticalScrollBar()->value();
        subscription_ = document_->Subscribe([this](const doc::Change&) { changed_ = true; });
        view_.setDocument(&head_);
        view_.setReadOnly(true);
        status_.SetOpening(Note(estimate));
    } catch (const std::bad_alloc&) {
        // Shown as before: the load itself says what there is to say.
        if (document_) Restore();
        return;
    }
    Paint();
}

FirstScreen::~FirstScreen() {
    if (document_) Restore();
}

void FirstScreen::Restore() {
    doc::Document* const document = std::exchange(document_, nullptr);
    document->Unsubscribe(subscription_);
    status_.SetOpening({});
    view_.setDocument(document);
    view_.setReadOnly(readOnly_);
    if (!changed_) {
        view_.setSelection(anchor_, position_);
        view_.verticalScrollBar()->setValue(scrolled_);
    }
}

core::Progress FirstScreen::Painting(core::Progress progress) {
    if (!document_) return progress;
    return [this, progress = std::move(progress)](std::uint64_t done, std::uint64_t total) {
        if (painted_.hasExpired(kPaintEveryMs)) Paint();
        return !progress || progress(done, total);
    };
}

QString FirstScreen::Note(std::uint64_t estimatedLines) {
    return QStringLiteral("Открытие файла: строк около %1, считаются").arg(QLocale().toString(estimatedLines));
}

void FirstScreen::Paint() {
    // Paint and expose events only: what the user types or clicks waits
    // for the text it is meant for.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    painted_.start();
}
