#include "core/linelist.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <stdexcept>

#include "core/docload.h"
#include "core/piecetree.h"

namespace doc {
namespace {

// The bytes of lines a SpooledLines gathers before it writes them.
constexpr std::size_t kSpoolStep = std::size_t{1} << 20;

bool EndsWithBreakOrEmpty(const Document& doc) { return doc.Size() == 0 || doc.ByteAt(doc.Size() - 1) == '\n'; }

// Whether i is a line of the list (the last block counts unless it is empty).
bool IsLine(const Document& doc, std::uint64_t i) {
    const std::uint64_t blocks = doc.BlockCount();
    if (i + 1 < blocks) return true;
    return i + 1 == blocks && !EndsWithBreakOrEmpty(doc);
}

}  // namespace

std::uint64_t LinesCount(const Document& doc) {
    const std::uint64_t blocks = doc.BlockCount();
    return EndsWithBreakOrEmpty(doc) ? blocks - 1 : blocks;
}

std::string LinesGet(const Document& doc, std::uint64_t i) {
    if (!IsLine(doc, i)) throw std::out_of_range("doc::LinesGet");
    return doc.Line(i);
}

std::uint64_t LinesAdd(Document& doc, std::string_view line) {
    const std::uint64_t before = LinesCount(doc);
    LinesAddAll(doc, std::span<const std::string_view>(&line, 1));
    return before;
}

void LinesAddAll(Document& doc, std::span<const std::string_view> lines) {
    if (lines.empty()) return;
    std::string text = EndsWithBreakOrEmpty(doc) ? "" : "\n";
    std::size_t total = text.size();
    for (const std::string_view line : lines) total += line.size() + 1;
    text.reserve(total + detail::kSlack);
    for (const std::string_view line : lines) {
        detail::AppendDecoded(line, text);
        text += '\n';
    }
    doc.Insert(doc.Size(), text, EditKind::Single);
}

SpooledLines::SpooledLines(core::Fd spool, std::string name) : spool_(std::move(spool)), name_(std::move(name)) {}

void SpooledLines::Add(std::string_view line) {
    detail::AppendDecoded(line, buffer_);
    buffer_ += '\n';
    ++lines_;
    if (spool_ && buffer_.size() >= kSpoolStep) Write();
}

void SpooledLines::Write() {
    if (const int err = core::WriteAll(spool_.get(), buffer_.data(), buffer_.size()))
        throw core::OsError(core::OsError::Stage::Write, err, name_);
    written_ += buffer_.size();
    buffer_.clear();
}

void SpooledLines::AddTo(Document& doc) {
    if (lines_ == 0) return;
    // Added as LinesAddAll adds, behind a break of its own unless the text
    // ends with one (an emptied editor does): one undo step.
    const Group step(doc);
    if (!EndsWithBreakOrEmpty(doc)) doc.Insert(doc.Size(), "\n", EditKind::Single);
    if (written_ == 0) {
        doc.Insert(doc.Size(), buffer_, EditKind::Single);
    } else {
        Write();
        // Our own unnamed file, which no other program can write: read
        // where it lies, as an opened file is (as long as the text holds
        // it), not copied.
        if (doc.InsertFileText(doc.Size(), spool_.get())) {
            // The text has it now: lines gathered next go to a new file.
            spool_ = core::OpenSpoolFile(name_);
        } else {
            // Bytes the text would not keep as they are: copied in.
            void* p = mmap(nullptr, written_, PROT_READ, MAP_PRIVATE, spool_.get(), 0);
            if (p == MAP_FAILED) throw core::OsError(core::OsError::Stage::Read, errno, name_);
            madvise(p, written_, MADV_SEQUENTIAL);
            try {
                doc.Insert(doc.Size(), std::string_view(static_cast<const char*>(p), written_), EditKind::Single);
            } catch (...) {
                munmap(p, written_);
                throw;
            }
            munmap(p, written_);
        }
    }
    buffer_.clear();
    buffer_.shrink_to_fit();
    lines_ = written_ = 0;
    if (spool_ && (ftruncate(spool_.get(), 0) != 0 || lseek(spool_.get(), 0, SEEK_SET) != 0)) spool_.Reset();
}

void LinesDelete(Document& doc, std::uint64_t i) {
    if (!IsLine(doc, i)) throw std::out_of_range("doc::LinesDelete");
    const std::uint64_t start = doc.LineStart(i);
    const std::uint64_t end = i + 1 < doc.BlockCount() ? doc.LineStart(i + 1) : doc.Size();
    doc.Remove(start, end - start, EditKind::Single);
}

void LinesClear(Document& doc) {
    if (doc.Size() > 0) doc.Remove(0, doc.Size(), EditKind::Single);
}

void ForEachSaveSpan(const Document& doc, const std::function<void(std::string_view)>& sink) {
    // Lines are short: gather them with their CR LF into blocks rather than
    // handing the writer two tiny spans per line; long runs go out as they are.
    constexpr std::size_t kBlock = 256 * 1024;
    std::string block;
    block.reserve(kBlock + 2);
    auto flush = [&] {
        if (!block.empty()) sink(block);
        block.clear();
    };
    auto put = [&](std::string_view s) {
        if (s.size() >= kBlock / 4) {
            flush();
            sink(s);
            return;
        }
        if (block.size() + s.size() > kBlock) flush();
        block.append(s);
    };
    auto span = [&](std::string_view s) {
        for (;;) {
            const void* hit = std::memchr(s.data(), '\n', s.size());
            if (!hit) {
                if (!s.empty()) put(s);
                return;
            }
            const auto k = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
            if (k > 0) put(s.substr(0, k));
            if (block.size() + 2 > kBlock) flush();
            block.append("\r\n");
            s.remove_prefix(k + 1);
        }
    };
    // Pieces of a file that saves as it is go out as the file's own bytes.
    doc.ForEachSpanOrSaved(span, put);
    flush();
}

std::string SaveBytes(const Document& doc) {
    std::string out;
    out.reserve(doc.Size() + doc.BlockCount());
    ForEachSaveSpan(doc, [&out](std::string_view s) { out.append(s); });
    return out;
}

}  // namespace doc
