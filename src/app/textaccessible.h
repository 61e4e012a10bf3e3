// What assistive technology hears of the editor's view: its changes, its
// caret and selection, in UTF-16 units of the text as a screen reader counts
// them. The view's accessible interface itself lives in textaccessible.cpp
// and asks the view through the hooks the view gives its AccessibleText.
#pragma once

#include <QPoint>
#include <QRect>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "core/document.h"

class QObject;
class QWidget;

// What the view's accessible interface asks of the view (QObject name
// "TextView"), filled in by the view: byte offsets of its text. The
// interface finds them through the view's AccessibleText, so that nothing
// here calls the widget.
struct AccessibleHooks {
    std::function<bool()> readOnly;
    std::function<std::uint64_t()> caret;
    std::function<std::pair<std::uint64_t, std::uint64_t>()> selection;  // start, end; equal for none
    std::function<void(std::uint64_t anchor, std::uint64_t position)> select;
    std::function<void(std::string_view bytes)> replace;
    std::function<QRect(std::uint64_t offset)> caretBox;  // in the viewport
    std::function<std::uint64_t(QPoint)> hit;              // in the viewport
    std::function<QWidget*()> viewport;
};

class AccessibleText {
public:
    // `view` is the object the events are about; `doc` its text.
    AccessibleText(QObject* view, const doc::Document& doc);
    ~AccessibleText();
    AccessibleText(const AccessibleText&) = delete;
    AccessibleText& operator=(const AccessibleText&) = delete;

    const doc::Document& Doc() const { return doc_; }
    AccessibleHooks hooks;

    // Makes Qt ask for the view's interface (once for the program).
    static void Install();
    // The AccessibleText of a view's object, or null.
    static const AccessibleText* Of(const QObject* view);

    // UTF-16 units before a byte offset, and the byte offset of a unit.
    // Qt counts them in an int: past INT_MAX units (a text of some 2 GB)
    // InUnits says INT_MAX.
    std::uint64_t UnitsBefore(std::uint64_t offset) const;
    static int InUnits(std::uint64_t units);
    std::uint64_t OffsetOfUnit(std::uint64_t unit) const;

    // A change of the text, as a screen reader hears it. A change too large
    // to tell as text is told by the caret at `caret`; with none, the caret
    // is left to the edit that made the change, which tells it once when done.
    void Changed(const doc::Change& change, std::optional<std::uint64_t> caret);
    // The caret's place, and the selection when it changed.
    void TellCaret(std::uint64_t caret, std::uint64_t selectionFrom, std::uint64_t selectionTo,
                   bool selectionChanged) const;

    // While a selection is replaced by new text: the removal is told with the
    // insert after it, as one update.
    void HoldRemoval() { heldRemoval_.emplace(); }
    void ReleaseRemoval() { heldRemoval_.reset(); }

private:
    std::uint64_t UnitsIn(std::uint64_t from, std::uint64_t to) const;

    QObject* view_;
    const doc::Document& doc_;
    struct HeldRemoval {
        int at = 0;
        QString text;
    };
    std::optional<HeldRemoval> heldRemoval_;
    // A place whose UTF-16 units before it are known; valid while the text
    // before it is unchanged.
    struct UnitMark {
        std::uint64_t offset = 0, units = 0;
    };
    mutable UnitMark unitMark_;
    // The units of the whole text once asked for (a reader asks for the
    // count and for places near the end again and again), kept up to date
    // through the changes: counting from the end is then as cheap as from
    // the start.
    mutable std::optional<std::uint64_t> totalUnits_;
};
