// Any file's bytes through the editor's decoding, line splitting and saving:
//  - decoding never needs more units than the file has bytes;
//  - saving gives back every well-formed character and line, with CR LF
//    breaks and one '?' for each ill-formed part, so a well-formed UTF-8
//    file with CR LF breaks comes back byte for byte;
//  - every saved line is well-formed UTF-8;
//  - SplitLines gives the same lines as the line list;
//  - any text typed into a line saves as UTF-8 that loads and saves again
//    unchanged.
#include <cstdint>
#include <memory>

#include "editortext.h"
#include "fuzzcheck.h"
#include "reference.h"

namespace {

bool HasOnlyCrLfBreaks(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n')) return false;
        if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) return false;
    }
    return true;
}

void CheckFileBytes(std::string_view bytes) {
    // An exactly sized buffer, so that the sanitizer sees any write past it.
    const std::unique_ptr<char16_t[]> units(new char16_t[bytes.size() + 1]);
    const std::size_t n = model::DecodeForEditor(bytes, units.get());
    FUZZ_CHECK(n <= bytes.size());
    FUZZ_CHECK(std::u16string_view(units.get(), n) == model::DecodeForEditor(bytes));

    const model::LineList list(bytes);
    const std::string saved = list.SaveBytes();
    FUZZ_CHECK(saved == ref::EditorRoundTrip(bytes));
    if (ref::IsValidUtf8(bytes) && HasOnlyCrLfBreaks(bytes)) FUZZ_CHECK(saved == bytes);
    FUZZ_CHECK(ref::IsValidUtf8(saved));

    const auto lines = model::SplitLines(bytes);
    FUZZ_CHECK(lines.size() == list.Count());
    const char* next = bytes.data();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        FUZZ_CHECK(lines[i].data() == next);  // consecutive: only a line break between two
        FUZZ_CHECK(lines[i].find_first_of("\r\n") == std::string_view::npos);
        next = lines[i].data() + lines[i].size();
        const std::string_view rest(next, static_cast<std::size_t>(bytes.data() + bytes.size() - next));
        if (!rest.empty()) {
            FUZZ_CHECK(rest[0] == '\r' || rest[0] == '\n');
            next += rest.starts_with("\r\n") ? 2 : 1;
        }
        FUZZ_CHECK(model::DecodeForEditor(lines[i]) == list.Get(i));
        std::string line;
        model::EncodeLine(list.Get(i), line);
        FUZZ_CHECK(ref::IsValidUtf8(line));
        FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
    }
    FUZZ_CHECK(next == bytes.data() + bytes.size());
}

// The same bytes read as UTF-16 units: whatever a user can put into a line.
void CheckTypedLine(std::string_view bytes) {
    std::u16string typed(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < typed.size(); ++i) {
        char16_t u = static_cast<char16_t>(ref::Byte(bytes[2 * i]) | ref::Byte(bytes[2 * i + 1]) << 8);
        if (u == u'\n' || u == u'\r') u = u' ';  // a break would end the line
        typed[i] = u;
    }
    std::string saved;
    model::EncodeLine(typed, saved);
    FUZZ_CHECK(ref::IsValidUtf8(saved));
    const model::LineList reloaded(saved);
    FUZZ_CHECK(reloaded.SaveBytes() == saved);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    CheckFileBytes(bytes);
    CheckTypedLine(bytes);
    return 0;
}
