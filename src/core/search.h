// Finding text in the editor's document: the next or previous occurrence of
// a UTF-8 needle from an offset, read through the document's spans where
// they lie, so that a match may run across the ends of spans and no copy of
// the text is made. The document's line break is '\n': a '\n' in the needle
// matches it, so a match may run across lines.
//
// Case: matched exactly, or with the case of letters ignored for ASCII
// (A-Z) and for Cyrillic (U+0400-U+042F, with Ё, against U+0430-U+045F).
// Each folds to a letter of the same length in bytes, so a match always has
// the needle's length. Other letters (Greek, Latin with accents) match only
// as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/progress.h"

namespace doc {
class Document;
}

namespace search {

struct Options {
    bool backward = false;
    bool matchCase = true;
    // Go on from the other end when none is found up to this one.
    bool wrap = true;
};

struct Match {
    std::uint64_t offset = 0;  // where it starts; it has the needle's length
    bool wrapped = false;      // found only after going on from the other end
};

// Forward: the first occurrence that starts at `from` or behind it. Backward:
// the last one that starts before `from`. With wrap, then the first from the
// start (the last up to the end) that was not looked at yet. None for an
// empty needle. progress hears of about every MiB gone through, out of the
// bytes there are to go through; when it says stop, core::Cancelled is
// thrown.
std::optional<Match> Find(const doc::Document& document, std::string_view needle, std::uint64_t from,
                          const Options& options = {}, const core::Progress& progress = {});

// The bytes with the letters above in lower case (their length unchanged):
// what a search that ignores case compares. A letter cut off at either end
// stays as it is.
std::string FoldCase(std::string_view bytes);

}  // namespace search
