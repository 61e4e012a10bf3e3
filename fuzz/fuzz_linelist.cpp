// The editor's line list after loading any file and any run of Add and
// Delete, against a plain list of lines: the same count, the same lines, and
// saving gives the lines with CR LF between them (and behind the last one
// when the text ends with a line break).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>

#include "editortext.h"
#include "fuzzcheck.h"
#include "reference.h"

namespace {

struct PlainLines {
    std::vector<std::u16string> lines;
    bool endsWithBreak = true;  // the empty text counts as ending with one

    std::string SaveBytes() const {
        std::string bytes;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i > 0) bytes += "\r\n";
            model::EncodeLine(lines[i], bytes);
        }
        if (endsWithBreak && !lines.empty()) bytes += "\r\n";
        return bytes;
    }
};

void Compare(const model::LineList& list, const PlainLines& plain) {
    FUZZ_CHECK(list.Count() == plain.lines.size());
    for (std::size_t i = 0; i < plain.lines.size(); ++i) FUZZ_CHECK(list.Get(i) == plain.lines[i]);
    FUZZ_CHECK(list.SaveBytes() == plain.SaveBytes());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string file = in.ConsumeRandomLengthString(4096);

    model::LineList list(file);
    PlainLines plain;
    for (const std::string_view line : model::SplitLines(file))
        plain.lines.push_back(model::DecodeForEditor(line));
    plain.endsWithBreak = file.empty() || file.back() == '\r' || file.back() == '\n';
    Compare(list, plain);

    while (in.remaining_bytes() > 0) {
        if (in.ConsumeBool()) {
            // A line as the editor gets it from bytes: no break inside.
            std::string bytes = in.ConsumeRandomLengthString(64);
            for (char& c : bytes)
                if (c == '\r' || c == '\n') c = ' ';
            const std::u16string line = model::DecodeForEditor(bytes);
            FUZZ_CHECK(list.Add(line) == plain.lines.size());
            plain.lines.push_back(line);
            plain.endsWithBreak = true;
        } else if (!plain.lines.empty()) {
            const std::size_t i = in.ConsumeIntegralInRange<std::size_t>(0, plain.lines.size() - 1);
            list.Delete(i);
            // The last line of a text without a final break leaves its break-less
            // end behind: the text now ends with the break before it.
            if (i + 1 == plain.lines.size()) plain.endsWithBreak = true;
            plain.lines.erase(plain.lines.begin() + static_cast<std::ptrdiff_t>(i));
        }
        Compare(list, plain);
    }
    list.Clear();
    FUZZ_CHECK(list.Count() == 0 && list.SaveBytes().empty());
    return 0;
}
