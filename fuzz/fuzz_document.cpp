// The editor's document against a plain model: the input is read as a run of
// operations (edits typed or not, groups, undo, redo, the line-list calls,
// loads, Modified, the history cleared); the same run goes to a std::string
// with whole-text snapshots for undo. After every operation the document
// must give the model's text, lines, line of an offset, saved bytes,
// Modified and undo state, tell its listeners exactly what changed, and pass
// its own tree checks.
//
// tests/core/document_test.cpp runs the same operations from seeded random
// inputs, so the unit tests and the fuzzer share one model.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "editortext.h"
#include "core/document.h"
#include "core/linelist.h"

namespace documentmodel {
namespace {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

#define MODEL_CHECK(cond)                                                                          \
    do {                                                                                           \
        if (!(cond)) throw Failure(std::string("line ") + std::to_string(__LINE__) + ": " #cond); \
    } while (0)

// The load rule, from the rules the UTF-16 editor text keeps: decode, then
// write each line back as UTF-8.
std::string Decode(std::string_view bytes) {
    const std::u16string text = model::DecodeForEditor(bytes);
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t brk = text.find(u'\n', start);
        const std::size_t end = brk == std::u16string::npos ? text.size() : brk;
        model::EncodeLine(std::u16string_view(text).substr(start, end - start), out);
        if (brk == std::u16string::npos) return out;
        out += '\n';
        start = brk + 1;
    }
}

std::vector<std::string> Blocks(const std::string& text) {
    std::vector<std::string> blocks;
    std::size_t start = 0;
    for (;;) {
        const std::size_t brk = text.find('\n', start);
        if (brk == std::string::npos) {
            blocks.push_back(text.substr(start));
            return blocks;
        }
        blocks.push_back(text.substr(start, brk - start));
        start = brk + 1;
    }
}

// The document as the interface describes it, the plain way.
struct Model {
    std::string text;
    bool modified = false;
    std::vector<std::string> undo, redo;  // the text before each step; after each undone one
    int groupDepth = 0;
    bool groupOpen = false;
    enum class Typing { None, Insert, Removal } typing = Typing::None;
    std::uint64_t typingAt = 0;  // Insert: where typed text ends; Removal: where the removal starts
    // The last edit of each step, for a typed insert that may join it.
    struct Last {
        bool inserted = false;  // added bytes
        std::uint64_t end = 0;  // where they end
        std::uint64_t serial = 0;
        bool endsWithBreak = false;
        bool replaced = false;  // its edit took bytes too (what typing over the text joins)
    };
    std::vector<Last> undoLast, redoLast;  // beside undo and redo
    std::uint64_t serial = 0;              // edits that added bytes, counted
    bool savedClean = false;               // SetModified(false), no change since
    // Where each byte of the text was stored, in the order bytes were stored
    // (the loaded text, then each insert's bytes): removals join only over
    // bytes stored next to each other.
    std::vector<std::uint64_t> stored;
    std::vector<std::vector<std::uint64_t>> undoStored, redoStored;  // beside undo and redo
    std::uint64_t storageEnd = 0;
    std::uint64_t removalFrom = 0, removalTo = 0;  // Removal: the stored places the removal took
    bool removalBreak = false;                     // Removal: it took a line break

    void Loaded() {
        stored.resize(text.size());
        for (std::uint64_t i = 0; i < stored.size(); ++i) stored[i] = i;
        storageEnd = stored.size();
        undoStored.clear();
        redoStored.clear();
    }

    // A change of the text that starts a step of its own unless it joins one.
    void Edit(std::uint64_t offset, std::uint64_t length, const std::string& bytes, doc::EditKind kind) {
        if (length == 0 && bytes.empty()) return;
        const bool typed = kind == doc::EditKind::Typing;
        if (!bytes.empty()) ++serial;
        bool joins = false;
        if (groupDepth > 0) {
            joins = groupOpen;
            groupOpen = true;
        } else if (typed && length == 0 && !bytes.empty() && bytes.find('\n') == std::string::npos && !savedClean &&
                   !undoLast.empty() && undoLast.back().inserted && undoLast.back().end == offset &&
                   undoLast.back().serial + 1 == serial && !undoLast.back().endsWithBreak) {
            joins = true;  // continues the insert on top, as QTextDocument merges
        } else if (typed && length > 0 && !bytes.empty() && bytes.find('\n') == std::string::npos &&
                   text.substr(offset, length).find('\n') == std::string::npos && !savedClean && !undoLast.empty() &&
                   undoLast.back().replaced && undoLast.back().inserted && undoLast.back().end == offset &&
                   undoLast.back().serial + 1 == serial && !undoLast.back().endsWithBreak) {
            joins = true;  // typing over the text goes on behind the replacement on top
        } else if (typed && length == 0) {
            joins = typing == Typing::Insert && offset == typingAt;
        } else if (typed && bytes.empty() && typing == Typing::Removal && !removalBreak &&
                   text.substr(offset, length).find('\n') == std::string::npos) {
            if (offset + length == typingAt && stored[offset + length - 1] + 1 == removalFrom) {
                joins = true;  // Backspace
                removalFrom = stored[offset];
            } else if (offset == typingAt && removalTo == stored[offset]) {
                joins = true;  // Delete
                removalTo = stored[offset + length - 1] + 1;
            }
        }
        // Within a group each edit is one of the step's own; out of one, a
        // joining edit grows the edit on top, which took what it took.
        const bool grows = joins && groupDepth == 0;
        const Last last{!bytes.empty(), offset + bytes.size(), bytes.empty() ? 0 : serial,
                        !bytes.empty() && bytes.back() == '\n', grows ? undoLast.back().replaced : length > 0};
        if (!joins) {
            undo.push_back(text);
            undoLast.push_back(last);
            undoStored.push_back(stored);
        } else {
            undoLast.back() = last;  // the step's last edit is now this one
        }
        redo.clear();
        redoLast.clear();
        redoStored.clear();
        savedClean = false;
        if (typed && bytes.empty() && !joins) {
            removalFrom = stored[offset];
            removalTo = stored[offset + length - 1] + 1;
            removalBreak = text.substr(offset, length).find('\n') != std::string::npos;
        }
        text.replace(offset, length, bytes);
        std::vector<std::uint64_t> places(bytes.size());
        for (std::uint64_t& place : places) place = storageEnd++;
        stored.erase(stored.begin() + static_cast<std::ptrdiff_t>(offset),
                     stored.begin() + static_cast<std::ptrdiff_t>(offset + length));
        stored.insert(stored.begin() + static_cast<std::ptrdiff_t>(offset), places.begin(), places.end());
        modified = true;
        if (groupDepth > 0 || !typed) {
            typing = Typing::None;
        } else if (bytes.empty()) {
            typing = Typing::Removal;
            typingAt = offset;
        } else {
            typing = Typing::Insert;
            typingAt = offset + bytes.size();
        }
    }

    bool EndsWithBreakOrEmpty() const { return text.empty() || text.back() == '\n'; }
    std::uint64_t LinesCount() const {
        const std::uint64_t blocks = std::count(text.begin(), text.end(), '\n') + 1;
        return EndsWithBreakOrEmpty() ? blocks - 1 : blocks;
    }
    std::string SaveBytes() const {
        std::string out;
        out.reserve(text.size() * 2);
        for (const char c : text) {
            if (c == '\n') out += '\r';
            out += c;
        }
        return out;
    }
};

// Reads numbers and bytes from the input; zeros once it runs out.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
    bool Done() const { return p_ == end_; }
    std::uint8_t Byte() { return p_ == end_ ? 0 : *p_++; }
    std::uint64_t Number(std::uint64_t below) {  // in [0, below)
        if (below <= 1) return 0;
        std::uint64_t v = Byte();
        if (below > 256) v = v << 8 | Byte();
        return v % below;
    }
    std::string Bytes(std::size_t most) {
        const std::size_t wanted = Number(most + 1);
        const std::size_t n = std::min<std::size_t>(wanted, static_cast<std::size_t>(end_ - p_));
        std::string s(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return s;
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// Text an editor would insert: mostly short runs, Cyrillic, breaks; now and
// then a run long enough to need a new add buffer.
std::string EditorBytes(Input& in) {
    static const char* const kPieces[] = {"a", "b", "\n", "Я", "xyz", "\n\n", " ", "\xF0\x9F\x98\x80"};
    const std::uint64_t kind = in.Number(16);
    if (kind == 15) {  // not 0: an input that runs out reads zeros
        // Longer than the first add buffer; lines of 60 bytes.
        std::string run(70000 + in.Number(1000), "ab"[in.Number(2)]);
        for (std::size_t i = 59; i < run.size(); i += 60) run[i] = '\n';
        return run;
    }
    if (kind == 14) return Decode(in.Bytes(12));
    std::string s;
    for (std::uint64_t n = in.Number(5); n > 0; --n) s += kPieces[in.Number(std::size(kPieces))];
    return s;
}

// Loads through a pipe, as a file the document reads itself.
void LoadThroughPipe(doc::Document& d, const std::string& bytes) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    // Small enough for the pipe to hold it all before anyone reads.
    const std::string part = bytes.substr(0, 60000);
    const bool wrote = write(fds[1], part.data(), part.size()) == static_cast<ssize_t>(part.size());
    close(fds[1]);
    try {
        if (wrote) d.LoadFromDescriptor(fds[0], "pipe");
    } catch (...) {
        close(fds[0]);
        throw;
    }
    close(fds[0]);
    if (!wrote) throw std::runtime_error("write to pipe");
}

// Loads from a file in memory, which the document reads where it lies (its
// text decoded as it is read); the bytes repeated, so that the text spans
// several of the reader's steps, with sequences cut at their edges.
std::string LoadThroughFile(doc::Document& d, const std::string& bytes, std::uint64_t copies) {
    // Up to some 16 KiB, a few of the reader's steps: texts loaded and saved
    // again must not grow without end.
    std::string file = bytes;
    for (std::uint64_t i = 1; i < copies && file.size() + bytes.size() <= (16u << 10); ++i) file += bytes;
    const int fd = memfd_create("document", 0);
    if (fd < 0) throw std::runtime_error("memfd_create");
    const bool wrote = write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size());
    // Written long ago: read where it lies, not copied as a file just written.
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    futimens(fd, past);
    try {
        if (wrote) d.LoadFromDescriptor(fd, "file");
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
    if (!wrote) throw std::runtime_error("write to file");
    return file;
}

class Run {
public:
    Run() {
        doc_.Subscribe([this](const doc::Change& c) {
            // Replay the change on a copy from the bytes it says it put there.
            MODEL_CHECK(c.offset + c.removed <= seen_.size());
            const std::string old = seen_.substr(c.offset, c.removed);
            MODEL_CHECK(static_cast<std::uint64_t>(std::count(old.begin(), old.end(), '\n')) == c.linesRemoved);
            // What the change says it removed is what stood there.
            std::string told;
            MODEL_CHECK(c.forEachRemoved != nullptr);
            c.forEachRemoved([&told](std::string_view span) { told += span; });
            MODEL_CHECK(told == old);
            const std::string now = doc_.Text(c.offset, c.offset + c.added);
            MODEL_CHECK(static_cast<std::uint64_t>(std::count(now.begin(), now.end(), '\n')) == c.linesAdded);
            seen_.replace(c.offset, c.removed, now);
            ++changes_;
        });
        doc_.Subscribe([this](const doc::Change&) { ++secondListener_; });
    }

    void Step(Input& in) {
        const std::uint64_t changesBefore = changes_;
        const std::string textBefore = model_.text;
        const bool noChange = Apply(in);
        MODEL_CHECK(secondListener_ == changes_);  // both listeners hear every change
        if (noChange) MODEL_CHECK(changes_ == changesBefore);
        if (model_.text != textBefore) MODEL_CHECK(changes_ > changesBefore);
        Compare(in);
    }

private:
    // Applies one operation to both; returns true when it must not notify.
    bool Apply(Input& in) {
        const std::uint64_t size = model_.text.size();
        const auto kind = in.Number(2) ? doc::EditKind::Typing : doc::EditKind::Single;
        const std::uint64_t op = in.Number(20);
        last_ = "operation " + std::to_string(op) + (kind == doc::EditKind::Typing ? " typed" : "") +
                " on a text of " + std::to_string(size) + " bytes";
        switch (op) {
        case 0:
        case 1: {
            const std::uint64_t at = in.Number(size + 1);
            std::string bytes = EditorBytes(in);
            if (size > 40000) bytes.resize(std::min<std::size_t>(bytes.size(), 20));  // keep the checks quick
            doc_.Insert(at, bytes, kind);
            model_.Edit(at, 0, bytes, kind);
            return bytes.empty();
        }
        case 2: {
            const std::uint64_t at = in.Number(size + 1);
            const std::uint64_t n = in.Number(std::min<std::uint64_t>(size - at, 300) + 1);
            doc_.Remove(at, n, kind);
            model_.Edit(at, n, "", kind);
            return n == 0;
        }
        case 3: {
            const std::uint64_t at = in.Number(size + 1);
            const std::uint64_t n = in.Number(std::min<std::uint64_t>(size - at, 300) + 1);
            std::string bytes = EditorBytes(in);
            if (size > 40000) bytes.resize(std::min<std::size_t>(bytes.size(), 20));
            doc_.Replace(at, n, bytes, kind);
            model_.Edit(at, n, bytes, kind);
            return n == 0 && bytes.empty();
        }
        case 4:
        case 5: {
            // Typing that goes on where the last typed edit left off.
            using T = Model::Typing;
            const std::uint64_t at = model_.typing == T::None ? in.Number(size + 1) : model_.typingAt;
            switch (in.Number(3)) {
            case 0: {
                const std::string bytes(1 + in.Number(2), "ab\n"[in.Number(3)]);
                doc_.Insert(at, bytes, doc::EditKind::Typing);
                model_.Edit(at, 0, bytes, doc::EditKind::Typing);
                return false;
            }
            case 1:  // Backspace
                if (at == 0) return true;
                doc_.Remove(at - 1, 1, doc::EditKind::Typing);
                model_.Edit(at - 1, 1, "", doc::EditKind::Typing);
                return false;
            default:  // Delete
                if (at >= size) return true;
                doc_.Remove(at, 1, doc::EditKind::Typing);
                model_.Edit(at, 1, "", doc::EditKind::Typing);
                return false;
            }
        }
        case 6:
            if (model_.groupDepth >= 3) return true;
            doc_.BeginGroup();
            if (model_.groupDepth++ == 0) model_.groupOpen = false;
            model_.typing = Model::Typing::None;
            return true;
        case 7:
            doc_.EndGroup();
            if (model_.groupDepth == 0) return true;
            if (--model_.groupDepth == 0) model_.groupOpen = false;
            model_.typing = Model::Typing::None;
            return true;
        case 8:
        case 9: return Replay(in.Number(2) == 0);
        case 10: {
            const std::string line = in.Bytes(20);
            const std::uint64_t before = doc::LinesAdd(doc_, line);
            MODEL_CHECK(before == model_.LinesCount());
            std::string added = model_.EndsWithBreakOrEmpty() ? "" : "\n";
            added += Decode(line);
            added += '\n';
            model_.Edit(size, 0, added, doc::EditKind::Single);
            return false;
        }
        case 11: {
            std::vector<std::string> lines(in.Number(4));
            for (std::string& line : lines) line = in.Bytes(12);
            const std::vector<std::string_view> views(lines.begin(), lines.end());
            doc::LinesAddAll(doc_, views);
            std::string added = model_.EndsWithBreakOrEmpty() ? "" : "\n";
            for (const std::string& line : lines) {
                added += Decode(line);
                added += '\n';
            }
            if (!lines.empty()) model_.Edit(size, 0, added, doc::EditKind::Single);
            return lines.empty();
        }
        case 12: {
            const std::uint64_t count = model_.LinesCount();
            if (count == 0) return true;
            const std::uint64_t i = in.Number(count);
            doc::LinesDelete(doc_, i);
            const std::vector<std::string> blocks = Blocks(model_.text);
            std::uint64_t start = 0;
            for (std::uint64_t k = 0; k < i; ++k) start += blocks[k].size() + 1;
            const std::uint64_t length = blocks[i].size() + (i + 1 < blocks.size() ? 1 : 0);
            model_.Edit(start, length, "", doc::EditKind::Single);
            return false;
        }
        case 13:
            doc::LinesClear(doc_);
            model_.Edit(0, size, "", doc::EditKind::Single);
            return size == 0;
        case 14:
        case 15: {
            // A file: raw bytes, or the saved text (equal, no change), or the
            // saved text with a change at the end.
            std::string bytes;
            switch (in.Number(3)) {
            case 0: bytes = in.Bytes(200); break;
            case 1: bytes = model_.SaveBytes(); break;
            default: bytes = model_.SaveBytes() + in.Bytes(4); break;
            }
            switch (in.Number(3)) {
            case 0: doc_.Load(bytes); break;
            case 1:
                LoadThroughPipe(doc_, bytes);
                bytes = bytes.substr(0, 60000);
                break;
            default: bytes = LoadThroughFile(doc_, bytes, 1 + in.Number(64)); break;
            }
            model_.typing = Model::Typing::None;
            const std::string text = Decode(bytes);
            const bool same = text == model_.text;
            if (!same) {
                model_.text = text;
                model_.Loaded();
                model_.modified = true;
                model_.undo.clear();
                model_.redo.clear();
                model_.undoLast.clear();
                model_.redoLast.clear();
                model_.savedClean = false;
                model_.groupOpen = false;
            }
            // Known to save back as the bytes loaded exactly when it does.
            MODEL_CHECK(doc_.SavesAsLoaded() == (model_.SaveBytes() == bytes));
            return same;
        }
        case 16: {
            const bool m = in.Number(2);
            doc_.SetModified(m);
            model_.modified = m;
            model_.savedClean = !m;
            if (!m) model_.typing = Model::Typing::None;
            return true;
        }
        case 17:
            doc_.ClearHistory();
            model_.undo.clear();
            model_.redo.clear();
            model_.undoStored.clear();
            model_.redoStored.clear();
            model_.undoLast.clear();
            model_.redoLast.clear();
            model_.groupOpen = false;
            model_.typing = Model::Typing::None;
            return true;
        default: {
            // Reading in the middle of the text: spans and single bytes.
            const std::uint64_t from = in.Number(size + 1);
            const std::uint64_t to = from + in.Number(size - from + 1);
            std::string joined;
            doc_.ForEachSpan(from, to, [&joined](std::string_view s) {
                MODEL_CHECK(!s.empty());
                joined.append(s);
            });
            MODEL_CHECK(joined == model_.text.substr(from, to - from));
            std::vector<std::uint64_t> breaks, expected;
            doc_.ForEachBreak(from, to, [&breaks](std::uint64_t at) { breaks.push_back(at); });
            for (std::uint64_t at = from; at < to; ++at)
                if (model_.text[at] == '\n') expected.push_back(at);
            MODEL_CHECK(breaks == expected);
            if (from < size) MODEL_CHECK(doc_.ByteAt(from) == model_.text[from]);
            return true;
        }
        }
    }

    bool Replay(bool undo) {
        auto& from = undo ? model_.undo : model_.redo;
        auto& to = undo ? model_.redo : model_.undo;
        const std::optional<doc::Range> range = undo ? doc_.Undo() : doc_.Redo();
        MODEL_CHECK(range.has_value() == !from.empty());
        if (from.empty()) return true;
        to.push_back(model_.text);
        model_.text = std::move(from.back());
        from.pop_back();
        auto& storedFrom = undo ? model_.undoStored : model_.redoStored;
        auto& storedTo = undo ? model_.redoStored : model_.undoStored;
        storedTo.push_back(model_.stored);
        model_.stored = std::move(storedFrom.back());
        storedFrom.pop_back();
        auto& lastFrom = undo ? model_.undoLast : model_.redoLast;
        auto& lastTo = undo ? model_.redoLast : model_.undoLast;
        lastTo.push_back(lastFrom.back());
        lastFrom.pop_back();
        model_.modified = true;
        model_.savedClean = false;
        model_.groupOpen = false;
        model_.typing = Model::Typing::None;
        MODEL_CHECK(range->from <= range->to && range->to <= model_.text.size());
        return false;
    }

    void Compare(Input& in) {
        const std::string& text = model_.text;
        doc_.CheckInvariants();
        MODEL_CHECK(doc_.Size() == text.size());
        MODEL_CHECK(doc_.Text(0, doc_.Size()) == text);
        MODEL_CHECK(seen_ == text);
        const std::vector<std::string> blocks = Blocks(text);
        MODEL_CHECK(doc_.BlockCount() == blocks.size());
        // Every line's start; past a few thousand lines, a sample of them.
        const std::uint64_t every = blocks.size() <= 3000 ? 1 : blocks.size() / 300;
        std::uint64_t start = 0;
        for (std::uint64_t k = 0; k < blocks.size(); ++k) {
            if (k % every == 0 || k + 1 == blocks.size()) {
                MODEL_CHECK(doc_.LineStart(k) == start);
                MODEL_CHECK(doc_.LineLength(k) == blocks[k].size());
            }
            start += blocks[k].size() + 1;
        }
        for (int i = 0; i < 4; ++i) {
            const std::uint64_t offset = in.Number(text.size() + 1);
            MODEL_CHECK(doc_.LineOf(offset) ==
                        static_cast<std::uint64_t>(std::count(text.begin(), text.begin() + offset, '\n')));
        }
        const std::uint64_t lines = model_.LinesCount();
        MODEL_CHECK(doc::LinesCount(doc_) == lines);
        if (lines > 0) {
            const std::uint64_t i = in.Number(lines);
            MODEL_CHECK(doc::LinesGet(doc_, i) == blocks[i]);
            MODEL_CHECK(doc_.Line(i) == blocks[i]);
        }
        MODEL_CHECK(doc::SaveBytes(doc_) == model_.SaveBytes());
        MODEL_CHECK(doc_.Modified() == model_.modified);
        MODEL_CHECK(doc_.CanUndo() == !model_.undo.empty());
        MODEL_CHECK(doc_.CanRedo() == !model_.redo.empty());
    }

    doc::Document doc_;
    Model model_;
    std::string seen_;  // the text as the listener rebuilt it
public:
    std::string last_;  // the operation, for the failure message
private:
    std::uint64_t changes_ = 0, secondListener_ = 0;
};

}  // namespace

// Runs the operations the input spells; returns the first failed property,
// empty when there is none.
std::string RunOperations(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    Run run;
    int step = 0;
    try {
        while (!in.Done()) {
            run.Step(in);
            ++step;
        }
    } catch (const Failure& f) {
        return "step " + std::to_string(step) + " (" + run.last_ + "): " + f.what();
    } catch (const std::logic_error& e) {
        return "step " + std::to_string(step) + " (" + run.last_ + "): " + e.what();
    }
    return {};
}

}  // namespace documentmodel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string failure = documentmodel::RunOperations(data, size);
    if (!failure.empty()) {
        std::fprintf(stderr, "property failed at %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}
