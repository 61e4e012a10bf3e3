/*
 * Keeps an edit journal on disk so that typed text can be rebuilt after the program dies. Callers
 * queue commands on a Writer. Its one thread encodes them as length-prefixed records, each with a
 * check chained to the record before, and appends them to a file it holds locked. At a later start
 * FindOrphans collects journals that nobody has locked, Read decodes their complete prefix, and
 * Rebuild replays the edits over the last base. An orphan can then be handed to Adopt, which goes
 * on writing where its last complete record ended.
 */
#include "core/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "core/editorfile.h"
#include "core/document.h"

namespace journal {
namespace {

// ---------------------------------------------------------------- hash

// The primes and the round of xxHash64, whose design this follows.
constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kP2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kP3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t kP4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t kP5 = 0x27D4EB2F165667C5ULL;

// The arithmetic is unsigned and meant to wrap. Journals on disk depend on the exact result, so a
// change here makes their checks and base hashes fail.
inline std::uint64_t Round(std::uint64_t acc, std::uint64_t input) {
    acc += input * kP2;
    acc = std::rotl(acc, 31);
    return acc * kP1;
}

// memcpy because p may stand at any address, where a direct 64-bit read could be misaligned. The
// swap makes a big-endian machine read the same little-endian value, so hashes and stored fields
// agree between machines.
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
    return static_cast<std::uint32_t>(digest) == Load32(stored);
}

// Seeds the header's check, which starts the chain.
constexpr std::uint64_t kCheckSeed = 0x6A6F75726E616CULL;

// ---------------------------------------------------------------- encoding

void PutVarint(std::string& out, std::uint64_t v) {
    // Seven bits a byte, lowest first, the top bit set while more follow. 300 goes out as AC 02:
    // its low seven bits (2C) with the top bit set, then 300 >> 7 = 2. Zero takes one byte, the
    // largest value ten.
    while (v >= 0x80) {
        out += static_cast<char>(v | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

// Maps small values of either sign to small unsigned ones, so they stay short as varints: 0, -1,
// 1, -2 become 0, 1, 2, 3. The size of -1 in an empty FileStamp thus takes one byte rather than
// ten. The shift is done unsigned so that it cannot overflow.
std::uint64_t ZigZag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
// The low bit holds the sign: -(v & 1) is 0 or all ones, and the xor then keeps or inverts the
// rest. 3 gives 1 ^ -1 = -2.
std::int64_t UnZigZag(std::uint64_t v) { return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1); }

void PutBytes(std::string& out, std::string_view bytes) {
    PutVarint(out, bytes.size());
    out.append(bytes);
}

// Lowest byte first, as Load64 reads it back. Used for the hash, whose bits are spread evenly, so
// a varint would mostly be longer than eight bytes.
void Put64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
}

// The first byte of each payload. It also keeps a payload from being empty, which lets Walk treat
// a length of 0 as damage.
enum Type : char { kHeader = 'H', kBase = 'B', kEdit = 'E' };
constexpr unsigned char kHasText = 1;

std::uint64_t SizeOf(const Pieces& pieces) {
    std::uint64_t size = 0;
    for (const std::string_view p : pieces) size += p.size();
    return size;
}

// The check covers the length, the fields and the body, and starts from the digest of the record
// before, so a record moved, repeated or taken from another journal does not fit. The file gets
// just the low 32 bits, while r.chain passes on all 64. The body stays a list of views: the bytes
// behind it must live until the record is written.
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
    explicit Fields(std::string_view payload)
        : p_(reinterpret_cast<const unsigned char*>(payload.data())), end_(p_ + payload.size()) {}
    bool ok() const { return ok_; }
    // Takes at most ten bytes (shifts 0 to 63). Running out of payload, or a tenth byte that still
    // asks for more, clears ok_. It stays cleared, so a decoder can read several fields in a row
    // and ask ok() once at the end.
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
        // Compared with what is left before Take moves p_, since Take itself checks nothing and a
        // damaged length could point far past the payload.
        if (!ok_ || n > static_cast<std::uint64_t>(end_ - p_)) {
            ok_ = false;
            return {};
        }
        return Take(n);
    }
    std::string_view Rest() { return Take(static_cast<std::uint64_t>(end_ - p_)); }
    bool AtEnd() const { return p_ == end_; }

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

// Bytes left over after the last field make the header bad too, so a field can't be added without
// older readers rejecting the record.
bool DecodeHeader(Fields& f, Header& h) {
    h.pid = f.Signed();
    h.startedNs = f.Signed();
    h.currentFile = std::string(f.Bytes());
    return f.ok() && f.AtEnd();
}

bool DecodeBase(Fields& f, Base& b) {
    const unsigned char flags = f.Byte();
    b.file = std::string(f.Bytes());
    b.stamp.device = f.Varint();
    b.stamp.inode = f.Varint();
    b.stamp.size = f.Signed();
    b.stamp.modifiedNs = f.Signed();
    b.stamp.changedNs = f.Signed();
    b.size = f.Varint();
    b.hash = f.Fixed64();
    // An unknown flag means a layout this code can't read, so the record is refused rather than
    // misread.
    if (!f.ok() || (flags & ~kHasText) != 0) return false;
    if (flags & kHasText) {
        // The text has no length of its own: it is the rest of the payload, and must match the
        // size field. Without the flag nothing may follow the hash, which the AtEnd below checks.
        const std::string_view text = f.Rest();
        if (text.size() != b.size) return false;
        b.text = std::string(text);
    } else {
        b.text.reset();
    }
    return f.AtEnd();
}

bool DecodeEdit(Fields& f, Edit& e) {
    e.offset = f.Varint();
    e.removed = f.Varint();
    if (!f.ok()) return false;
    // The added bytes run to the end of the payload, so no length is stored for them. An empty
    // rest is a plain removal.
    e.added = std::string(f.Rest());
    return true;
}

// Walks the complete records. Returns the length of the complete prefix;
// `readable` tells whether the first line and a header were there.
std::uint64_t Walk(std::string_view bytes, const RecordSink& sink, bool& readable, std::string& problem,
                   std::uint64_t& chain) {
    chain = kCheckSeed;
    readable = false;
    if (bytes.size() < kMagic.size() || bytes.substr(0, kMagic.size()) != kMagic) {
        // Compares as much as there is: a file that agrees with kMagic as far as it goes was cut
        // off, an empty one included; any other is reported as foreign.
        const std::size_t n = std::min(bytes.size(), kMagic.size());
        problem = bytes.substr(0, n) == kMagic.substr(0, n) ? "он оборван в начале" : "это не журнал этой программы";
        return 0;
    }
    const auto* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = begin + bytes.size();
    const unsigned char* p = begin + kMagic.size();
    std::uint64_t valid = kMagic.size();
    bool haveBase = false;
    for (;;) {
        // The length.
        const unsigned char* q = p;
        std::uint64_t n = 0;
        bool complete = false;
        for (int shift = 0; shift < 64 && q < end; shift += 7) {
            const unsigned char b = *q++;
            n |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) {
                complete = true;
                break;
            }
        }
        // The order matters: n is known to fit before it is subtracted, so the subtraction can't
        // wrap. The last test asks for the four check bytes as well: a payload of 5 needs 9 bytes
        // behind its length, and with 8 the record counts as cut off.
        if (!complete || n == 0 || n > static_cast<std::uint64_t>(end - q) || static_cast<std::uint64_t>(end - q) - n < 4)
            break;
        Hasher check(chain);
        // From p, not q, so the length bytes are checked too, as Make hashed them in r.head.
        check.Add(std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(q - p + n)));
        const std::uint64_t digest = check.Digest();
        if (!CheckHolds(digest, q + n)) break;
        Fields f(std::string_view(reinterpret_cast<const char*>(q), n));
        const unsigned char type = f.Byte();
        // The order of records is fixed: one header, then a base before the first edit. A second
        // header, an edit without a base or an unknown type ends the walk, and the records before
        // it still count.
        if (!readable) {
            Header h;
            if (type != kHeader || !DecodeHeader(f, h)) break;
            readable = true;
            if (sink.header) sink.header(h);
        } else if (type == kBase) {
            Base b;
            if (!DecodeBase(f, b)) break;
            haveBase = true;
            if (sink.base) sink.base(b);
        } else if (type == kEdit && haveBase) {
            Edit e;
            if (!DecodeEdit(f, e)) break;
            if (sink.edit) sink.edit(e);
        } else {
            break;
        }
        p = q + n + 4;
        valid = static_cast<std::uint64_t>(p - begin);
        // Moved on only after a record was checked and decoded, so the chain handed back belongs
        // to the last record inside `valid`. A writer that goes on from there needs exactly this
        // pair.
        chain = digest;
    }
    if (!readable) problem = "его первая запись повреждена";
    return readable ? valid : 0;
}

// ---------------------------------------------------------------- files

std::int64_t Ns(const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

// Creates the folder and the ones above it that are missing, private to the
// user; errno, or 0.
int MakeFolder(const std::string& folder) {
    // The search starts at 1 to pass over a leading slash. For "/a/b" it makes "/a", then, when no
    // slash is left, "/a/b" itself. EEXIST is fine at each step; whether the end is really a
    // folder is asked below.
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
        if (slash == std::string::npos) break;
    }
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // Only the user may look at what was typed.
    if ((st.st_mode & 077) != 0 && st.st_uid == geteuid()) chmod(folder.c_str(), 0700);
    return 0;
}

bool EndsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The whole file from its start; nothing when it cannot be read.
std::optional<std::string> ReadAllOf(int fd) {
    std::string bytes;
    std::size_t used = 0;
    for (;;) {
        // Grows when full, by doubling from 64 KiB, and stops at a read of 0 rather than trusting
        // a reported size. 100000 bytes take buffers of 65536 and 131072. On failure errno is left
        // for the caller to report.
        if (used == bytes.size()) bytes.resize(std::max<std::size_t>(65536, bytes.size() * 2));
        const ssize_t n = core::RetryOnInterrupt(
            [&] { return pread(fd, bytes.data() + used, bytes.size() - used, static_cast<off_t>(used)); });
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    return bytes;
}

}  // namespace

// ---------------------------------------------------------------- hash

Hasher::Hasher(std::uint64_t seed) : seed_(seed), lanes_{seed + kP1 + kP2, seed + kP2, seed, seed - kP1} {}

// Takes 32 bytes, eight to each lane. The lanes don't mix until Digest, so each word must keep
// going to the same lane.
void Hasher::Stripe(const unsigned char* p) {
    lanes_[0] = Round(lanes_[0], Load64(p));
    lanes_[1] = Round(lanes_[1], Load64(p + 8));
    lanes_[2] = Round(lanes_[2], Load64(p + 16));
    lanes_[3] = Round(lanes_[3], Load64(p + 24));
}

void Hasher::Add(std::string_view bytes) {
    if (bytes.empty()) return;  // its data may be null
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    total_ += n;
    // Tops up what an earlier call left before taking whole stripes, so the result doesn't depend
    // on how the bytes were split. Adding 40 bytes hashes 32 and keeps 8; adding 30 more takes 24
    // to fill the stripe and keeps 6.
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

std::uint64_t Hasher::Digest() const {
    std::uint64_t h;
    // Below 32 bytes no stripe was taken and the lanes hold nothing of the input, so the seed
    // alone starts the hash.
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
    // The bytes not yet in a lane go in by eights, then one four, then singly: 15 left over are 8
    // + 4 + 3 single bytes. Digest changes no member, so more can be added afterwards.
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
    // The final mixing spreads the last bytes over the whole word. The stored check uses the low
    // 32 bits alone and relies on it.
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

// With a copy the size written is that of the copy, whatever base.size says, because DecodeBase
// refuses a text of another length. The hash is taken from base as it stands. The fields must keep
// the order DecodeBase reads them in.
EncodedRecord EncodeBase(const Base& base, const Pieces* copy, std::uint64_t chain) {
    std::string f(1, kBase);
    f += static_cast<char>(copy ? kHasText : 0);
    PutBytes(f, base.file);
    PutVarint(f, base.stamp.device);
    PutVarint(f, base.stamp.inode);
    PutVarint(f, ZigZag(base.stamp.size));
    PutVarint(f, ZigZag(base.stamp.modifiedNs));
    PutVarint(f, ZigZag(base.stamp.changedNs));
    PutVarint(f, copy ? SizeOf(*copy) : base.size);
    Put64(f, base.hash);
    return Make(f, copy ? *copy : Pieces(), chain);
}

EncodedRecord EncodeBase(const Base& base, std::uint64_t chain) {
    // A view into base.text: the record made from it must not outlive base.
    const Pieces copy{base.text ? std::string_view(*base.text) : std::string_view()};
    return EncodeBase(base, base.text ? &copy : nullptr, chain);
}

EncodedRecord EncodeEdit(std::uint64_t offset, std::uint64_t removed, const Pieces& added, std::uint64_t chain) {
    std::string f(1, kEdit);
    PutVarint(f, offset);
    PutVarint(f, removed);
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

std::uint64_t ReadRecords(std::string_view bytes, const RecordSink& sink) {
    bool readable = false;
    std::string problem;
    std::uint64_t chain = 0;
    return Walk(bytes, sink, readable, problem, chain);
}

Contents Read(std::string_view bytes) {
    Contents c;
    c.size = bytes.size();
    std::uint64_t bases = 0;
    RecordSink sink;
    sink.header = [&](const Header& h) { c.header = h; };
    sink.base = [&](const Base& b) {
        c.base = b;
        // A newer base holds the state after the edits before it, so those are forgotten and
        // Rebuild starts from the last one. The first base is the starting point and no change; a
        // later one counts as one.
        c.edits.clear();
        if (++bases > 1) ++c.changes;
    };
    sink.edit = [&](const Edit& e) {
        c.edits.push_back(e);
        ++c.changes;
    };
    c.validLength = Walk(bytes, sink, c.readable, c.problem, c.chain);
    return c;
}

// Hashes the text span by span without joining it. As the split makes no difference to Hasher,
// this matches a sum made from other pieces of the same text.
TextSum SumOf(const doc::Document& text) {
    Hasher h;
    text.ForEachSpan(0, text.Size(), [&h](std::string_view span) { h.Add(span); });
    return {text.Size(), h.Digest()};
}

Outcome Rebuild(const Contents& contents, doc::Document& text) {
    const Base& base = contents.base;
    // A base with its own text needs nothing else. Without one, the file named there is loaded,
    // and it must still have the size and hash noted when the journal began, or the edits would
    // land in the wrong places.
    if (base.text) {
        if (!base.text->empty()) text.Insert(0, *base.text);
    } else {
        if (base.file.empty()) return Outcome::FileChanged;
        try {
            editorfile::LoadFile(base.file, text);
        } catch (const core::Error&) {
            return Outcome::FileChanged;
        }
        const TextSum sum = SumOf(text);
        if (sum.size != base.size || sum.hash != base.hash) return Outcome::FileChanged;
    }
    std::size_t applied = 0;
    for (const Edit& e : contents.edits) {
        const std::uint64_t size = text.Size();
        // Written as size - offset so that a huge removed count can't wrap round in a sum. With 10
        // bytes of text, offset 8 and removed 3 stops here. The edits before it stay applied.
        if (e.offset > size || e.removed > size - e.offset) return Outcome::StoppedEarly;
        text.Replace(e.offset, e.removed, e.added);
        // The rebuilt text starts without a history: none piles up meanwhile.
        if (++applied % 4096 == 0) text.ClearHistory();
    }
    text.ClearHistory();
    return Outcome::Rebuilt;
}

// ---------------------------------------------------------------- folder

std::string DefaultFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is passed over, as it would depend on the working directory. Then
    // comes HOME, then the user's passwd entry. With none of them the folder is empty: FindOrphans
    // finds nothing and Create fails with ENOENT.
    if (state && state[0] == '/') return std::string(state) + "/project1";
    const char* home = std::getenv("HOME");
    std::string base = home && home[0] != '\0' ? home : "";
    if (base.empty())
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) base = pw->pw_dir;
    if (base.empty()) return {};
    return base + "/.local/state/project1";
}

std::vector<Orphan> FindOrphans(const std::string& folder) {
    std::vector<Orphan> found;
    DIR* dir = folder.empty() ? nullptr : opendir(folder.c_str());
    if (!dir) return found;
    // The names are gathered first, because the loop below may unlink files and the folder
    // shouldn't change while it is being read.
    std::vector<std::string> names;
    while (const dirent* e = readdir(dir))
        if (EndsWith(e->d_name, ".journal")) names.emplace_back(e->d_name);
    closedir(dir);
    for (const std::string& name : names) {
        Orphan o;
        o.path = folder + "/" + name;
        // O_NOFOLLOW refuses a symbolic link under the name, and O_NONBLOCK keeps a pipe from
        // holding up the open; the fstat below then drops what isn't a regular file.
        o.fd = core::Fd(open(o.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        // A folder we may not write: the journal can still be read back.
        if (!o.fd && (errno == EROFS || errno == EACCES || errno == EPERM))
            o.fd = core::Fd(open(o.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!o.fd) continue;
        struct stat st {};
        if (fstat(o.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Held: its program is alive (or another one is looking at it now).
        if (flock(o.fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // From here the lock stays with o.fd. Each orphan returned is held for the caller until
        // its fd is closed or passed to Adopt, so another instance skips it.
        o.lastChangeNs = Ns(st.st_mtim);
        const std::optional<std::string> bytes = ReadAllOf(o.fd.get());
        if (!bytes) {
            o.unreadable = true;
            o.contents.problem = std::strerror(errno);
        } else {
            o.contents = Read(*bytes);
            o.unreadable = !o.contents.readable;
            // Just a header and a base hold nothing that was typed. An unreadable journal is kept
            // in the list, with its problem as the text to show.
            if (o.contents.readable && o.contents.changes == 0) {
                // Begun, but its first change never reached it: nothing to offer.
                Remove(o);
                continue;
            }
        }
        found.push_back(std::move(o));
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Orphan& a, const Orphan& b) { return a.lastChangeNs > b.lastChangeNs; });
    return found;
}

int Remove(Orphan& orphan) {
    // Unlinked while the lock is still held, so no other instance can take it up in between. errno
    // is saved before closing could change it.
    const int err = unlink(orphan.path.c_str()) == 0 ? 0 : errno;
    orphan.fd.Reset();
    return err;
}

// ---------------------------------------------------------------- writer

struct Writer::Command {
    enum class Op { Begin, Add, Rebase, Discard, Adopt, Flush, FlushDurable };
    explicit Command(Op op) : op(op) {}
    Op op;
    Header header;
    Base base;
    Edit edit;
    // The text in pieces of the caller's instead (Begin: the base text; Add:
    // the added bytes; Rebase: the new text).
    bool borrowed = false;
    Pieces pieces;
    bool copy = false;  // Begin: keep a copy of the base text
    std::optional<Orphan> orphan;
};

Writer::Writer(std::string folder, OnFailure onFailure, Timing timing)
    : folder_(std::move(folder)), onFailure_(std::move(onFailure)), timing_(timing) {}

Writer::~Writer() {
    {
        // stop_ is set under the mutex, or the thread could miss the wake-up between testing it
        // and going to sleep. Run looks at stop_ only with an empty queue, so what is queued is
        // still written and borrowed pieces must live until the join returns.
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Writer::Queue(Command command) {
    {
        const std::lock_guard lock(mutex_);
        // Typing: an insert right behind the insert still queued, or a
        // Backspace of its last bytes, joins it.
        if (command.op == Command::Op::Add && !queue_.empty() && queue_.back().op == Command::Op::Add &&
            queue_.back().borrowed == command.borrowed && Join(queue_.back(), command)) {
            // Typed and wholly erased again before the thread got to it: nothing is left to write.
            // Both counts go back with the command, since Flush and ReleasePieces wait on them. An
            // edit that also removed older text stays.
            if (queue_.back().edit.removed == 0 && queue_.back().edit.added.empty() && SizeOf(queue_.back().pieces) == 0) {
                if (queue_.back().borrowed) --borrowing_;
                queue_.pop_back();
                --queued_;
            }
            return;
        }
        if (command.borrowed) ++borrowing_;
        queue_.push_back(std::move(command));
        ++queued_;
        // The thread starts with the first command, so a Writer that is never used costs none. It
        // waits on the mutex held here until the command is in place.
        if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    }
    wake_.notify_one();
}

// Called under mutex_, for two Add commands of the same form. With "abc" queued at 10, lastEnd is
// 13. An insert at 13 is appended, and a removal of 1 at 12 cuts the "c". A removal of 4 at 9
// reaches past the insert and becomes a command of its own.
bool Writer::Join(Command& last, Command& next) {
    // The added bytes of each, in whichever form.
    const std::uint64_t lastAdded = last.borrowed ? SizeOf(last.pieces) : last.edit.added.size();
    const std::uint64_t nextAdded = next.borrowed ? SizeOf(next.pieces) : next.edit.added.size();
    const std::uint64_t lastEnd = last.edit.offset + lastAdded;
    if (next.edit.removed == 0 && next.edit.offset == lastEnd) {
        // Typed on behind it.
        if (last.borrowed) {
            last.pieces.insert(last.pieces.end(), next.pieces.begin(), next.pieces.end());
        } else {
            last.edit.added += next.edit.added;
        }
        return true;
    }
    if (nextAdded == 0 && next.edit.removed > 0 && next.edit.removed <= lastAdded &&
        next.edit.offset + next.edit.removed == lastEnd) {
        // A Backspace of what it typed.
        if (last.borrowed) {
            // Shortens the views from the end; the caller's bytes aren't touched. Cutting 3 from
            // pieces of 5 and 2 drops the second and leaves 4 of the first. The caller checked
            // that removed is no more than lastAdded, so the list can't run out.
            for (std::uint64_t cut = next.edit.removed; cut > 0;) {
                std::string_view& tail = last.pieces.back();
                const std::uint64_t n = std::min<std::uint64_t>(cut, tail.size());
                tail.remove_suffix(n);
                cut -= n;
                if (tail.empty()) last.pieces.pop_back();
            }
        } else {
            last.edit.added.resize(last.edit.added.size() - next.edit.removed);
        }
        return true;
    }
    return false;
}

// Returns without reading the text: size and hash are filled in on the writer's thread. The bytes
// behind `text` must therefore stay unchanged until ReleasePieces returns.
void Writer::Begin(Header header, Base base, Pieces text, bool copy) {
    Command c(Command::Op::Begin);
    c.header = std::move(header);
    c.base = std::move(base);
    c.borrowed = true;
    c.pieces = std::move(text);
    c.copy = copy;
    Queue(std::move(c));
}

void Writer::Add(std::uint64_t offset, std::uint64_t removed, Pieces added) {
    if (removed == 0 && SizeOf(added) == 0) return;
    Command c(Command::Op::Add);
    c.edit.offset = offset;
    c.edit.removed = removed;
    c.borrowed = true;
    c.pieces = std::move(added);
    Queue(std::move(c));
}

// The new text is written whole, with no file name or stamp, so the journal no longer depends on
// the file it began with.
void Writer::Rebase(Pieces text) {
    Command c(Command::Op::Rebase);
    c.borrowed = true;
    c.pieces = std::move(text);
    Queue(std::move(c));
}

void Writer::Begin(Header header, Base base) {
    Command c(Command::Op::Begin);
    c.header = std::move(header);
    c.base = std::move(base);
    Queue(std::move(c));
}

void Writer::Add(Edit edit) {
    if (edit.removed == 0 && edit.added.empty()) return;
    Command c(Command::Op::Add);
    c.edit = std::move(edit);
    Queue(std::move(c));
}

void Writer::Rebase(Base base) {
    Command c(Command::Op::Rebase);
    c.base = std::move(base);
    Queue(std::move(c));
}

void Writer::Discard() { Queue(Command(Command::Op::Discard)); }

void Writer::Adopt(Orphan orphan) {
    Command c(Command::Op::Adopt);
    c.orphan = std::move(orphan);
    Queue(std::move(c));
}

// Waits until the thread has handled all that was queued by then. A failure still counts as
// handled and is reported through onFailure_, not here. Must not be called from onFailure_: that
// runs on the writer's thread, which would wait for itself.
void Writer::Flush(bool durable) {
    Queue(Command(durable ? Command::Op::FlushDurable : Command::Op::Flush));
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = queued_;
    done_.wait(lock, [&] { return finished_ >= ticket; });
}

// To be called before borrowed buffers are freed or changed. Afterwards no queued command refers
// to them.
void Writer::ReleasePieces() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return borrowing_ == 0; });
}

// A copy made under the lock, since the writer's thread changes path_. Empty when there is no
// journal.
std::string Writer::Path() {
    const std::lock_guard lock(mutex_);
    return path_;
}

void Writer::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // An empty queue comes first and stop_ second, so commands queued before the end are not
        // lost. With nothing unsynced the thread sleeps without a deadline.
        if (queue_.empty()) {
            if (stop_) break;
            if (!unsynced_) {
                wake_.wait(lock, [&] { return !queue_.empty() || stop_; });
                continue;
            }
            // Durable once the typing pauses, and at least every `most`.
            const auto at = std::min(lastWrite_ + timing_.quiet, firstUnsynced_ + timing_.most);
            // With quiet at 1 s and most at 5 s, a pause of 1 s brings a sync, and steady typing
            // gets one 5 s after the first unsynced write. False means that the deadline passed
            // with nothing to do. The sync runs unlocked, so a slow disk doesn't hold up Queue.
            if (!wake_.wait_until(lock, at, [&] { return !queue_.empty() || stop_; })) {
                lock.unlock();
                Sync();
                lock.lock();
            }
            continue;
        }
        // Takes the whole queue at once and works on it unlocked. fd_, buffer_, chain_ and the
        // sync state need no lock because this thread alone uses them. Commands in the batch can
        // no longer be joined, so Join never sees one being written.
        std::deque<Command> batch;
        batch.swap(queue_);
        lock.unlock();
        Process(batch);
        lock.lock();
        finished_ += batch.size();
        done_.notify_all();
    }
    lock.unlock();
    // The end of the program: what was written stays, made durable.
    if (fd_) {
        FlushBuffer();
        Sync();
        fd_.Reset();
    }
}

void Writer::Process(std::deque<Command>& batch) {
    using Op = Command::Op;
    for (Command& c : batch) {
        // What this command borrowed is let go once it has been handled,
        // written or not.
        struct Release {
            Writer& w;
            Command& c;
            ~Release() {
                if (!c.borrowed) return;
                c.pieces.clear();
                {
                    const std::lock_guard lock(w.mutex_);
                    // Nothing refers to the pieces by now: WriteRecord has copied the small ones
                    // into buffer_ and written the large ones out.
                    --w.borrowing_;
                }
                w.done_.notify_all();
            }
        } release{*this, c};
        switch (c.op) {
        case Op::Begin:
            // A new journal replaces the one before it, whose file is removed, and gets a fresh
            // try even if that one had failed.
            Drop(true);
            failed_ = false;
            if (c.borrowed) {
                // Summed up here, off the window's thread.
                Hasher h;
                for (const std::string_view p : c.pieces) h.Add(p);
                c.base.size = SizeOf(c.pieces);
                c.base.hash = h.Digest();
                c.base.text.reset();
            }
            Create(c.header, c.base, c.borrowed && c.copy ? &c.pieces : nullptr);
            break;
        case Op::Add:
            // No journal was begun, or it failed: the edit is passed over until a Begin or an
            // Adopt opens one.
            if (!fd_) break;
            WriteRecord(c.borrowed ? EncodeEdit(c.edit.offset, c.edit.removed, c.pieces, chain_)
                                   : EncodeEdit(c.edit, chain_));
            break;
        case Op::Rebase:
            if (!fd_) break;
            if (c.borrowed) {
                Hasher h;
                for (const std::string_view p : c.pieces) h.Add(p);
                c.base = Base{{}, {}, SizeOf(c.pieces), h.Digest(), std::nullopt};
                WriteRecord(EncodeBase(c.base, &c.pieces, chain_));
            } else {
                WriteRecord(EncodeBase(c.base, chain_));
            }
            break;
        case Op::Discard:
            Drop(true);
            failed_ = false;
            break;
        case Op::Adopt: {
            // This empties path_ as well, so if the cut below fails, Fail has no name to unlink
            // and the orphan's file stays on disk.
            Drop(true);
            failed_ = false;
            Orphan& o = *c.orphan;
            // Whatever follows the last complete record is cut off first, or
            // the new records would stand behind bytes that end the journal.
            if (core::RetryOnInterrupt([&] { return ftruncate(o.fd.get(), static_cast<off_t>(o.contents.validLength)); }) != 0 ||
                lseek(o.fd.get(), 0, SEEK_END) < 0) {
                // Read-only, say: the text was rebuilt, but is not journaled.
                const int err = errno;
                o.fd.Reset();
                Fail(err);
                break;
            }
            // The lock comes along with the descriptor. Going on from contents.chain makes the
            // next check fit the last record kept; any other start would end the journal there for
            // Walk.
            fd_ = std::move(o.fd);
            chain_ = o.contents.chain;
            {
                const std::lock_guard lock(mutex_);
                path_ = o.path;
            }
            unsynced_ = true;
            firstUnsynced_ = lastWrite_ = std::chrono::steady_clock::now();
            break;
        }
        case Op::Flush:
            FlushBuffer();
            break;
        case Op::FlushDurable:
            FlushBuffer();
            Sync();
            break;
        }
    }
    // One write for the whole batch. It comes before Run counts the batch as finished, so a plain
    // Flush finds its records handed to the system.
    FlushBuffer();
}

void Writer::Create(const Header& header, const Base& base, const Pieces* copy) {
    if (folder_.empty()) return Fail(ENOENT);
    if (const int err = MakeFolder(folder_)) return Fail(err);
    // Without a name until its header and base are durable: a program that
    // looks meanwhile finds nothing half made.
    int fd = open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    std::string temporary;
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        static std::mt19937_64 rng{std::random_device{}()};
        temporary = folder_ + "/.new-" + std::to_string(rng()) + ".part";
        fd = open(temporary.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    }
    if (fd < 0) return Fail(errno);
    fd_ = core::Fd(fd);
    if (!temporary.empty()) {
        // Removed again whatever fails from here on.
        const std::lock_guard lock(mutex_);
        path_ = temporary;
    }
    // Locked before the file gets its name, so FindOrphans in another process never meets this
    // journal unlocked while we hold it.
    flock(fd, LOCK_EX);
    fchmod(fd, 0600);
    buffer_.assign(kMagic);
    WriteRecord(EncodeHeader(header));
    // Fail has closed the file by then, and the number in `fd` may no longer be ours, so each step
    // that can fail is followed by this test.
    if (failed_) return;
    WriteRecord(copy ? EncodeBase(base, copy, chain_) : EncodeBase(base, chain_));
    if (failed_) return;
    FlushBuffer();
    if (failed_) return;
    // Content first, name second: once the name appears, the header and base behind it are on
    // disk.
    if (fdatasync(fd) != 0) return Fail(errno);
    const std::string stem = folder_ + "/" + std::to_string(header.startedNs) + "-" + std::to_string(header.pid);
    std::string name;
    int linked = -1;
    for (int attempt = 0; attempt < 100 && linked != 0; ++attempt) {
        // Tries "<stem>.journal", then "<stem>-1.journal" up to "-99". Linking fails with EEXIST
        // where a rename would replace another journal, and any other error ends the attempts.
        name = stem + (attempt == 0 ? "" : "-" + std::to_string(attempt)) + ".journal";
        if (temporary.empty()) {
            // A file without a name is linked through its entry in /proc, which needs no special
            // rights; AT_SYMLINK_FOLLOW makes the link go to the file and not to the entry.
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            linked = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
        } else {
            linked = link(temporary.c_str(), name.c_str());
        }
        if (linked != 0 && errno != EEXIST) break;
    }
    if (linked != 0) return Fail(errno);
    // Both names lead to the same file, so the descriptor and its lock stay good.
    if (!temporary.empty()) unlink(temporary.c_str());
    {
        const std::lock_guard lock(mutex_);
        path_ = name;
    }
    // The name itself must survive a power loss too.
    if (const int dir = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        fsync(dir);
        close(dir);
    }
    unsynced_ = false;
}

void Writer::WriteRecord(const EncodedRecord& record) {
    if (!fd_ || failed_) return;
    // Moved on before the bytes are out. That is enough, because a failed write drops the journal
    // and no later record builds on this value.
    chain_ = record.chain;
    // A large piece goes out as it is, not copied into the buffer.
    constexpr std::size_t kDirect = std::size_t{64} << 10;
    buffer_ += record.head;
    for (const std::string_view p : record.body) {
        if (p.size() < kDirect) {
            buffer_.append(p);
            if (buffer_.size() >= kDirect) FlushBuffer();
        } else {
            // What is buffered belongs before this piece, the record's own head included, and must
            // go out first.
            FlushBuffer();
            if (failed_) return;
            if (const int err = core::WriteAll(fd_.get(), p.data(), p.size())) return Fail(err);
        }
        if (failed_) return;
    }
    // The check goes last: a record cut off by a crash lacks it or fails it, and Walk ends at the
    // record before.
    buffer_ += record.check;
    if (buffer_.size() >= kDirect) FlushBuffer();
}

void Writer::FlushBuffer() {
    if (!fd_ || buffer_.empty()) return;
    const int err = core::WriteAll(fd_.get(), buffer_.data(), buffer_.size());
    buffer_.clear();
    if (err) return Fail(err);
    const auto now = std::chrono::steady_clock::now();
    // firstUnsynced_ keeps the oldest write not yet synced and lastWrite_ the newest; Run makes
    // its deadline from the two.
    if (!unsynced_) firstUnsynced_ = now;
    unsynced_ = true;
    lastWrite_ = now;
}

void Writer::Sync() {
    if (!fd_ || !unsynced_) return;
    // Cleared first, so a sync that fails isn't tried again in a loop. EINVAL means the file can't
    // be synced at all and is let pass.
    unsynced_ = false;
    if (fdatasync(fd_.get()) != 0 && errno != EINVAL) Fail(errno);
}

void Writer::Drop(bool unlinkIt) {
    std::string path;
    {
        const std::lock_guard lock(mutex_);
        // Taken and emptied in one step, so Path() stops naming the file before it goes. The
        // unlink itself runs without the mutex.
        path = std::exchange(path_, {});
    }
    // Removed before it is closed: the lock holds until the name is gone.
    if (unlinkIt && !path.empty()) unlink(path.c_str());
    fd_.Reset();
    buffer_.clear();
    unsynced_ = false;
}

// Gives the journal up: the file is removed and later edits are passed over until Begin, Discard
// or Adopt clears failed_. The callback runs on the writer's thread without mutex_ held, so it may
// call Path().
void Writer::Fail(int err) {
    Drop(true);
    failed_ = true;
    if (onFailure_) onFailure_(err, folder_);
}

}  // namespace journal
