// Damaged recovery journals. The first byte picks one of two inputs:
//  - odd: the rest is a journal's bytes as they are (after the journal's first
//    line, when the second bit is set, so that runs reach the records): read
//    and rebuilt without a crash; the complete prefix it reports reads back
//    alone as the same records, whole; a text rebuilt from it keeps the
//    document's own invariants;
//  - even: a journal written from a random text and random edits (and texts
//    replaced whole), then cut anywhere, a byte changed anywhere before the
//    cut, and any bytes put behind the cut: exactly the records wholly before
//    the first damage are read, and the text rebuilt from them is the text
//    those edits made, byte for byte.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/document.h"
#include "core/journal.h"
#include "fuzzcheck.h"

namespace {

std::uint64_t Count(std::string_view bytes) {
    std::uint64_t records = 0;
    journal::RecordSink sink;
    sink.header = [&](const journal::Header&) { ++records; };
    sink.base = [&](const journal::Base&) { ++records; };
    sink.edit = [&](const journal::Edit&) { ++records; };
    journal::ReadRecords(bytes, sink);
    return records;
}

void AsTheyAre(std::string bytes, bool withFirstLine) {
    if (withFirstLine) bytes.insert(0, journal::kMagic);
    const journal::Contents c = journal::Read(bytes);
    FUZZ_CHECK(c.validLength <= bytes.size());
    FUZZ_CHECK(c.readable == (c.validLength > 0));
    const std::string_view prefix(bytes.data(), c.validLength);
    const journal::Contents again = journal::Read(prefix);
    FUZZ_CHECK(again.readable == c.readable && !again.Torn() && again.validLength == c.validLength);
    FUZZ_CHECK(again.edits == c.edits && again.base == c.base && again.changes == c.changes);
    FUZZ_CHECK(Count(prefix) == Count(bytes));
    // Only a text the journal holds: a base file would be any file here.
    if (c.readable && c.base.text) {
        doc::Document text;
        journal::Rebuild(c, text);
        text.CheckInvariants();
    }
}

void Damaged(FuzzedDataProvider& in) {
    std::string text = in.ConsumeRandomLengthString(256);
    std::string bytes(journal::kMagic);
    std::vector<std::uint64_t> ends;      // of each record
    std::vector<std::string> texts;       // the text after each record
    std::uint64_t chain = 0;
    auto put = [&](const journal::EncodedRecord& r) {
        bytes += journal::Joined(r);
        ends.push_back(bytes.size());
        texts.push_back(text);
        chain = r.chain;
    };
    put(journal::EncodeHeader({in.ConsumeRandomLengthString(16), in.ConsumeIntegral<std::int64_t>(), 1}));
    put(journal::EncodeBase({"", {}, text.size(), journal::Hash(text), text}, chain));
    for (int n = in.ConsumeIntegralInRange(0, 48); n > 0 && in.remaining_bytes() > 0; --n) {
        if (in.ConsumeIntegralInRange(0, 15) == 0) {
            text = in.ConsumeRandomLengthString(64);
            put(journal::EncodeBase({"", {}, text.size(), journal::Hash(text), text}, chain));
            continue;
        }
        journal::Edit e;
        e.offset = in.ConsumeIntegralInRange<std::uint64_t>(0, text.size());
        e.removed = in.ConsumeIntegralInRange<std::uint64_t>(0, text.size() - e.offset);
        e.added = in.ConsumeRandomLengthString(32);
        text.replace(e.offset, e.removed, e.added);
        put(journal::EncodeEdit(e, chain));
    }
    const std::string written = bytes;
    const std::uint64_t cut = in.ConsumeIntegralInRange<std::uint64_t>(0, bytes.size());
    bytes.resize(cut);
    if (cut > 0 && in.ConsumeBool()) {
        const std::uint64_t at = in.ConsumeIntegralInRange<std::uint64_t>(0, cut - 1);
        const auto flip = static_cast<char>(in.ConsumeIntegralInRange(1, 255));
        bytes[at] = static_cast<char>(bytes[at] ^ flip);
    }
    bytes += in.ConsumeRemainingBytesAsString();
    // The first byte that is not the one written (the bytes put behind a cut
    // may well begin with the very bytes cut off).
    const std::uint64_t firstBad =
        std::mismatch(bytes.begin(), bytes.end(), written.begin(), written.end()).first - bytes.begin();

    const journal::Contents c = journal::Read(bytes);
    // The records wholly before the first damaged byte.
    const auto whole = std::upper_bound(ends.begin(), ends.end(), firstBad) - ends.begin();
    if (firstBad < journal::kMagic.size()) {
        FUZZ_CHECK(!c.readable && c.validLength == 0);
        return;
    }
    // Damage inside the header: bytes spliced in from another journal may
    // hold a whole header of their own (nothing comes before a header to
    // chain it to), which reads as one. Every record after the header is
    // chained to it.
    if (whole == 0) return;
    FUZZ_CHECK(c.readable);
    FUZZ_CHECK(c.validLength == ends[whole - 1]);
    if (whole == 1) {
        FUZZ_CHECK(c.changes == 0);  // the header alone: nothing to offer
        return;
    }
    doc::Document rebuilt;
    FUZZ_CHECK(journal::Rebuild(c, rebuilt) == journal::Outcome::Rebuilt);
    FUZZ_CHECK(rebuilt.Text(0, rebuilt.Size()) == texts[whole - 1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1) {
        AsTheyAre(std::string(reinterpret_cast<const char*>(data + 1), size - 1), (data[0] & 2) != 0);
    } else {
        FuzzedDataProvider in(data + 1, size - 1);
        Damaged(in);
    }
    return 0;
}
