// The document as a piece table in a treap.
//
// Text lives in buffers that never move and never change once written: the
// loaded text (one buffer per GiB) and add buffers that only grow at their
// end, until what was added last can no longer be reached (an undone edit
// dropped by a new one): that end is given back or used again. Each buffer
// keeps the positions of its '\n' bytes (32-bit, as a buffer holds at most
// 1 GiB). A piece is a run of one buffer; the pieces sit in a
// treap (fixed seed, so runs repeat) whose nodes count the bytes and breaks of
// their subtree. Undo keeps pieces too: what an edit removed is still in its
// buffer, so bringing it back copies no text.
#include "core/document.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/files.h"
#include "core/largememory.h"
#include "core/utf8.h"

namespace doc {
namespace {

constexpr std::uint32_t kNil = 0xFFFFFFFFu;
// Output bytes per buffer: break positions fit in 32 bits with room to spare.
constexpr std::uint64_t kMaxBuffer = std::uint64_t{1} << 30;
// The size a buffer is cut at: kMaxBuffer, smaller only in tests.
std::uint64_t g_largestBuffer = kMaxBuffer;
// The decoder stores 16 bytes at a time; every buffer has this much spare.
constexpr std::size_t kSlack = 16;
// Input taken per step while a load is still comparing with the present text.
constexpr std::size_t kCompareChunk = 64 * 1024;
// The smallest room worth decoding into; a buffer with less is closed.
constexpr std::size_t kMinRoom = 64 * 1024;

// ---------------------------------------------------------------------------
// The editor's load rule, with UTF-8 out.

struct Decoded {
    std::size_t consumed = 0, written = 0;
    // Every line end taken was CR LF and every sequence valid: saving the
    // text written writes the bytes consumed back unchanged.
    bool exact = true;
};

// Decodes in[0, n) into out (room for n + kSlack bytes) by the load rule and
// calls onBreak(position in out) for each '\n' written. Unless `last`, stops
// before what the next bytes could still change (a CR at the very end, a
// sequence that may be cut), so that the caller can hand those over again
// with the bytes that follow. out may be in itself: the rule never makes the
// text longer, so what is written never passes what is still to be read, and
// bytes that stay where they are are not written at all.
template <typename OnBreak>
Decoded DecodeChunk(const char* in, std::size_t n, bool last, char* out, OnBreak&& onBreak) {
    const auto* p = reinterpret_cast<const unsigned char*>(in);
    const auto* const end = p + n;
    char* const out0 = out;
    bool exact = true;
    while (p < end) {
#if defined(__SSE2__)
        const __m128i lf = _mm_set1_epi8('\n');
        const __m128i cr = _mm_set1_epi8('\r');
        const __m128i low = _mm_set1_epi8('\r' + 1);
        // 16 bytes at a time up to the first CR or non-ASCII byte; once a run
        // has none of these nor a break, 64 bytes a step (a long line is
        // mostly that).
        int clean = 0;
        while (end - p >= 16) {
            if (clean >= 4 && end - p >= 64) {
                for (; end - p >= 64; p += 64, out += 64) {
                    const auto* q = reinterpret_cast<const __m128i*>(p);
                    const __m128i a = _mm_loadu_si128(q), b = _mm_loadu_si128(q + 1);
                    const __m128i c = _mm_loadu_si128(q + 2), d = _mm_loadu_si128(q + 3);
                    // Signed, a byte below 14 is a control up to CR, or not
                    // ASCII: one compare finds all that ends such a run (and
                    // a few controls that do not).
                    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(a, low), _mm_cmplt_epi8(b, low)),
                                                      _mm_or_si128(_mm_cmplt_epi8(c, low), _mm_cmplt_epi8(d, low)));
                    if (_mm_movemask_epi8(stop) != 0) break;
                    if (out != reinterpret_cast<const char*>(p)) {
                        auto* o = reinterpret_cast<__m128i*>(out);
                        _mm_storeu_si128(o, a);
                        _mm_storeu_si128(o + 1, b);
                        _mm_storeu_si128(o + 2, c);
                        _mm_storeu_si128(o + 3, d);
                    }
                }
                clean = 0;
                continue;
            }
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const auto lfs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
            const unsigned others = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr))) |
                                    static_cast<unsigned>(_mm_movemask_epi8(v));
            // All 16 go out at once when that cannot reach bytes still to be
            // read (another buffer, or decoding in place 16 bytes behind).
            const auto behind = reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(out);
            if (others == 0) {
                // Plain ASCII and LF: they stay as they are; note the breaks.
                // An LF here has no CR before it.
                if (behind != 0) _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
                exact = exact && lfs == 0;
                for (unsigned m = lfs; m != 0; m &= m - 1)
                    onBreak(static_cast<std::size_t>(out - out0) + static_cast<std::size_t>(std::countr_zero(m)));
                clean = lfs == 0 ? clean + 1 : 0;
                p += 16;
                out += 16;
                continue;
            }
            // The k bytes before the stop stay.
            const int k = std::countr_zero(lfs | others);
            if (behind >= 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
            else if (behind != 0) std::memmove(out, p, static_cast<std::size_t>(k));
            p += k;
            out += k;
            break;
        }
        if (p == end) break;
#endif
        const unsigned char b = *p;
        if (b == '\n') {
            exact = false;
            onBreak(static_cast<std::size_t>(out - out0));
            *out++ = '\n';
            ++p;
            continue;
        }
        if (b == '\r') {
            if (p + 1 == end && !last) break;  // an LF may follow in the next bytes
            onBreak(static_cast<std::size_t>(out - out0));
            *out++ = '\n';
            const bool crLf = p + 1 < end && p[1] == '\n';
            exact = exact && crLf;
            p += crLf ? 2 : 1;
            continue;
        }
        if (b < 0x80) {
            *out++ = static_cast<char>(b);
            ++p;
            continue;
        }
        if (!last && end - p < 4) break;  // the sequence may go on in the next bytes
        const core::Utf8Step step = core::NextUtf8(p, end);
        if (step.valid) {
            std::memmove(out, p, static_cast<std::size_t>(step.length));
            out += step.length;
        } else {
            *out++ = '?';
            exact = false;
        }
        p += step.length;
    }
    return {static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(in)),
            static_cast<std::size_t>(out - out0), exact};
}

// Appends the decoded bytes to a string.
void AppendDecoded(std::string_view bytes, std::string& out) {
    const std::size_t at = out.size();
    out.resize(at + bytes.size() + kSlack);
    const Decoded d = DecodeChunk(bytes.data(), bytes.size(), true, out.data() + at, [](std::size_t) {});
    out.resize(at + d.written);
}

// ---------------------------------------------------------------------------
// Buffers and pieces.

using core::AllocateLarge;
using core::FreeLarge;
using core::kHugePage;
using core::LargeAllocator;

struct TextFree {
    std::size_t bytes = 0;  // 0: memory of another buffer, not freed here
    void operator()(char* p) const {
        if (bytes > 0) FreeLarge(p, bytes);
    }
};
using TextMemory = std::unique_ptr<char[], TextFree>;

TextMemory AllocateText(std::size_t bytes) {
    return TextMemory(static_cast<char*>(AllocateLarge(bytes)), TextFree{bytes});
}


struct Buffer {
    TextMemory data;
    std::uint32_t size = 0, capacity = 0;
    std::vector<std::uint32_t, LargeAllocator<std::uint32_t>> breaks;  // positions of '\n', ascending
    // Where the buffer's bytes stand in the order all bytes were stored in
    // (the loaded text, then every addition in turn): bytes next to each
    // other there were stored together, whatever buffer holds them.
    std::uint64_t base = 0;
    // The memory came from the kernel in pages (core::AllocateLarge), which
    // can be given back one by one.
    bool mapped = data.get_deleter().bytes >= core::kMappedFrom;

    explicit Buffer(std::uint64_t cap) : data(AllocateText(cap + kSlack)), capacity(static_cast<std::uint32_t>(cap)) {}
    // The room of another buffer, from `at` on (see Document::Impl::DropRedo).
    Buffer(const Buffer& owner, std::uint32_t at)
        : data(owner.data.get() + at, TextFree{0}), capacity(owner.capacity - at), mapped(owner.mapped) {}
    std::uint32_t Room() const { return capacity - size; }
    // Copies bytes in (they must fit) and notes their breaks.
    void Append(const char* bytes, std::uint32_t n) {
        std::memcpy(data.get() + size, bytes, n);
        const char* p = bytes;
        const char* const end = bytes + n;
        while (const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
            const char* brk = static_cast<const char*>(hit);
            breaks.push_back(size + static_cast<std::uint32_t>(brk - bytes));
            p = brk + 1;
        }
        size += n;
    }
};

struct Piece {
    std::uint32_t buffer = 0, start = 0, length = 0;
    std::uint32_t firstBreak = 0, breaks = 0;  // its breaks: buffer.breaks[firstBreak, +breaks)
};

struct Node {
    Piece piece;
    std::uint32_t left = kNil, right = kNil;
    std::uint32_t priority = 0;
    std::uint64_t bytes = 0, breaks = 0;  // of the subtree
};

// One edit as the history keeps it: at `offset`, `removed` was replaced by
// `added`; both are pieces of the never-changing buffers.
struct EditRecord {
    std::uint64_t offset = 0, removedLength = 0, addedLength = 0, removedBreaks = 0, addedBreaks = 0;
    std::uint64_t serial = 0;  // of the last edit that added bytes to it (Impl::addSerial)
    std::vector<Piece> removed, added;
};

struct Step {
    std::vector<EditRecord> edits;
};

std::uint64_t SumBreaks(std::span<const Piece> pieces) {
    std::uint64_t n = 0;
    for (const Piece& p : pieces) n += p.breaks;
    return n;
}

// Appends a piece, joining it to the last one when it continues it in the
// same buffer (typing, and removing what was typed, stay one piece).
void PushPiece(std::vector<Piece>& pieces, const Piece& p) {
    if (!pieces.empty()) {
        Piece& last = pieces.back();
        if (last.buffer == p.buffer && last.start + last.length == p.start) {
            last.length += p.length;
            last.breaks += p.breaks;
            return;
        }
    }
    pieces.push_back(p);
}

std::uint64_t SplitMix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

void CheckRange(std::uint64_t offset, std::uint64_t length, std::uint64_t size, const char* what) {
    if (offset > size || length > size - offset) throw std::out_of_range(std::string("doc::Document::") + what);
}

}  // namespace

std::string DecodeForEditor(std::string_view fileBytes) {
    std::string out;
    AppendDecoded(fileBytes, out);
    return out;
}

// ---------------------------------------------------------------------------

struct Document::Impl {
    std::vector<Buffer> buffers;
    std::uint32_t addBuffer = kNil;  // the buffer typed bytes go to
    std::vector<Node> nodes;
    std::uint32_t freeNodes = kNil;  // a list through Node::left
    std::uint64_t liveNodes = 0;
    std::uint32_t root = kNil;
    std::uint64_t seed = 0x5EED;
    std::vector<std::uint32_t> path_;  // scratch for CutAt

    std::vector<Step> history;
    std::size_t done = 0;       // steps applied; history[done..] can be redone
    int groupDepth = 0;
    bool groupOpen = false;     // history[done - 1] is the open group's step
    bool typingOpen = false;    // history[done - 1] ends with a Typing edit a Typing edit may join
    bool savedClean = false;     // SetModified(false) and no change since
    bool savesAsLoaded = false;  // see Document::SavesAsLoaded
    std::uint64_t addSerial = 0;  // edits that added bytes, counted
    std::uint64_t storageEnd = 0;  // Buffer::base of the next byte stored
    std::size_t loadedBuffers = 0;  // the first buffers, which hold the loaded text

    bool modified = false;
    std::vector<std::pair<int, Listener>> listeners;
    int nextListener = 1;

    // --- tree
    std::uint64_t Bytes(std::uint32_t t) const { return t == kNil ? 0 : nodes[t].bytes; }
    std::uint64_t Breaks(std::uint32_t t) const { return t == kNil ? 0 : nodes[t].breaks; }
    std::uint64_t Size() const { return Bytes(root); }

    void Pull(std::uint32_t t) {
        Node& n = nodes[t];
        n.bytes = n.piece.length + Bytes(n.left) + Bytes(n.right);
        n.breaks = n.piece.breaks + Breaks(n.left) + Breaks(n.right);
    }

    std::uint32_t NewNode(const Piece& piece) {
        std::uint32_t t;
        if (freeNodes != kNil) {
            t = freeNodes;
            freeNodes = nodes[t].left;
        } else {
            if (nodes.size() >= kNil) throw std::length_error("doc::Document: too many pieces");
            t = static_cast<std::uint32_t>(nodes.size());
            nodes.emplace_back();
        }
        Node& n = nodes[t];
        n.piece = piece;
        n.left = n.right = kNil;
        n.priority = static_cast<std::uint32_t>(SplitMix(seed));
        n.bytes = piece.length;
        n.breaks = piece.breaks;
        ++liveNodes;
        return t;
    }

    void FreeTree(std::uint32_t t) {
        while (t != kNil) {
            // Free the left spine's nodes as they are unlinked; recursion only to the right.
            if (nodes[t].left != kNil) {
                const std::uint32_t l = nodes[t].left;
                nodes[t].left = nodes[l].right;
                nodes[l].right = t;
                t = l;
                continue;
            }
            const std::uint32_t next = nodes[t].right;
            nodes[t].left = freeNodes;
            freeNodes = t;
            --liveNodes;
            t = next;
        }
    }

    std::uint32_t Merge(std::uint32_t a, std::uint32_t b) {
        if (a == kNil) return b;
        if (b == kNil) return a;
        if (nodes[a].priority >= nodes[b].priority) {
            const std::uint32_t r = Merge(nodes[a].right, b);
            nodes[a].right = r;
            Pull(a);
            return a;
        }
        const std::uint32_t l = Merge(a, nodes[b].left);
        nodes[b].left = l;
        Pull(b);
        return b;
    }

    // Breaks of piece p that lie before its byte k.
    std::uint32_t BreaksBefore(const Piece& p, std::uint32_t k) const {
        const auto& br = buffers[p.buffer].breaks;
        const auto first = br.begin() + p.firstBreak;
        return static_cast<std::uint32_t>(std::lower_bound(first, first + p.breaks, p.start + k) - first);
    }

    // Splits t into l (its first `offset` bytes) and r. The offset must lie
    // between pieces (CutAt makes it so).
    void Split(std::uint32_t t, std::uint64_t offset, std::uint32_t& l, std::uint32_t& r) {
        if (t == kNil) {
            l = r = kNil;
            return;
        }
        const std::uint64_t lb = Bytes(nodes[t].left);
        const std::uint64_t len = nodes[t].piece.length;
        if (offset <= lb) {
            std::uint32_t a, b;
            Split(nodes[t].left, offset, a, b);
            nodes[t].left = b;
            Pull(t);
            l = a;
            r = t;
        } else if (offset >= lb + len) {
            std::uint32_t a, b;
            Split(nodes[t].right, offset - lb - len, a, b);
            nodes[t].right = a;
            Pull(t);
            l = t;
            r = b;
        } else {
            throw std::logic_error("doc::Document: split inside a piece");
        }
    }

    // Makes offset a boundary between pieces: a piece across it becomes two,
    // the second a node of its own with a fresh priority (a copy of the
    // first's would put equal priorities in a chain and unbalance the tree).
    void CutAt(std::uint64_t offset) {
        std::vector<std::uint32_t>& path = path_;
        path.clear();
        const std::uint64_t at = offset;
        std::uint32_t t = root;
        while (t != kNil) {
            const std::uint64_t lb = Bytes(nodes[t].left);
            const std::uint64_t len = nodes[t].piece.length;
            path.push_back(t);
            if (offset < lb) {
                t = nodes[t].left;
            } else if (offset < lb + len) {
                if (offset == lb) return;
                break;
            } else {
                offset -= lb + len;
                t = nodes[t].right;
            }
        }
        if (t == kNil) return;  // the end of the text
        const auto k = static_cast<std::uint32_t>(offset - Bytes(nodes[t].left));
        Piece head = nodes[t].piece;
        const std::uint32_t before = BreaksBefore(head, k);
        const Piece tail{head.buffer, head.start + k, head.length - k, head.firstBreak + before, head.breaks - before};
        head.length = k;
        head.breaks = before;
        nodes[t].piece = head;
        for (const std::uint32_t n : path) {
            nodes[n].bytes -= tail.length;
            nodes[n].breaks -= tail.breaks;
        }
        std::uint32_t l, r;
        Split(root, at, l, r);
        root = Merge(Merge(l, NewNode(tail)), r);
    }

    void Collect(std::uint32_t t, std::vector<Piece>& out) const {
        while (t != kNil) {
            Collect(nodes[t].left, out);
            PushPiece(out, nodes[t].piece);
            t = nodes[t].right;
        }
    }

    std::uint32_t Build(std::span<const Piece> pieces) {
        std::uint32_t t = kNil;
        for (const Piece& p : pieces)
            if (p.length > 0) t = Merge(t, NewNode(p));
        return t;
    }

    // Where two trees meet, joins the last piece of a and the first of b when
    // they are one run of a buffer, so that undo and typing do not leave the
    // text in ever smaller pieces.
    std::uint32_t Join(std::uint32_t a, std::uint32_t b) {
        if (a == kNil || b == kNil) return Merge(a, b);
        std::uint32_t last = a;
        while (nodes[last].right != kNil) last = nodes[last].right;
        std::uint32_t first = b;
        while (nodes[first].left != kNil) first = nodes[first].left;
        const Piece& pa = nodes[last].piece;
        const Piece pb = nodes[first].piece;
        if (pa.buffer != pb.buffer || pa.start + pa.length != pb.start ||
            std::uint64_t{pa.length} + pb.length > kMaxBuffer)
            return Merge(a, b);
        std::uint32_t head, rest;
        Split(b, pb.length, head, rest);
        FreeTree(head);
        for (std::uint32_t t = a;; t = nodes[t].right) {
            nodes[t].bytes += pb.length;
            nodes[t].breaks += pb.breaks;
            if (nodes[t].right == kNil) {
                nodes[t].piece.length += pb.length;
                nodes[t].piece.breaks += pb.breaks;
                break;
            }
        }
        return Merge(a, rest);
    }

    // Replaces [offset, offset + length) with the pieces; adds what it took
    // out to *removed.
    void ReplaceRange(std::uint64_t offset, std::uint64_t length, std::span<const Piece> pieces,
                      std::vector<Piece>* removed) {
        CutAt(offset);
        CutAt(offset + length);
        std::uint32_t a, rest, mid, c;
        Split(root, offset, a, rest);
        Split(rest, length, mid, c);
        if (removed) Collect(mid, *removed);
        FreeTree(mid);
        root = Join(Join(a, Build(pieces)), c);
    }

    // --- buffers
    // Puts bytes into the add buffers and returns the pieces that hold them.
    std::vector<Piece> AddBytes(std::string_view bytes) {
        std::vector<Piece> pieces;
        while (!bytes.empty()) {
            if (addBuffer == kNil || buffers[addBuffer].Room() == 0 ||
                (buffers[addBuffer].Room() < bytes.size() && buffers[addBuffer].Room() < kMinRoom)) {
                const std::uint64_t last = addBuffer == kNil ? 0 : buffers[addBuffer].capacity;
                const std::uint64_t cap =
                    std::min<std::uint64_t>(g_largestBuffer, std::max<std::uint64_t>({bytes.size(), 2 * last, kMinRoom}));
                if (buffers.size() >= kNil) throw std::length_error("doc::Document: too many buffers");
                buffers.emplace_back(cap);
                buffers.back().base = storageEnd;
                addBuffer = static_cast<std::uint32_t>(buffers.size() - 1);
            }
            Buffer& buf = buffers[addBuffer];
            const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes.size(), buf.Room()));
            const Piece p{addBuffer, buf.size, n, static_cast<std::uint32_t>(buf.breaks.size()), 0};
            buf.Append(bytes.data(), n);
            storageEnd += n;
            Piece piece = p;
            piece.breaks = static_cast<std::uint32_t>(buf.breaks.size()) - p.firstBreak;
            pieces.push_back(piece);
            bytes.remove_prefix(n);
        }
        return pieces;
    }

    // --- reading
    // Calls fn(piece, pieceStart, a, b) for each piece that overlaps [from,
    // to), in order; [a, b) is the overlap, as offsets of the text.
    template <typename Fn>
    void Pieces(std::uint32_t t, std::uint64_t base, std::uint64_t from, std::uint64_t to, Fn& fn) const {
        while (t != kNil) {
            const Node& n = nodes[t];
            const std::uint64_t start = base + Bytes(n.left);
            const std::uint64_t end = start + n.piece.length;
            if (from < start) Pieces(n.left, base, from, to, fn);
            const std::uint64_t a = std::max(from, start), b = std::min(to, end);
            if (a < b) fn(n.piece, start, a, b);
            if (to <= end) return;
            base = end;
            t = n.right;
        }
    }

    template <typename Sink>
    void Spans(std::uint32_t t, std::uint64_t base, std::uint64_t from, std::uint64_t to, Sink& sink) const {
        auto span = [&](const Piece& p, std::uint64_t start, std::uint64_t a, std::uint64_t b) {
            sink(std::string_view(buffers[p.buffer].data.get() + p.start + (a - start), b - a));
        };
        Pieces(t, base, from, to, span);
    }

    // Whether file holds exactly what a save of the text writes (each '\n'
    // as CR LF) and the text holds no CR: such bytes load as the text itself.
    // Compared a span at a time, far faster than decoding them.
    bool SavesAs(std::string_view file) const {
        if (file.size() != Size() + Breaks(root)) return false;
        bool equal = true;
        std::size_t at = 0;
        auto sink = [&](std::string_view s) {
            while (equal && !s.empty()) {
                const void* hit = std::memchr(s.data(), '\n', s.size());
                const std::size_t k = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s.data()) : s.size();
                if (std::memchr(s.data(), '\r', k) || std::memcmp(s.data(), file.data() + at, k) != 0) {
                    equal = false;
                    return;
                }
                at += k;
                if (!hit) return;
                if (file[at] != '\r' || file[at + 1] != '\n') {
                    equal = false;
                    return;
                }
                at += 2;
                s.remove_prefix(k + 1);
            }
        };
        Spans(root, 0, 0, Size(), sink);
        return equal && IsWellFormedUtf8(file);
    }

    // Edits at any byte may have split a character; only well-formed bytes
    // load as they stand. Mostly ASCII: a word at a time.
    static bool IsWellFormedUtf8(std::string_view bytes) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        const auto* const end = p + bytes.size();
        while (p < end) {
            if (end - p >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p, 8);
                if ((word & 0x8080808080808080ULL) == 0) {
                    p += 8;
                    continue;
                }
            }
            if (*p < 0x80) {
                ++p;
                continue;
            }
            const core::Utf8Step step = core::NextUtf8(p, end);
            if (!step.valid) return false;
            p += step.length;
        }
        return true;
    }

    // Whether the text from pos on starts with bytes.
    bool TextAtEquals(std::uint64_t pos, std::string_view bytes) const {
        if (pos > Size() || bytes.size() > Size() - pos) return false;
        bool equal = true;
        std::size_t at = 0;
        auto sink = [&](std::string_view s) {
            if (equal && std::memcmp(s.data(), bytes.data() + at, s.size()) != 0) equal = false;
            at += s.size();
        };
        Spans(root, 0, pos, pos + bytes.size(), sink);
        return equal;
    }

    std::uint64_t LineStart(std::uint64_t line) const {
        if (line == 0) return 0;
        if (line > Breaks(root)) throw std::out_of_range("doc::Document::LineStart");
        std::uint64_t j = line - 1, base = 0;
        std::uint32_t t = root;
        for (;;) {
            const Node& n = nodes[t];
            const std::uint64_t lbr = Breaks(n.left);
            if (j < lbr) {
                t = n.left;
            } else if (j < lbr + n.piece.breaks) {
                const Piece& p = n.piece;
                const std::uint32_t at = buffers[p.buffer].breaks[p.firstBreak + (j - lbr)];
                return base + Bytes(n.left) + (at - p.start) + 1;
            } else {
                j -= lbr + n.piece.breaks;
                base += Bytes(n.left) + n.piece.length;
                t = n.right;
            }
        }
    }

    std::uint64_t BreaksBeforeOffset(std::uint64_t offset) const {
        std::uint64_t acc = 0;
        std::uint32_t t = root;
        while (t != kNil) {
            const Node& n = nodes[t];
            const std::uint64_t lb = Bytes(n.left);
            if (offset < lb) {
                t = n.left;
            } else if (offset < lb + n.piece.length) {
                return acc + Breaks(n.left) + BreaksBefore(n.piece, static_cast<std::uint32_t>(offset - lb));
            } else {
                offset -= lb + n.piece.length;
                acc += Breaks(n.left) + n.piece.breaks;
                t = n.right;
            }
        }
        return acc;
    }

    char LastByte() const {
        std::uint32_t t = root;
        while (nodes[t].right != kNil) t = nodes[t].right;
        const Piece& p = nodes[t].piece;
        return buffers[p.buffer].data[p.start + p.length - 1];
    }
    bool EndsWithBreakOrEmpty() const { return root == kNil || LastByte() == '\n'; }

    // --- changes
    void Notify(const Change& c) {
        modified = true;
        savedClean = false;
        savesAsLoaded = false;
        if (listeners.empty()) return;
        const auto copy = listeners;  // a listener may unsubscribe
        for (const auto& entry : copy) entry.second(c);
    }

    void Record(EditRecord&& e, EditKind kind) {
        if (done < history.size()) history.resize(done);  // a new edit drops the redo history
        if (groupDepth > 0) {
            if (groupOpen) {
                history[done - 1].edits.push_back(std::move(e));
            } else {
                history.push_back(Step{});
                history.back().edits.push_back(std::move(e));
                ++done;
                groupOpen = true;
            }
            typingOpen = false;
            return;
        }
        if (kind == EditKind::Typing && done > 0 && ContinuesInsert(history[done - 1].edits.back(), e)) {
            EditRecord& prev = history[done - 1].edits.back();
            for (const Piece& p : e.added) PushPiece(prev.added, p);
            prev.addedLength += e.addedLength;
            prev.addedBreaks += e.addedBreaks;
            prev.serial = e.serial;
            typingOpen = true;
            return;
        }
        if (kind == EditKind::Typing && typingOpen && TryMerge(history[done - 1].edits.back(), e)) {
            if (e.addedLength > 0) history[done - 1].edits.back().serial = e.serial;
            return;
        }
        history.push_back(Step{});
        history.back().edits.push_back(std::move(e));
        ++done;
        typingOpen = kind == EditKind::Typing;
    }

    // As QTextDocument merges inserts: a typed insert of one line joins the
    // step on top when that step's last edit inserted the bytes added just
    // before it and it goes on right behind them, whatever came between that
    // added nothing (caret moves, an undone removal); not when the text was
    // just saved, nor behind a line break (a typed Return stands alone).
    bool ContinuesInsert(const EditRecord& prev, const EditRecord& e) const {
        if (savedClean || e.removedLength != 0 || e.addedBreaks != 0 || e.added.empty()) return false;
        if (prev.addedLength == 0 || prev.added.empty() || e.offset != prev.offset + prev.addedLength) return false;
        if (prev.serial + 1 != e.serial) return false;
        const Piece& last = prev.added.back();
        return buffers[last.buffer].data[last.start + last.length - 1] != '\n';
    }

    // Whether piece b's bytes were stored right after piece a's.
    bool StoredNext(const Piece& a, const Piece& b) const {
        return buffers[a.buffer].base + a.start + a.length == buffers[b.buffer].base + b.start;
    }

    // As QTextDocument merges removals: Backspace and Delete join only when
    // the bytes they take were stored next to each other (typed in one run,
    // or loaded together), and a removed line break is a step of its own.
    bool TryMerge(EditRecord& prev, EditRecord& e) const {
        if (e.removedLength == 0 && prev.addedLength > 0 && e.offset == prev.offset + prev.addedLength) {
            for (const Piece& p : e.added) PushPiece(prev.added, p);
            prev.addedLength += e.addedLength;
            prev.addedBreaks += e.addedBreaks;
            return true;
        }
        if (e.addedLength != 0 || prev.addedLength != 0 || prev.removedLength == 0) return false;
        if (e.removedBreaks != 0 || prev.removedBreaks != 0 || e.removed.empty() || prev.removed.empty()) return false;
        if (e.offset + e.removedLength == prev.offset && StoredNext(e.removed.back(), prev.removed.front())) {
            // Backspace: the removal grows to the left
            for (const Piece& p : prev.removed) PushPiece(e.removed, p);
            prev.removed = std::move(e.removed);
            prev.offset = e.offset;
        } else if (e.offset == prev.offset && StoredNext(prev.removed.back(), e.removed.front())) {  // Delete: to the right
            for (const Piece& p : e.removed) PushPiece(prev.removed, p);
        } else {
            return false;
        }
        prev.removedLength += e.removedLength;
        prev.removedBreaks += e.removedBreaks;
        return true;
    }

    // A new edit after an undo drops the steps that could be redone, and
    // what they added can be reached no more: every byte stored from the
    // first of theirs on (a kept step takes bytes only while it is the last
    // one, so none of its bytes come later). The buffers that hold only such
    // bytes go; the one where they start keeps what comes before them, and
    // its memory from there on (pages that were written given back to the
    // system) becomes a buffer of its own, with its own place in the order
    // of storing: what is added next still stands behind the dropped bytes
    // there, as the undo of removals expects (StoredNext).
    void DropRedo() {
        std::uint64_t from = storageEnd;
        for (std::size_t s = done; s < history.size(); ++s)
            for (const EditRecord& e : history[s].edits)
                for (const Piece& p : e.added) from = std::min(from, buffers[p.buffer].base + p.start);
        history.resize(done);
        if (from == storageEnd) return;
        while (!buffers.empty() && buffers.back().base >= from) buffers.pop_back();
        addBuffer = kNil;
        if (buffers.size() <= loadedBuffers) return;
        Buffer& last = buffers.back();
        const auto keep = static_cast<std::uint32_t>(std::min<std::uint64_t>(from - last.base, last.size));
        if (last.mapped) {
            constexpr std::uintptr_t kPage = 4096;
            const auto first = (reinterpret_cast<std::uintptr_t>(last.data.get() + keep) + kPage - 1) & ~(kPage - 1);
            const auto end = reinterpret_cast<std::uintptr_t>(last.data.get() + last.size) & ~(kPage - 1);
            if (first < end) madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
        }
        last.breaks.erase(std::lower_bound(last.breaks.begin(), last.breaks.end(), keep), last.breaks.end());
        if (last.breaks.capacity() > 2 * last.breaks.size() + 4096) last.breaks.shrink_to_fit();
        last.size = keep;
        if (last.capacity == keep) return;
        Buffer rest(last, keep);
        last.capacity = keep;
        rest.base = storageEnd;
        buffers.push_back(std::move(rest));
        addBuffer = static_cast<std::uint32_t>(buffers.size() - 1);
    }

    void Edit(std::uint64_t offset, std::uint64_t length, std::string_view bytes, EditKind kind) {
        CheckRange(offset, length, Size(), "edit");
        if (length == 0 && bytes.empty()) return;
        if (done < history.size()) DropRedo();  // before the new bytes are stored
        EditRecord e;
        e.offset = offset;
        e.removedLength = length;
        e.addedLength = bytes.size();
        e.added = AddBytes(bytes);
        if (!bytes.empty()) e.serial = ++addSerial;
        e.addedBreaks = SumBreaks(e.added);
        ReplaceRange(offset, length, e.added, &e.removed);
        e.removedBreaks = SumBreaks(e.removed);
        // The history may merge the record away: the removed pieces are kept
        // for the listeners (they stay in their buffers either way).
        const std::vector<Piece> removed = listeners.empty() ? std::vector<Piece>{} : e.removed;
        Change c{offset, length, e.addedLength, e.removedBreaks, e.addedBreaks, {}};
        c.forEachRemoved = [this, &removed](const SpanSink& sink) { PieceSpans(removed, sink); };
        Record(std::move(e), kind);
        Notify(c);
    }

    void PieceSpans(std::span<const Piece> pieces, const SpanSink& sink) const {
        for (const Piece& p : pieces)
            if (p.length > 0) sink(std::string_view(buffers[p.buffer].data.get() + p.start, p.length));
    }

    static void Cover(std::optional<Range>& r, const Change& c) {
        if (r) {
            auto map = [&c](std::uint64_t x, std::uint64_t inside) {
                if (x <= c.offset) return x;
                if (x >= c.offset + c.removed) return x - c.removed + c.added;
                return inside;
            };
            r->from = std::min(map(r->from, c.offset), c.offset);
            r->to = std::max(map(r->to, c.offset + c.added), c.offset + c.added);
        } else {
            r = Range{c.offset, c.offset + c.added};
        }
    }

    std::optional<Range> Replay(bool undo) {
        if (undo ? done == 0 : done == history.size()) return std::nullopt;
        groupOpen = false;
        typingOpen = false;
        const Step& step = history[undo ? done - 1 : done];
        undo ? --done : ++done;
        std::optional<Range> range;
        const std::size_t n = step.edits.size();
        for (std::size_t i = 0; i < n; ++i) {
            const EditRecord& e = step.edits[undo ? n - 1 - i : i];
            Change c;
            if (undo) {
                ReplaceRange(e.offset, e.addedLength, e.removed, nullptr);
                c = {e.offset, e.addedLength, e.removedLength, e.addedBreaks, e.removedBreaks, {}};
            } else {
                ReplaceRange(e.offset, e.removedLength, e.added, nullptr);
                c = {e.offset, e.removedLength, e.addedLength, e.removedBreaks, e.addedBreaks, {}};
            }
            const std::vector<Piece>& gone = undo ? e.added : e.removed;
            c.forEachRemoved = [this, &gone](const SpanSink& sink) { PieceSpans(gone, sink); };
            Cover(range, c);
            Notify(c);
        }
        return range;
    }

    void ClearHistory() {
        history.clear();
        history.shrink_to_fit();
        done = 0;
        groupOpen = false;
        typingOpen = false;
    }

    // Puts a freshly loaded text in place of everything.
    void Install(std::vector<Buffer>&& loaded) {
        Change c{0, Size(), 0, Breaks(root), 0, {}};
        // The old text stays until the listeners have heard what went.
        std::vector<Buffer> oldBuffers = std::exchange(buffers, std::move(loaded));
        std::vector<Node> oldNodes = std::exchange(nodes, {});
        const std::uint32_t oldRoot = root;
        c.forEachRemoved = [&](const SpanSink& sink) { TreeSpans(oldNodes, oldBuffers, oldRoot, sink); };
        addBuffer = kNil;
        freeNodes = kNil;
        liveNodes = 0;
        root = kNil;
        storageEnd = 0;
        for (std::uint32_t i = 0; i < buffers.size(); ++i) {
            Buffer& b = buffers[i];
            b.base = storageEnd;
            storageEnd += b.size;
            if (b.size > 0)
                root = Merge(root, NewNode({i, 0, b.size, 0, static_cast<std::uint32_t>(b.breaks.size())}));
        }
        loadedBuffers = buffers.size();
        ClearHistory();
        c.added = Size();
        c.linesAdded = Breaks(root);
        Notify(c);
    }

    // The text of a tree, in order, as spans of its buffers.
    static void TreeSpans(const std::vector<Node>& tree, const std::vector<Buffer>& bufs, std::uint32_t t,
                          const SpanSink& sink) {
        while (t != kNil) {
            const Node& n = tree[t];
            TreeSpans(tree, bufs, n.left, sink);
            if (n.piece.length > 0) sink(std::string_view(bufs[n.piece.buffer].data.get() + n.piece.start, n.piece.length));
            t = n.right;
        }
    }
};

namespace {

// A load in progress: decodes the bytes as they come and, as long as they
// give the present text, only compares; from the first difference on it
// builds the new buffers (the equal part copied from the present text).
class Loader {
public:
    Loader(const Document::Impl& present, std::uint64_t sizeHint) : present_(present), hint_(sizeHint) {
        comparing_ = present_.Size() > 0;
    }

    // Takes what it can of in[0, n); returns the bytes taken. `last`: no
    // bytes follow these.
    std::size_t Feed(const char* in, std::size_t n, bool last) {
        if (comparing_) {
            const std::size_t m = std::min(n, kCompareChunk);
            scratch_.resize(kCompareChunk + kSlack);
            const Decoded d = DecodeChunk(in, m, last && m == n, scratch_.data(), [](std::size_t) {});
            exact_ = exact_ && d.exact;
            const std::string_view out(scratch_.data(), d.written);
            if (present_.TextAtEquals(compared_, out)) {
                compared_ += d.written;
                return d.consumed;
            }
            comparing_ = false;
            present_.Spans(present_.root, 0, 0, compared_, *this);
            Copy(out);
            return d.consumed;
        }
        if (buffers_.empty() || buffers_.back().Room() < std::min<std::uint64_t>(n, kMinRoom)) NewBuffer(n);
        Buffer& buf = buffers_.back();
        // The first step is a small one: it sizes the line index.
        const std::size_t m = std::min<std::size_t>({n, buf.Room(), reserved_ ? n : kFirstStep});
        const Decoded d = Decode(buf, in, m, last && m == n);
        return d.consumed;
    }

    bool Comparing() const { return comparing_; }

    // Reading straight into the text's buffer, once the load no longer
    // compares: where the file's next bytes go (behind the bytes of the last
    // read not decoded yet, a cut sequence or a CR) and how many fit. Spares
    // a copy of the whole text through a staging buffer.
    std::pair<char*, std::size_t> ReadRoom(std::size_t want) {
        if (!reserved_) want = std::min(want, kFirstStep);
        if (buffers_.empty() || buffers_.back().Room() < pending_ + std::min<std::size_t>(want, kMinRoom)) {
            char carry[8];
            const std::size_t keep = pending_;
            if (keep > 0) std::memcpy(carry, buffers_.back().data.get() + buffers_.back().size, keep);
            NewBuffer(want + keep);
            if (keep > 0) std::memcpy(buffers_.back().data.get(), carry, keep);
        }
        Buffer& buf = buffers_.back();
        return {buf.data.get() + buf.size + pending_, std::min<std::size_t>(want, buf.Room() - pending_)};
    }
    // `got` bytes were read into ReadRoom(); decodes them where they are.
    void TakeRead(std::size_t got, bool last) {
        Buffer& buf = buffers_.back();
        char* const at = buf.data.get() + buf.size;
        const std::size_t n = pending_ + got;
        const Decoded d = Decode(buf, at, n, last);
        pending_ = n - d.consumed;
        if (pending_ > 0) std::memmove(at + d.written, at + d.consumed, pending_);
    }

    // After the last bytes: whether they gave the present text. When not,
    // the new text is ready for Take().
    bool Finish() {
        if (!comparing_) return present_.Size() == 0 && produced_ == 0;
        if (compared_ == present_.Size()) return true;
        // The new text is the start of the present one.
        comparing_ = false;
        present_.Spans(present_.root, 0, 0, compared_, *this);
        return false;
    }
    std::vector<Buffer> Take() {
        StopPrefault();
        return std::move(buffers_);
    }
    bool Exact() const { return exact_; }
    ~Loader() { StopPrefault(); }
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    // The present text's spans, copied when the bytes turned out different.
    void operator()(std::string_view s) { Copy(s); }

private:
    static constexpr std::size_t kFirstStep = std::size_t{1} << 20;

    // Decodes in[0, n) to the end of buf (in may be that very place).
    Decoded Decode(Buffer& buf, const char* in, std::size_t n, bool last) {
        const std::uint32_t at = buf.size;
        const Decoded d = DecodeChunk(in, n, last, buf.data.get() + at, [&buf, at](std::size_t pos) {
            buf.breaks.push_back(at + static_cast<std::uint32_t>(pos));
        });
        buf.size += static_cast<std::uint32_t>(d.written);
        produced_ += d.written;
        exact_ = exact_ && d.exact;
        if (!reserved_ && buf.size >= (256u << 10)) {
            // Size the line index once from the density of the first bytes,
            // rather than copying it over and over as it grows.
            reserved_ = true;
            const double perByte = static_cast<double>(buf.breaks.size()) / buf.size;
            buf.breaks.reserve(static_cast<std::size_t>(perByte * 1.02 * buf.capacity) + 1024);
        }
        return d;
    }

    void Copy(std::string_view s) {
        while (!s.empty()) {
            if (buffers_.empty() || buffers_.back().Room() == 0) NewBuffer(s.size());
            Buffer& buf = buffers_.back();
            const auto m = static_cast<std::uint32_t>(std::min<std::uint64_t>(s.size(), buf.Room()));
            buf.Append(s.data(), m);
            produced_ += m;
            s.remove_prefix(m);
        }
    }

    void NewBuffer(std::uint64_t atLeast) {
        // The expected size when the caller knows one; else grow by doubling.
        std::uint64_t want = hint_ > produced_ ? hint_ - produced_ + kMinRoom : std::max<std::uint64_t>(produced_, 16u << 20);
        want = std::clamp<std::uint64_t>(std::max(want, std::min<std::uint64_t>(atLeast, g_largestBuffer)), kMinRoom,
                                         g_largestBuffer);
        buffers_.emplace_back(want);
        if (hint_ > produced_) Prefault(buffers_.back().data.get(), std::min<std::uint64_t>(want, hint_ - produced_));
    }

    // Fresh pages are zeroed by the kernel when first touched, which for a
    // big file costs about as much as reading it. A second thread has the
    // pages of the bytes still to come made ready meanwhile, from the far
    // end back, while this one reads from the front; MADV_POPULATE_WRITE
    // leaves a page already written alone, so the two never clash.
    void Prefault(char* data, std::uint64_t bytes) {
        StopPrefault();
#if defined(MADV_POPULATE_WRITE)
        constexpr std::uint64_t kFrom = std::uint64_t{16} << 20;
        if (bytes < kFrom) return;
        stopPrefault_ = false;
        prefault_ = std::thread([this, data, bytes] {
            const auto base = reinterpret_cast<std::uintptr_t>(data);
            const std::uintptr_t first = (base + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
            for (std::uintptr_t at = (base + bytes) & ~(std::uintptr_t{kHugePage} - 1); at > first;) {
                if (stopPrefault_.load(std::memory_order_relaxed)) return;
                at -= kHugePage;
                if (madvise(reinterpret_cast<void*>(at), kHugePage, MADV_POPULATE_WRITE) != 0) return;
            }
        });
#else
        (void)data, (void)bytes;
#endif
    }
    void StopPrefault() {
        stopPrefault_ = true;
        if (prefault_.joinable()) prefault_.join();
    }

    const Document::Impl& present_;
    std::uint64_t hint_;
    bool comparing_;
    std::uint64_t compared_ = 0;  // bytes of the present text matched so far
    std::uint64_t produced_ = 0;  // bytes of the new text so far
    bool reserved_ = false;
    bool exact_ = true;
    std::size_t pending_ = 0;  // read straight into the buffer, behind its end, not decoded yet
    std::string scratch_;
    std::vector<Buffer> buffers_;
    std::thread prefault_;
    std::atomic<bool> stopPrefault_{false};
};

// Puts in place what the loader made, unless it gave the present text.
void FinishLoad(Document::Impl& impl, Loader& loader) {
    if (!loader.Finish()) impl.Install(loader.Take());
    impl.savesAsLoaded = loader.Exact();
}

}  // namespace

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

void Document::Load(std::string_view fileBytes) {
    impl_->typingOpen = false;
    // The usual case of a file read again: the bytes the text was saved as.
    if (impl_->SavesAs(fileBytes)) {
        impl_->savesAsLoaded = true;
        return;
    }
    Loader loader(*impl_, fileBytes.size());
    std::size_t at = 0;
    while (at < fileBytes.size()) at += loader.Feed(fileBytes.data() + at, fileBytes.size() - at, true);
    FinishLoad(*impl_, loader);
}

void Document::LoadFromDescriptor(int fd, const std::string& name, const core::Progress& progress) {
    impl_->typingOpen = false;
    struct stat st {};
    const std::uint64_t hint =
        fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    Loader loader(*impl_, hint);
    constexpr std::size_t kStep = std::size_t{1} << 20;
    // Reads straight into the text's buffer are smaller, so that what one
    // brought in is still in the cache when it is decoded.
    constexpr std::size_t kDirectStep = std::size_t{256} << 10;
    std::vector<char> stage;
    std::size_t have = 0;
    std::uint64_t done = 0;
    core::ProgressMeter meter(progress, hint);
    for (bool eof = false; !eof;) {
        if (!loader.Comparing() && have == 0) {
            // Nothing to compare with: straight into the text's buffer.
            const auto [room, size] = loader.ReadRoom(kDirectStep);
            const long got = core::ReadSome(fd, room, size);
            if (got < 0) throw core::OsError{core::OsError::Stage::Read, errno, name};
            if (got == 0) eof = true;
            done += static_cast<std::uint64_t>(got);
            if (got > 0 && meter && (meter.Due(done) || done == hint)) meter.Step(done);
            loader.TakeRead(static_cast<std::size_t>(got), eof);
            continue;
        }
        stage.resize(kStep);
        const long got = core::ReadSome(fd, stage.data() + have, stage.size() - have);
        if (got < 0) throw core::OsError{core::OsError::Stage::Read, errno, name};
        if (got == 0) eof = true;
        done += static_cast<std::uint64_t>(got);
        // Nothing is installed before the end, so stopping here changes nothing.
        if (got > 0) meter.Report(done);
        have += static_cast<std::size_t>(got);
        std::size_t at = 0;
        while (at < have) {
            const std::size_t taken = loader.Feed(stage.data() + at, have - at, eof);
            if (taken == 0) break;  // a cut sequence: wait for the bytes after it
            at += taken;
        }
        std::memmove(stage.data(), stage.data() + at, have - at);
        have -= at;
    }
    FinishLoad(*impl_, loader);
}

void Document::TakeText(Document& other) {
    if (&other == this) return;
    // The texts change places with everything that belongs to them; the
    // listeners stay.
    std::swap(impl_->listeners, other.impl_->listeners);
    std::swap(impl_->nextListener, other.impl_->nextListener);
    std::swap(impl_, other.impl_);
    Impl& now = *impl_;
    const Impl& old = *other.impl_;
    now.ClearHistory();
    now.savesAsLoaded = false;
    Change c{0, old.Size(), now.Size(), old.Breaks(old.root), now.Breaks(now.root), {}};
    c.forEachRemoved = [&old](const SpanSink& sink) { Impl::TreeSpans(old.nodes, old.buffers, old.root, sink); };
    now.Notify(c);
}

std::uint64_t Document::Size() const { return impl_->Size(); }
std::uint64_t Document::LineCount() const { return impl_->Breaks(impl_->root) + 1; }
std::uint64_t Document::LineStart(std::uint64_t line) const { return impl_->LineStart(line); }

std::uint64_t Document::LineLength(std::uint64_t line) const {
    const std::uint64_t start = impl_->LineStart(line);
    const std::uint64_t end = line + 1 < LineCount() ? impl_->LineStart(line + 1) - 1 : Size();
    return end - start;
}

std::uint64_t Document::LineOf(std::uint64_t offset) const {
    if (offset > Size()) throw std::out_of_range("doc::Document::LineOf");
    return impl_->BreaksBeforeOffset(offset);
}

char Document::ByteAt(std::uint64_t offset) const {
    if (offset >= Size()) throw std::out_of_range("doc::Document::ByteAt");
    char c = 0;
    auto sink = [&c](std::string_view s) { c = s[0]; };
    impl_->Spans(impl_->root, 0, offset, offset + 1, sink);
    return c;
}

void Document::ForEachSpan(std::uint64_t from, std::uint64_t to,
                           const std::function<void(std::string_view)>& sink) const {
    if (from > to) throw std::out_of_range("doc::Document::ForEachSpan");
    CheckRange(from, to - from, Size(), "ForEachSpan");
    if (from < to) impl_->Spans(impl_->root, 0, from, to, sink);
}

void Document::ForEachBreak(std::uint64_t from, std::uint64_t to,
                            const std::function<void(std::uint64_t)>& sink) const {
    if (from > to) throw std::out_of_range("doc::Document::ForEachBreak");
    CheckRange(from, to - from, Size(), "ForEachBreak");
    if (from == to) return;
    auto breaks = [&](const Piece& p, std::uint64_t start, std::uint64_t a, std::uint64_t b) {
        // The piece's breaks, as positions in its buffer: those in [a, b).
        const std::uint32_t* first = impl_->buffers[p.buffer].breaks.data() + p.firstBreak;
        const std::uint32_t* const last = first + p.breaks;
        const auto inBuffer = [&](std::uint64_t offset) { return static_cast<std::uint32_t>(p.start + (offset - start)); };
        const std::uint32_t stop = inBuffer(b);
        for (first = std::lower_bound(first, last, inBuffer(a)); first != last && *first < stop; ++first)
            sink(start + (*first - p.start));
    };
    impl_->Pieces(impl_->root, 0, from, to, breaks);
}

std::string Document::Text(std::uint64_t from, std::uint64_t to) const {
    if (from > to) throw std::out_of_range("doc::Document::Text");
    CheckRange(from, to - from, Size(), "Text");
    std::string out;
    out.reserve(to - from);
    auto sink = [&out](std::string_view s) { out.append(s); };
    impl_->Spans(impl_->root, 0, from, to, sink);
    return out;
}

std::string Document::Line(std::uint64_t line) const {
    const std::uint64_t start = LineStart(line);
    return Text(start, start + LineLength(line));
}

void Document::Insert(std::uint64_t offset, std::string_view bytes, EditKind kind) {
    impl_->Edit(offset, 0, bytes, kind);
}
void Document::Remove(std::uint64_t offset, std::uint64_t length, EditKind kind) {
    impl_->Edit(offset, length, {}, kind);
}
void Document::Replace(std::uint64_t offset, std::uint64_t length, std::string_view bytes, EditKind kind) {
    impl_->Edit(offset, length, bytes, kind);
}

void Document::BeginGroup() {
    if (impl_->groupDepth++ == 0) impl_->groupOpen = false;
    impl_->typingOpen = false;
}
void Document::EndGroup() {
    if (impl_->groupDepth == 0) return;
    if (--impl_->groupDepth == 0) impl_->groupOpen = false;
    impl_->typingOpen = false;
}

bool Document::SavesAsLoaded() const { return impl_->savesAsLoaded; }

bool Document::CanUndo() const { return impl_->done > 0; }
bool Document::CanRedo() const { return impl_->done < impl_->history.size(); }
std::optional<Range> Document::Undo() { return impl_->Replay(true); }
std::optional<Range> Document::Redo() { return impl_->Replay(false); }
void Document::ClearHistory() { impl_->ClearHistory(); }

bool Document::Modified() const { return impl_->modified; }
void Document::SetModified(bool modified) {
    impl_->modified = modified;
    impl_->savedClean = !modified;
    if (!modified) impl_->typingOpen = false;
}

int Document::Subscribe(Listener listener) {
    const int id = impl_->nextListener++;
    impl_->listeners.emplace_back(id, std::move(listener));
    return id;
}
void Document::Unsubscribe(int id) {
    std::erase_if(impl_->listeners, [id](const auto& entry) { return entry.first == id; });
}

std::uint64_t Document::LinesCount() const {
    const std::uint64_t blocks = LineCount();
    return impl_->EndsWithBreakOrEmpty() ? blocks - 1 : blocks;
}

std::string Document::LinesGet(std::uint64_t i) const {
    if (i >= LinesCount()) throw std::out_of_range("doc::Document::LinesGet");
    return Line(i);
}

std::uint64_t Document::LinesAdd(std::string_view line) {
    const std::uint64_t before = LinesCount();
    LinesAddAll(std::span<const std::string_view>(&line, 1));
    return before;
}

void Document::LinesAddAll(std::span<const std::string_view> lines) {
    if (lines.empty()) return;
    std::string text = impl_->EndsWithBreakOrEmpty() ? "" : "\n";
    std::size_t total = text.size();
    for (const std::string_view line : lines) total += line.size() + 1;
    text.reserve(total + kSlack);
    for (const std::string_view line : lines) {
        AppendDecoded(line, text);
        text += '\n';
    }
    impl_->Edit(Size(), 0, text, EditKind::Single);
}

void Document::LinesDelete(std::uint64_t i) {
    if (i >= LinesCount()) throw std::out_of_range("doc::Document::LinesDelete");
    const std::uint64_t start = LineStart(i);
    const std::uint64_t end = i + 1 < LineCount() ? LineStart(i + 1) : Size();
    impl_->Edit(start, end - start, {}, EditKind::Single);
}

void Document::LinesClear() {
    if (Size() > 0) impl_->Edit(0, Size(), {}, EditKind::Single);
}

void Document::ForEachSaveSpan(const std::function<void(std::string_view)>& sink) const {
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
    impl_->Spans(impl_->root, 0, 0, Size(), span);
    flush();
}

std::string Document::SaveBytes() const {
    std::string out;
    out.reserve(Size() + LineCount());
    ForEachSaveSpan([&out](std::string_view s) { out.append(s); });
    return out;
}

void Document::CheckInvariants() const {
    const Impl& d = *impl_;
    std::uint64_t seen = 0;
    auto fail = [](const std::string& what) { throw std::logic_error("doc::Document: " + what); };
    auto check = [&](auto& self, std::uint32_t t) -> void {
        if (t == kNil) return;
        if (t >= d.nodes.size()) fail("node index out of range");
        if (++seen > d.liveNodes) fail("more nodes in the tree than are live (a cycle?)");
        const Node& n = d.nodes[t];
        for (const std::uint32_t child : {n.left, n.right})
            if (child != kNil && d.nodes[child].priority > n.priority) fail("heap order of priorities");
        self(self, n.left);
        self(self, n.right);
        const Piece& p = n.piece;
        if (p.length == 0) fail("empty piece");
        if (p.buffer >= d.buffers.size()) fail("piece of a missing buffer");
        const Buffer& b = d.buffers[p.buffer];
        if (std::uint64_t{p.start} + p.length > b.size) fail("piece beyond its buffer");
        const auto lo = std::lower_bound(b.breaks.begin(), b.breaks.end(), p.start) - b.breaks.begin();
        const auto hi = std::lower_bound(b.breaks.begin(), b.breaks.end(), p.start + p.length) - b.breaks.begin();
        if (static_cast<std::uint64_t>(lo) != p.firstBreak || static_cast<std::uint64_t>(hi - lo) != p.breaks)
            fail("piece's breaks miscounted");
        if (n.bytes != p.length + d.Bytes(n.left) + d.Bytes(n.right)) fail("subtree byte count");
        if (n.breaks != p.breaks + d.Breaks(n.left) + d.Breaks(n.right)) fail("subtree break count");
    };
    check(check, d.root);
    if (seen != d.liveNodes) fail("live nodes missing from the tree");
    for (const Buffer& b : d.buffers) {
        if (!std::is_sorted(b.breaks.begin(), b.breaks.end())) fail("buffer breaks out of order");
        for (const std::uint32_t at : b.breaks)
            if (at >= b.size || b.data[at] != '\n') fail("buffer break not at a '\\n'");
    }
    if (d.done > d.history.size()) fail("undo position beyond the history");
}

MemoryUse Document::Memory() const {
    const Impl& d = *impl_;
    MemoryUse m;
    for (const Buffer& b : d.buffers) {
        m.text += b.data.get_deleter().bytes;  // a buffer in another's memory: 0
        m.index += b.breaks.capacity() * sizeof(std::uint32_t);
    }
    m.tree = d.nodes.capacity() * sizeof(Node);
    m.history = d.history.capacity() * sizeof(Step);
    for (const Step& s : d.history) {
        m.history += s.edits.capacity() * sizeof(EditRecord);
        for (const EditRecord& e : s.edits) m.history += (e.removed.capacity() + e.added.capacity()) * sizeof(Piece);
    }
    return m;
}

std::uint64_t Document::PieceCount() const { return impl_->liveNodes; }

void Document::SetLargestBufferForTest(std::uint64_t bytes) {
    g_largestBuffer = bytes == 0 ? kMaxBuffer : std::clamp<std::uint64_t>(bytes, kMinRoom, kMaxBuffer);
}

}  // namespace doc
