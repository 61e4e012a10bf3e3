/*
 * Judges record lines by fixed byte positions, sorts them by score and selects them by key word.
 * Sorting scores all spans first, then creates a LineWriter and streams the ordered parts into it,
 * committing last. Selecting pulls pieces from a LineStream through SelectLines, which settles a
 * line on its first piece where it can and otherwise keeps the bytes in a PendingLine until a
 * space or the line's end decides. Either path can be stopped by its Progress, which surfaces as a
 * Cancelled exception.
 */
#include "core/records.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/editorfile.h"
#include "core/files.h"
#include "core/messages.h"
#include "core/scoresort.h"

namespace records {

// ---------------------------------------------------------------- errors

ConvertError::ConvertError(std::string_view text) : core::Error(core::messages::InvalidInteger(text)) {
    textSize_ = std::min(text.size(), sizeof text_);
    // Copied, not referenced: ThrowUnscorable passes a view of a local char that is gone once the
    // exception leaves it.
    std::copy_n(text.data(), textSize_, text_);
}

// ---------------------------------------------------------------- line rules

void ThrowUnscorable(std::string_view line) {
    // The first position that fails, as ScoreSum reads them.
    for (const std::size_t position : kScorePositions) {
        // The positions ascend, so a line of 33 bytes with a digit at byte 31 fails at 34 with the
        // empty text.
        if (line.size() < position) throw ConvertError("");
        const char c = line[position - 1];
        if (c < '0' || c > '9') throw ConvertError(std::string_view(&c, 1));
    }
    throw std::logic_error("ThrowUnscorable called for a line that scores");
}

namespace {
constexpr std::size_t kKeyWordStart = 16;  // byte 17, counted from 0
}  // namespace

std::string_view KeyWord(std::string_view line) {
    constexpr std::size_t kStart = kKeyWordStart;
    if (line.size() <= kStart) return {};
    const auto space = line.find(' ', kStart);
    // A word without a space behind it is not a key word.
    if (space == std::string_view::npos) return {};
    return line.substr(kStart, space - kStart);
}

bool MatchesMask(std::string_view keyWord, std::string_view mask) {
    // Equal lengths make each '?' stand for exactly one byte: "A?C" takes "ABC" but not "AC".
    if (keyWord.size() != mask.size()) return false;
    for (std::size_t i = 0; i < mask.size(); ++i)
        if (mask[i] != '?' && mask[i] != keyWord[i]) return false;
    return true;
}

// ---------------------------------------------------------------- reader

core::Fd OpenRecordFile(const std::string& fileName, core::Sources sources) {
    core::Fd fd = core::OpenForReading(fileName, sources);
    // Only a hint to the kernel (length 0 means up to the end), so its result is ignored.
    posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

// ---------------------------------------------------------------- writer

// The file layer's buffer is the only one: a line goes straight into it.
struct LineWriter::Impl {
    // Empty once Close has run; the write methods and a second Close test for that.
    std::optional<core::OutputFile> file;
};

LineWriter::LineWriter(const std::string& fileName) : impl_(std::make_unique<Impl>()) {
    impl_->file.emplace(fileName);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
LineWriter::~LineWriter() = default;

void LineWriter::WriteLine(std::string_view line) {
    Impl& w = *impl_;
    if (!w.file) throw std::logic_error("LineWriter written after Close");
    w.file->Write(line);
    w.file->Write("\r\n");
}

void LineWriter::WriteBytes(std::string_view bytes) {
    Impl& w = *impl_;
    if (!w.file) throw std::logic_error("LineWriter written after Close");
    w.file->Write(bytes);
}

bool LineWriter::Untouched() const { return !impl_->file || impl_->file->Untouched(); }

void LineWriter::Close() {
    Impl& w = *impl_;
    if (!w.file) return;
    // The file goes however Commit ends: after a failure that removes the
    // temporary file, and the target stays as it was.
    struct Drop {
        std::optional<core::OutputFile>& file;
        ~Drop() { file.reset(); }
    } drop{w.file};
    // Drop empties file even when this throws, so a later Close returns at once and a later write
    // throws logic_error.
    w.file->Commit();
}

// ---------------------------------------------------------------- commands

void WriteSortedDocument(std::string_view document, const std::string& fileName, const core::Progress& progress,
                         std::uint64_t splitFrom) {
    WriteSortedDocument(std::span<const std::string_view>(&document, 1), fileName, progress, splitFrom);
}

void WriteSortedDocument(std::span<const std::string_view> spans, const std::string& fileName,
                         const core::Progress& progress, std::uint64_t splitFrom) {
    // Scored whole before the output is touched: the first line that cannot
    // be scored is reported, and the target stays as it was. The scoring is
    // the first half of the progress.
    std::uint64_t in = 0;
    for (const std::string_view span : spans) in += span.size();
    core::Progress scoring;
    // Wrapped only when progress is set: a lambda would make scoring test true and then call an
    // empty function. The output's size is not known yet, so a 10 MiB document counts from 0 to 10
    // of an assumed 20.
    if (progress) scoring = [&](std::uint64_t done, std::uint64_t) { return progress(done, 2 * in); };
    const auto parts =
        ScoreDocument(spans, DefaultSortMemory(), SpoolFolderFor(fileName), fileName, scoring, splitFrom);
    LineWriter out(fileName);
    core::Progress shifted;
    if (progress) shifted = [&](std::uint64_t done, std::uint64_t total) { return progress(in + done, in + total); };
    // Holds references to shifted and out, so both must outlive the WriteTo call.
    const core::Progress writing = core::StoppableWhile(shifted, [&out] { return out.Untouched(); });
    ScoreSort::WriteTo(InOrder(parts), [&out](std::string_view part) { out.WriteBytes(part); }, writing);
    out.Close();
}

namespace {

// MatchesMask(KeyWord(line), mask) without searching for the space: a key
// word of the mask's length ends right at byte 17 + length.
bool KeyWordMatches(std::string_view line, std::string_view mask) {
    constexpr std::size_t kStart = kKeyWordStart;
    const std::size_t end = kStart + mask.size();
    // An empty mask takes every line without a key word, also a short one or one with no space
    // behind byte 16; the test below would accept only a space at byte 17.
    if (mask.empty()) return KeyWord(line).empty();
    if (line.size() <= end || line[end] != ' ') return false;
    const std::string_view word = line.substr(kStart, mask.size());
    // A space inside means the real key word ended earlier: for the mask "A?C" the bytes "A C "
    // would otherwise pass, as '?' accepts the space, though the key word is "A".
    return word.find(' ') == std::string_view::npos && MatchesMask(word, mask);
}

}  // namespace

std::size_t SelectChunkSize(std::string_view mask) {
    // A mask of 3 bytes needs index 19, the space behind the word, so 20 bytes; this asks for at
    // least 21.
    return std::max(editorfile::LineStream::kDefaultChunkSize, kKeyWordStart + mask.size() + 2);
}

Verdict JudgeFirstPiece(const editorfile::LinePiece& first, std::string_view mask) {
    const std::string_view bytes = first.bytes;
    // Byte 17 is read only for an empty mask and a piece that does not end its line. Such a piece
    // has at least SelectChunkSize bytes, so the index exists; a stream read with a smaller chunk
    // size would break this.
    if (first.lineEnds || !mask.empty() || bytes[kKeyWordStart] == ' ' || !KeyWord(bytes).empty())
        return KeyWordMatches(bytes, mask) ? Verdict::Take : Verdict::Skip;
    return Verdict::Undecided;
}

PendingLine::PendingLine(std::function<std::string()> spoolFolder, std::string outputName)
    : spoolFolder_(std::move(spoolFolder)), outputName_(std::move(outputName)) {}

void PendingLine::Fail(int err) const { throw core::OsError(core::OsError::Stage::Write, err, outputName_); }

void PendingLine::Append(std::string_view bytes) {
    if (!spoolFolder_) {
        held_.append(bytes);
        return;
    }
    if (!spool_) {
        // Asked for at the first undecided line and kept for later ones, so a run without such a
        // line never needs a folder.
        if (folder_.empty()) folder_ = spoolFolder_();
        if (!(spool_ = core::OpenSpoolFile(folder_))) Fail(errno);
    }
    if (const int err = core::WriteAll(spool_.get(), bytes.data(), bytes.size())) Fail(err);
}

void PendingLine::MoveTo(SelectedLines& out) {
    if (!spool_) {
        if (!held_.empty()) out.Part(held_);
        held_.clear();
        return;
    }
    // The writes left the offset at the end of the spool, so reading has to start over from the
    // front.
    if (lseek(spool_.get(), 0, SEEK_SET) != 0) Fail(errno);
    std::string block(std::size_t{1} << 20, '\0');
    for (;;) {
        const long n = core::ReadSome(spool_.get(), block.data(), block.size());
        if (n < 0) Fail(errno);
        if (n == 0) break;
        out.Part(std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
    // Without this the next undecided line would be appended behind these bytes.
    Drop();
}

void PendingLine::Drop() {
    held_.clear();
    spool_.Reset();
}

std::uint64_t SelectLines(editorfile::LineStream& lines, std::string_view mask, PendingLine& pending,
                          SelectedLines& out, core::ProgressMeter& meter) {
    std::uint64_t done = 0;
    editorfile::LinePiece piece;
    Verdict verdict = Verdict::Skip;
    bool lineStarts = true;
    while (lines.Next(piece)) {
        if (meter) {
            // Ticks before the piece is counted or judged, so a stop comes before any of it
            // reaches out.
            meter.Tick(done);
            done += piece.bytes.size() + (piece.lineEnds ? 1 : 0);
        }
        // Later pieces of the line inherit this verdict, which is why it lives outside the loop.
        if (lineStarts) verdict = JudgeFirstPiece(piece, mask);
        if (verdict == Verdict::Take) {
            if (lineStarts && piece.lineEnds) {
                out.Line(piece.bytes);
            } else {
                out.Part(piece.bytes);
                if (piece.lineEnds) out.EndOfLine();
            }
        } else if (verdict == Verdict::Undecided) {
            // The first piece has no space behind byte 16; any space later
            // ends a key word that is not empty.
            if (!lineStarts && piece.bytes.find(' ') != std::string_view::npos) {
                pending.Drop();
                verdict = Verdict::Skip;
            } else {
                pending.Append(piece.bytes);
                // No space came up to the line's end, so the key word is empty and the line
                // matches.
                if (piece.lineEnds) {
                    pending.MoveTo(out);
                    out.EndOfLine();
                }
            }
        }
        lineStarts = piece.lineEnds;
    }
    return done;
}

namespace {

// The window's lines: whole, each gathered from its parts.
class WholeLines final : public SelectedLines {
public:
    explicit WholeLines(const std::function<void(std::string_view)>& onMatch) : onMatch_(onMatch) {}
    void Line(std::string_view line) override { onMatch_(line); }
    void Part(std::string_view bytes) override { gathered_.append(bytes); }
    void EndOfLine() override {
        // The view points into gathered_, so it holds only during the call.
        onMatch_(gathered_);
        gathered_.clear();
    }

private:
    const std::function<void(std::string_view)>& onMatch_;
    std::string gathered_;
};

}  // namespace

void SelectMatching(const std::string& fileName, std::string_view mask,
                    const std::function<void(std::string_view)>& onMatch, const core::Progress& progress) {
    // The progress counts a line end as one byte: a CR LF makes it lag a
    // little behind, never run ahead of the file's size.
    std::uint64_t total = 0;
    if (progress) {
        struct stat st {};
        // If stat fails, total stays 0, meaning unknown, and opening the file is left to report
        // the error.
        if (stat(fileName.c_str(), &st) == 0 && st.st_size > 0) total = static_cast<std::uint64_t>(st.st_size);
    }
    // A first step at 0 makes the first piece report at once instead of after a MiB.
    core::ProgressMeter meter(progress, total, 0);
    const core::Fd fd = OpenRecordFile(fileName, core::Sources::RegularFiles);
    editorfile::LineStream lines(fd.get(), fileName, SelectChunkSize(mask), editorfile::LineRules::Records);
    PendingLine held;
    WholeLines out(onMatch);
    const std::uint64_t done = SelectLines(lines, mask, held, out, meter);
    // Lifts the count to the full size: 100 lines ending in CR LF leave done 100 bytes short. A
    // false here still throws Cancelled, though onMatch has had every match.
    meter.Report(std::max(done, total));
}

}  // namespace records
