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

#include <chrono>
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

// How many matches there are, as F3 steps through them from the start: each
// one found from the end of the one before (so "aa" is in "aaaa" twice).
// Counting stops after `limit` of them or at `deadline`, whichever comes
// first, so that a count costs little however long the text is.
struct Count {
    std::uint64_t total = 0;  // the matches counted
    bool complete = true;     // false: stopped early, there may be more
    // The number (from 1) of the match that starts at `at`, or of the last
    // one counted that starts before it: nullopt when counting stopped first.
    std::optional<std::uint64_t> ordinal;
};
Count CountMatches(const doc::Document& document, std::string_view needle, bool matchCase, std::uint64_t at,
                   std::uint64_t limit,
                   std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// Every match replaced at once, as one edit: the matches as CountMatches
// takes them (each from the end of the one before, in the text as it was),
// and the text from the start of the first to the end of the last rebuilt
// with the replacement in their place. The rest of the text is neither
// read nor copied; the document is not touched, so that a stopped
// replacement costs nothing. progress as for Find (core::Cancelled thrown
// when it says stop).
struct Replacement {
    std::uint64_t from = 0, to = 0;  // the range that `bytes` takes the place of
    std::string bytes;
    std::uint64_t count = 0;  // 0: no match, nothing to do
};
Replacement ReplaceAll(const doc::Document& document, std::string_view needle, std::string_view replacement,
                       bool matchCase, const core::Progress& progress = {});

// The bytes with the letters above in lower case (their length unchanged):
// what a search that ignores case compares. A letter cut off at either end
// stays as it is.
std::string FoldCase(std::string_view bytes);

}  // namespace search
