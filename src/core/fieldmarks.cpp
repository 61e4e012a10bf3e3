#include "core/fieldmarks.h"

#include <algorithm>

#include "core/editorfile.h"
#include "core/messages.h"
#include "core/records.h"

namespace records {
namespace {

// Bytes 1 to 16 come before the key word: a line must reach byte 17 to hold
// any field.
constexpr std::size_t kShortestMarked = 17;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string ScoreMark::Message() const {
    return core::messages::InvalidInteger(present ? std::string_view(&byte, 1) : std::string_view());
}

FieldMarks MarksOf(std::string_view line) {
    FieldMarks marks;
    if (line.size() < kShortestMarked) return marks;
    marks.shown = true;
    const std::string_view word = KeyWord(line);
    // An empty key word still stands at byte 17: the selection's rule.
    marks.keyBegin = word.empty() ? kShortestMarked - 1 : static_cast<std::size_t>(word.data() - line.data());
    marks.keyEnd = marks.keyBegin + word.size();
    for (std::size_t i = 0; i < marks.scores.size(); ++i) {
        ScoreMark& mark = marks.scores[i];
        mark.offset = kScorePositions[i] - 1;
        mark.present = mark.offset < line.size();
        mark.byte = mark.present ? line[mark.offset] : '\0';
        mark.valid = mark.present && IsDigit(mark.byte);
    }
    return marks;
}

bool LooksLikeRecordFile(std::string_view head) {
    // A line that starts in the window may run on behind it: its score
    // digits are within the last position's reach of the window's end.
    const std::string_view sniffed = head.substr(0, kSniffBytes + kScorePositions[2]);
    const char* const windowEnd = head.data() + std::min(head.size(), kSniffBytes);
    bool found = false;
    editorfile::ForEachLine(sniffed, [&](std::string_view line) {
        if (found || line.data() >= windowEnd) return;
        for (const std::size_t position : kScorePositions)
            found = found || (line.size() >= position && IsDigit(line[position - 1]));
    });
    return found;
}

}  // namespace records
