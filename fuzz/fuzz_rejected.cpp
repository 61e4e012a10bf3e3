// The lines the sort would reject: a file's bytes to LineJudge cut into
// spans anywhere, and the editor's document, loaded and then edited, to
// RejectedLines; both against the reference sort's verdict on each line of
// the plain split.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/document.h"
#include "core/linelist.h"
#include "core/rejectedlines.h"
#include "editortext.h"
#include "fuzzcheck.h"
#include "reference.h"

namespace {

using Verdict = ref::Rejected;

// The editor's line list of a text: no line after a final '\n'.
std::vector<std::string_view> TextLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    static const bool wide = records::WideLineScan();
    records::WideLineScan() = wide && in.ConsumeBool();  // the 32-byte loop or the 16-byte one
    const std::size_t cut = in.ConsumeIntegralInRange<std::size_t>(1, 100);
    const std::string file = in.ConsumeRandomLengthString(4096);

    // A file, read in spans of `cut` bytes.
    std::vector<Verdict> judged;
    auto on = [&](std::uint64_t line, const records::Rejection& why) {
        judged.push_back({line, why.Message()});
        FUZZ_CHECK(why.position == 31 || why.position == 34 || why.position == 37);
    };
    records::LineJudge<records::Breaks::File, decltype(on)> judge(on);
    for (std::size_t at = 0; at < file.size(); at += cut) judge.Feed(std::string_view(file).substr(at, cut));
    const std::vector<std::string_view> fileLines = model::SplitLines(file);
    FUZZ_CHECK(judge.Finish() == fileLines.size());
    FUZZ_CHECK(judged == ref::RejectedLines(fileLines));

    // The document, then edits; after each, the count and where Next and
    // Previous go from a few lines.
    doc::Document document;
    document.Load(file);
    records::RejectedLines bad(document);
    for (int step = 0; step < 16 && in.remaining_bytes() > 0; ++step) {
        const std::string text = document.Text(0, document.Size());
        const std::vector<Verdict> expected = ref::RejectedLines(TextLines(text));
        FUZZ_CHECK(bad.Count() == expected.size());
        const std::uint64_t lines = doc::LinesCount(document);
        for (const std::uint64_t line : {std::uint64_t{0}, lines / 2, lines, in.ConsumeIntegralInRange<std::uint64_t>(0, lines)}) {
            const auto next = bad.Next(line);
            std::size_t i = 0;
            while (i < expected.size() && expected[i].line < line) ++i;
            FUZZ_CHECK(next.has_value() == (i < expected.size()));
            if (next) FUZZ_CHECK(next->line == expected[i].line && next->ordinal == i + 1 &&
                                 next->why.Message() == expected[i].message);
            const auto previous = bad.Previous(line);
            FUZZ_CHECK(previous.has_value() == (i > 0));
            if (previous) FUZZ_CHECK(previous->line == expected[i - 1].line && previous->ordinal == i);
        }
        const std::uint64_t at = in.ConsumeIntegralInRange<std::uint64_t>(0, document.Size());
        switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: document.Insert(at, in.ConsumeRandomLengthString(80)); break;
        case 1: document.Remove(at, in.ConsumeIntegralInRange<std::uint64_t>(0, document.Size() - at)); break;
        case 2: document.Undo(); break;
        case 3: document.Replace(at, in.ConsumeIntegralInRange<std::uint64_t>(0, document.Size() - at), "\n"); break;
        }
    }
    return 0;
}
