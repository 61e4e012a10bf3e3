// The journal's bytes: the records' encoding, their check and its hash, and
// the walk that reads records back up to the last complete one.
#include "core/journal.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unistd.h>

#include "core/files.h"

namespace journal {
namespace {

// ---------------------------------------------------------------- hash

// The primes and the round of xxHash64, whose design this follows.
constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kP2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kP3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t kP4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t kP5 = 0x27D4EB2F165667C5ULL;

inline std::uint64_t Round(std::uint64_t acc, std::uint64_t input) {
    acc += input * kP2;
    acc = std::rotl(acc, 31);
    return acc * kP1;
}

// The bytes are read as little-endian on either kind of machine, so a journal's digests do not
// depend on where it was written. The memcpy allows p to be unaligned.
inline std::uint64_t Load64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

inline std::uint32_t Load32(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

// Whether a record's check holds. Kept out of the fuzzers' sight (clang's
// coverage, which watches comparisons): they would copy the expected value
// into their input and forge the check, which damage by chance does not.
#if defined(__clang__)
__attribute__((no_sanitize("coverage"), noinline))
#endif
bool CheckHolds(std::uint64_t digest, const unsigned char* stored) {
    // A record stores just the low 32 bits of its digest; the full 64 bits go on as the seed of
    // the next record's check.
    return static_cast<std::uint32_t>(digest) == Load32(stored);
}

// Seeds the header's check, which starts the chain.
constexpr std::uint64_t kCheckSeed = 0x6A6F75726E616CULL;

// ---------------------------------------------------------------- encoding

void PutVarint(std::string& out, std::uint64_t v) {
    // Seven bits a byte, lowest first, the top bit meaning that more follow. For 300 (0x12C) the
    // cast keeps 0xAC of 0x1AC, then v is 2 and ends it: AC 02. Zero still takes one byte, and 64
    // bits take at most ten.
    while (v >= 0x80) {
        out += static_cast<char>(v | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

// Folds the sign into the lowest bit so that small negative numbers stay short as varints: 0, -1,
// 1, -2 become 0, 1, 2, 3. A plain cast of -1 would take ten bytes.
std::uint64_t ZigZag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
std::int64_t UnZigZag(std::uint64_t v) { return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1); }

void PutBytes(std::string& out, std::string_view bytes) {
    PutVarint(out, bytes.size());
    out.append(bytes);
}

void Put64(std::string& out, std::uint64_t v) {
    // Low byte first, as Load64 reads it back. A hash uses its whole width, so a varint would
    // seldom be shorter.
    for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
}

// These values are the first payload byte of each record, so changing one makes existing journals
// unreadable.
enum Type : char { kHeader = 'H', kBase = 'B', kEdit = 'E' };
constexpr unsigned char kHasText = 1;

// Lays out a record as length, fields, body, check. The length counts fields and body, not itself
// or the check, while the check covers the length too. Hashing starts from the chain of the record
// before, so a record verifies only in its own place; the caller must pass the returned chain to
// the next Encode call.
EncodedRecord Make(const std::string& fields, Pieces body, std::uint64_t chain) {
    EncodedRecord r;
    PutVarint(r.head, fields.size() + SizeOf(body));
    r.head += fields;
    r.body = std::move(body);
    Hasher check(chain);
    check.Add(r.head);
    for (const std::string_view p : r.body) check.Add(p);
    r.chain = check.Digest();
    const auto c = static_cast<std::uint32_t>(r.chain);
    for (int i = 0; i < 4; ++i) r.check += static_cast<char>(c >> (8 * i));
    return r;
}

// Reads fields out of one record's payload; any read past its end makes it
// bad, and a bad record ends the journal.
class Fields {
public:
    // Holds pointers into the payload, and Bytes and Rest return views of it, so the payload must
    // outlive both. WalkRecords reuses its payload for the next record, hence the std::string
    // copies made by the decoders.
    explicit Fields(std::string_view payload)
        : p_(reinterpret_cast<const unsigned char*>(payload.data())), end_(p_ + payload.size()) {}
    bool ok() const { return ok_; }
    // Ten bytes at most (shifts 0 to 63). Running out of payload, or a tenth byte that still says
    // more follow, clears ok_. Since ok_ is not set again, a decoder can read a run of fields and
    // test it once at the end.
    std::uint64_t Varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p_ == end_) break;
            const unsigned char b = *p_++;
            v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) return v;
        }
        ok_ = false;
        return 0;
    }
    std::int64_t Signed() { return UnZigZag(Varint()); }
    unsigned char Byte() {
        if (p_ == end_) {
            ok_ = false;
            return 0;
        }
        return *p_++;
    }
    std::uint64_t Fixed64() {
        if (end_ - p_ < 8) {
            ok_ = false;
            return 0;
        }
        const std::uint64_t v = Load64(p_);
        p_ += 8;
        return v;
    }
    std::string_view Bytes() {
        const std::uint64_t n = Varint();
        // The length is compared with what is left rather than added to p_, so a huge value cannot
        // overflow the pointer.
        if (!ok_ || n > static_cast<std::uint64_t>(end_ - p_)) {
            ok_ = false;
            return {};
        }
        return Take(n);
    }
    std::string_view Rest() { return Take(static_cast<std::uint64_t>(end_ - p_)); }
    bool AtEnd() const { return p_ == end_; }
    std::uint64_t Left() const { return static_cast<std::uint64_t>(end_ - p_); }

private:
    std::string_view Take(std::uint64_t n) {
        const std::string_view v(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return v;
    }
    const unsigned char* p_;
    const unsigned char* end_;
    bool ok_ = true;
};

bool DecodeHeader(Fields& f, Header& h) {
    h.pid = f.Signed();
    h.startedNs = f.Signed();
    h.currentFile = std::string(f.Bytes());
    // A header has no text after its fields, so leftover bytes make it bad.
    return f.ok() && f.AtEnd();
}

// A base's fields, out of the first `held` bytes of its payload of n; the
// rest of the payload is its copy of the text, if it has one.
bool DecodeBase(Fields& f, std::uint64_t n, std::size_t held, Base& b, bool& hasText) {
    // The order of the reads must mirror EncodeBase.
    const unsigned char flags = f.Byte();
    b.file = std::string(f.Bytes());
    b.stamp.device = f.Varint();
    b.stamp.inode = f.Varint();
    b.stamp.size = f.Signed();
    b.stamp.modifiedNs = f.Signed();
    b.stamp.changedNs = f.Signed();
    b.size = f.Varint();
    b.hash = f.Fixed64();
    // An unknown flag bit refuses the record, since what it would add to the layout cannot be
    // known.
    if (!f.ok() || (flags & ~kHasText) != 0) return false;
    hasText = (flags & kHasText) != 0;
    b.text.reset();
    // The text's length is worked out, not read, because a scan holds just the start of the
    // payload. With n = 1000060, held = 65536 and 60 bytes of fields, Left() is 65476, so rest is
    // 1000060 - 60 = 1000000, which must equal b.size.
    const std::uint64_t rest = n - (held - f.Left());
    return hasText ? rest == b.size : rest == 0;
}

bool DecodeEdit(Fields& f, Edit& e) {
    // What follows these two numbers is the added text, so there is no AtEnd test here. Whether
    // the edit fits the document is for whoever applies it to check.
    e.offset = f.Varint();
    e.removed = f.Varint();
    return f.ok();
}

// The fields of a record are small (a file name at most); a record whose
// fields go on past this is not one of ours. Its text may be of any size.
constexpr std::size_t kFieldsLimit = std::size_t{64} << 10;

}  // namespace

// ---------------------------------------------------------------- input

Input::Input(std::string_view bytes)
    : fd_(-1), data_(bytes.data()), have_(bytes.size()), at_(bytes.size()), end_(bytes.size()) {}

Input::Input(int fd, std::uint64_t from, std::uint64_t to) : fd_(fd), at_(from), end_(to) {}

// Makes at least n unread bytes available if the input has them; false means it ended, failed, or
// is a memory input, which has nothing more to fetch. Refilling moves the buffer's contents, so a
// view from an earlier Peek must not be used after it.
bool Input::Fill(std::size_t n) {
    if (have_ - used_ >= n) return true;
    if (fd_ < 0) return false;
    // What is left moves to the front; the rest of the buffer is read.
    if (buffer_.size() < std::max(n, kStep)) buffer_.resize(std::max(n, kStep));
    const std::size_t left = have_ - used_;
    std::memmove(buffer_.data(), buffer_.data() + used_, left);
    used_ = 0;
    have_ = left;
    while (have_ < n) {
        // Limited by end_ as well as by the room in the buffer, so bytes appended to the file
        // beyond the given range are not read.
        const std::uint64_t wanted = std::min<std::uint64_t>(buffer_.size() - have_, end_ - at_);
        if (wanted == 0) break;
        const ssize_t got = core::RetryOnInterrupt(
            [&] { return pread(fd_, buffer_.data() + have_, static_cast<std::size_t>(wanted), static_cast<off_t>(at_)); });
        if (got < 0) {
            error_ = errno;
            break;
        }
        // The file is shorter than end_ promised. That is not an error: the caller just sees fewer
        // bytes.
        if (got == 0) break;
        have_ += static_cast<std::size_t>(got);
        at_ += static_cast<std::uint64_t>(got);
    }
    data_ = buffer_.data();
    return have_ - used_ >= n;
}

// Consumes nothing, and may return fewer than n bytes, so callers must look at the size of the
// view.
std::string_view Input::Peek(std::size_t n) {
    Fill(n);
    return {data_ + used_, std::min(n, have_ - used_)};
}

// Moves within what is buffered and does not read, so a Peek of at least that many bytes has to
// come first.
void Input::Skip(std::size_t n) { used_ += std::min(n, have_ - used_); }

// at_ is the offset just past the last buffered byte. With at_ = 65536 and 65436 bytes still
// unread, the position is 100.
std::uint64_t Input::Position() const { return at_ - (have_ - used_); }

// ---------------------------------------------------------------- walk

namespace {

// Walks the complete records from where `in` stands, each one read and
// checked before it is handed on: only a record's fields are ever held,
// and its text too when `texts` (one record at a time). `readable` is
// given as known (a walk from a later record) or found here (the header).
// Returns where the complete records end.
struct WalkState {
    bool readable = false;
    // An edit has nothing to apply to before this is set, and ends the walk.
    bool haveBase = false;
    std::uint64_t chain = 0;
    std::uint64_t lastBaseAt = 0, lastBaseChain = 0;  // where the last base begins, and the chain before it
    std::string problem;
};

std::uint64_t WalkRecords(Input& in, const RecordSink& sink, bool texts, WalkState& st) {
    // Moves forward only once a record is fully accepted, so whichever break ends the loop, the
    // result is the end of the last good record.
    std::uint64_t valid = in.Position();
    std::string payload;
    for (;;) {
        if (in.Error()) break;
        const std::uint64_t at = in.Position();
        // The length.
        const std::string_view head = in.Peek(10);
        std::uint64_t n = 0;
        std::size_t lengthBytes = 0;
        bool complete = false;
        for (int shift = 0; shift < 64 && lengthBytes < head.size(); shift += 7) {
            const auto b = static_cast<unsigned char>(head[lengthBytes++]);
            n |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) {
                complete = true;
                break;
            }
        }
        // Each record has at least its type byte, so a zero length is bad. Testing n first keeps
        // the subtraction from wrapping. What is left must also hold the length bytes and the four
        // of the check: with 100 bytes left and a one-byte length, n = 95 passes and 96 does not.
        if (!complete || n == 0 || n > in.Remaining() || in.Remaining() - n < lengthBytes + 4) break;
        Hasher check(st.chain);
        // Must come before the next Peek, which may overwrite what head points to.
        check.Add(head.substr(0, lengthBytes));
        in.Skip(lengthBytes);
        // The payload: its fields kept, the rest hashed (and kept when wanted).
        payload.clear();
        const std::size_t kept = texts ? std::size_t{0} : static_cast<std::size_t>(std::min<std::uint64_t>(n, kFieldsLimit));
        if (texts) {
            if (n > payload.max_size()) break;
            // The test above has already limited n to what the input has left, so a damaged length
            // cannot ask for more than that.
            payload.reserve(static_cast<std::size_t>(n));  // may throw std::bad_alloc: the caller's to say
        }
        bool whole = true;
        for (std::uint64_t left = n; left > 0;) {
            const std::string_view piece = in.Peek(static_cast<std::size_t>(std::min<std::uint64_t>(left, Input::kStep)));
            if (piece.empty()) {
                whole = false;
                break;
            }
            check.Add(piece);
            const std::uint64_t taken = n - left;
            if (texts) {
                payload.append(piece);
            } else if (taken < kept) {
                // Cuts the piece that crosses the limit: with kept = 65536 and 60000 bytes taken,
                // 5536 more are kept. Hashing still covers the whole piece.
                payload.append(piece.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), kept - taken))));
            }
            in.Skip(piece.size());
            left -= piece.size();
        }
        if (!whole) break;
        const std::string_view stored = in.Peek(4);
        if (stored.size() < 4) break;
        const std::uint64_t digest = check.Digest();
        if (!CheckHolds(digest, reinterpret_cast<const unsigned char*>(stored.data()))) break;
        in.Skip(4);
        Fields f(payload);
        const unsigned char type = f.Byte();
        // Counts the bytes the fields used, so it must be called before Rest() consumes the
        // remainder. The same limit applies with and without texts, which makes a scan and a full
        // reading stop at the same record.
        auto fieldsFit = [&] { return payload.size() - f.Left() <= kFieldsLimit; };
        // Until the header is read, no other type is accepted; once it is, a second header falls
        // to the last branch and ends the walk.
        if (!st.readable) {
            Header h;
            if (type != kHeader || n > kFieldsLimit || !DecodeHeader(f, h)) break;
            st.readable = true;
            if (sink.header) sink.header(h);
        } else if (type == kBase) {
            Base b;
            bool hasText = false;
            if (!DecodeBase(f, n, payload.size(), b, hasText) || !fieldsFit()) break;
            if (hasText && texts) b.text = std::string(f.Rest());
            st.haveBase = true;
            st.lastBaseAt = at;
            // st.chain is still the value from before this record, which a walk restarted at this
            // base needs as its seed. It is replaced at the end of the loop.
            st.lastBaseChain = st.chain;
            if (sink.base) sink.base(b);
        } else if (type == kEdit && st.haveBase) {
            Edit e;
            if (!DecodeEdit(f, e) || !fieldsFit()) break;
            if (texts) e.added = std::string(f.Rest());
            if (sink.edit) sink.edit(e);
        } else {
            break;
        }
        valid = in.Position();
        st.chain = digest;
    }
    return valid;
}

// Walks a whole journal: its first line, then its records.
std::uint64_t Walk(Input& in, const RecordSink& sink, bool texts, WalkState& st) {
    st.chain = kCheckSeed;
    st.readable = false;
    const std::string_view first = in.Peek(kMagic.size());
    if (first != kMagic) {
        if (in.Error()) {
            st.problem = std::strerror(in.Error());
        } else {
            // An input that matches the first line as far as it goes, even an empty one, is
            // reported as cut short; any other is reported as not a journal.
            st.problem = kMagic.substr(0, first.size()) == first && first.size() < kMagic.size() ? "он оборван в начале"
                                                                                               : "это не журнал этой программы";
        }
        return 0;
    }
    in.Skip(kMagic.size());
    const std::uint64_t valid = WalkRecords(in, sink, texts, st);
    if (!st.readable) st.problem = in.Error() ? std::strerror(in.Error()) : "его первая запись повреждена";
    // Without a good header nothing counts as valid, not even the first line that did match.
    return st.readable ? valid : 0;
}

}  // namespace

// ---------------------------------------------------------------- hash

Hasher::Hasher(std::uint64_t seed) : seed_(seed), lanes_{seed + kP1 + kP2, seed + kP2, seed, seed - kP1} {}

void Hasher::Stripe(const unsigned char* p) {
    lanes_[0] = Round(lanes_[0], Load64(p));
    lanes_[1] = Round(lanes_[1], Load64(p + 8));
    lanes_[2] = Round(lanes_[2], Load64(p + 16));
    lanes_[3] = Round(lanes_[3], Load64(p + 24));
}

// The digest depends on the bytes, not on how they are split between calls, which lets Make hash
// field by field and WalkRecords by buffer pieces. Adding 20 bytes and then 20 more leaves 20
// pending, fills them up with 12 for one stripe, and keeps 8.
void Hasher::Add(std::string_view bytes) {
    if (bytes.empty()) return;  // its data may be null
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    total_ += n;
    if (have_ > 0) {
        const std::size_t take = std::min(n, sizeof pending_ - have_);
        std::memcpy(pending_ + have_, p, take);
        have_ += take;
        p += take;
        n -= take;
        if (have_ < sizeof pending_) return;
        Stripe(pending_);
        have_ = 0;
    }
    for (; n >= 32; p += 32, n -= 32) Stripe(p);
    std::memcpy(pending_, p, n);
    have_ = n;
}

// Changes no state, so more can be added afterwards. The lanes matter only once a whole stripe has
// gone in; a shorter input starts from the seed.
std::uint64_t Hasher::Digest() const {
    std::uint64_t h;
    if (total_ >= 32) {
        h = std::rotl(lanes_[0], 1) + std::rotl(lanes_[1], 7) + std::rotl(lanes_[2], 12) + std::rotl(lanes_[3], 18);
        for (const std::uint64_t lane : lanes_) {
            h ^= Round(0, lane);
            h = h * kP1 + kP4;
        }
    } else {
        h = seed_ + kP5;
    }
    h += total_;
    const unsigned char* p = pending_;
    std::size_t n = have_;
    // The tail goes in steps of 8, 4 and 1. After 45 bytes, 13 are pending: one step of each size.
    for (; n >= 8; p += 8, n -= 8) {
        h ^= Round(0, Load64(p));
        h = std::rotl(h, 27) * kP1 + kP4;
    }
    if (n >= 4) {
        h ^= std::uint64_t{Load32(p)} * kP1;
        h = std::rotl(h, 23) * kP2 + kP3;
        p += 4;
        n -= 4;
    }
    for (; n > 0; ++p, --n) {
        h ^= *p * kP5;
        h = std::rotl(h, 11) * kP1;
    }
    // Spreads the high bits down into the low ones, the half that a record's check keeps.
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP3;
    h ^= h >> 32;
    return h;
}

std::uint64_t Hash(std::string_view bytes, std::uint64_t seed) {
    Hasher h(seed);
    h.Add(bytes);
    return h.Digest();
}

// ---------------------------------------------------------------- records

EncodedRecord EncodeHeader(const Header& header) {
    std::string f(1, kHeader);
    PutVarint(f, ZigZag(header.pid));
    PutVarint(f, ZigZag(header.startedNs));
    PutBytes(f, header.currentFile);
    return Make(f, {}, kCheckSeed);
}

// A null copy and an empty one differ: null writes no text and clears the flag, while empty
// records a text of no bytes.
EncodedRecord EncodeBase(const Base& base, const Pieces* copy, std::uint64_t chain) {
    std::string f(1, kBase);
    f += static_cast<char>(copy ? kHasText : 0);
    PutBytes(f, base.file);
    PutVarint(f, base.stamp.device);
    PutVarint(f, base.stamp.inode);
    PutVarint(f, ZigZag(base.stamp.size));
    PutVarint(f, ZigZag(base.stamp.modifiedNs));
    PutVarint(f, ZigZag(base.stamp.changedNs));
    // With a copy the size comes from the copy itself, because DecodeBase refuses a base whose
    // text length differs from it.
    PutVarint(f, copy ? SizeOf(*copy) : base.size);
    Put64(f, base.hash);
    return Make(f, copy ? *copy : Pieces(), chain);
}

EncodedRecord EncodeBase(const Base& base, std::uint64_t chain) {
    const Pieces copy{base.text ? std::string_view(*base.text) : std::string_view()};
    return EncodeBase(base, base.text ? &copy : nullptr, chain);
}

EncodedRecord EncodeEdit(std::uint64_t offset, std::uint64_t removed, const Pieces& added, std::uint64_t chain) {
    std::string f(1, kEdit);
    PutVarint(f, offset);
    PutVarint(f, removed);
    // The added text carries no length of its own: it runs to the end of the payload.
    return Make(f, added, chain);
}

EncodedRecord EncodeEdit(const Edit& edit, std::uint64_t chain) {
    return EncodeEdit(edit.offset, edit.removed, {edit.added}, chain);
}

std::string Joined(const EncodedRecord& record) {
    std::string bytes = record.head;
    for (const std::string_view p : record.body) bytes.append(p);
    bytes += record.check;
    return bytes;
}

// Returns the length of the complete part, or 0 when the first line or the header is bad; the
// reason is dropped.
std::uint64_t ReadRecords(std::string_view bytes, const RecordSink& sink) {
    Input in(bytes);
    WalkState st;
    return Walk(in, sink, true, st);
}

namespace {

Contents ReadFrom(Input& in, std::uint64_t size, bool texts) {
    Contents c;
    c.size = size;
    std::uint64_t bases = 0;
    RecordSink sink;
    sink.header = [&](const Header& h) { c.header = h; };
    sink.base = [&](const Base& b) {
        c.base = b;
        // A later base replaces all that came before it, so earlier edits go, yet it counts as a
        // change itself. Header, base, edit, edit, base, edit gives 4 changes and one edit kept.
        c.edits.clear();
        if (++bases > 1) ++c.changes;
    };
    sink.edit = [&](const Edit& e) {
        if (texts) c.edits.push_back(e);
        ++c.changes;
    };
    WalkState st;
    c.validLength = Walk(in, sink, texts, st);
    c.readable = st.readable;
    c.problem = st.problem;
    c.chain = st.chain;
    // Stays 0 when there was no base. A real base cannot begin there, as the first line and the
    // header precede it, so Rebuild can use 0 as the test.
    c.baseAt = st.lastBaseAt;
    c.baseChain = st.lastBaseChain;
    c.texts = texts;
    return c;
}

}  // namespace

Contents Read(std::string_view bytes) {
    Input in(bytes);
    return ReadFrom(in, bytes.size(), true);
}

Contents Scan(int fd, std::uint64_t size, int& err) {
    Input in(fd, 0, size);
    // Texts are hashed but not held, so memory stays small for a large journal; edits is left
    // empty although changes is counted.
    Contents c = ReadFrom(in, size, false);
    err = in.Error();
    return c;
}

std::uint64_t ReadFromBase(int fd, const Contents& contents, const RecordSink& sink) {
    // Starts in the middle of the journal, past the first line and header, so the state they would
    // have set is supplied from the earlier scan. With another chain the base's check would fail.
    // An unchanged journal gives back validLength, which Rebuild compares.
    Input in(fd, contents.baseAt, contents.validLength);
    WalkState st;
    st.readable = true;
    st.chain = contents.baseChain;
    return WalkRecords(in, sink, true, st);
}

}  // namespace journal
