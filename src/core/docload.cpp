// The load rule's decoder and the loader that fills the piece table's
// buffers with it.
#include "core/docload.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/busguard.h"
#include "core/document.h"
#include "core/files.h"
#include "core/memorylimit.h"
#include "core/utf8.h"

namespace doc {
namespace detail {
namespace {

// Input taken per step while a load is still comparing with the present text.
constexpr std::size_t kCompareChunk = 64 * 1024;

// The pieces of the decoder's loop are one loop once compiled.
#define DOC_HOT [[gnu::always_inline]] inline

// Where the decoder stands: reading at p (up to end), writing at out.
struct Cursor {
    const unsigned char* p;
    const unsigned char* const end;
    char* out;
    char* const out0;
    bool exact = true;
    std::size_t Written() const { return static_cast<std::size_t>(out - out0); }
};

#if defined(__SSE2__)
// 64 bytes a step as long as none of them is a control up to CR or not
// ASCII: a long line is mostly that.
DOC_HOT void CopyClean64(Cursor& c) {
    const __m128i low = _mm_set1_epi8('\r' + 1);
    for (; c.end - c.p >= 64; c.p += 64, c.out += 64) {
        const auto* q = reinterpret_cast<const __m128i*>(c.p);
        const __m128i a = _mm_loadu_si128(q), b = _mm_loadu_si128(q + 1);
        const __m128i x = _mm_loadu_si128(q + 2), d = _mm_loadu_si128(q + 3);
        // Signed, a byte below 14 is a control up to CR, or not ASCII: one
        // compare finds all that ends such a run (and a few controls that
        // do not).
        const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(a, low), _mm_cmplt_epi8(b, low)),
                                          _mm_or_si128(_mm_cmplt_epi8(x, low), _mm_cmplt_epi8(d, low)));
        if (_mm_movemask_epi8(stop) != 0) break;
        if (c.out != reinterpret_cast<const char*>(c.p)) {
            auto* o = reinterpret_cast<__m128i*>(c.out);
            _mm_storeu_si128(o, a);
            _mm_storeu_si128(o + 1, b);
            _mm_storeu_si128(o + 2, x);
            _mm_storeu_si128(o + 3, d);
        }
    }
}

// 16 bytes at a time up to the first CR or non-ASCII byte; once a run has
// none of these nor a break, 64 bytes a step.
template <typename OnBreak>
DOC_HOT void CopyPlain(Cursor& c, OnBreak& onBreak) {
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    int clean = 0;
    while (c.end - c.p >= 16) {
        if (clean >= 4 && c.end - c.p >= 64) {
            CopyClean64(c);
            clean = 0;
            continue;
        }
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.p));
        const auto lfs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
        const unsigned others = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr))) |
                                static_cast<unsigned>(_mm_movemask_epi8(v));
        // All 16 go out at once when that cannot reach bytes still to be
        // read (another buffer, or decoding in place 16 bytes behind).
        const auto behind = reinterpret_cast<std::uintptr_t>(c.p) - reinterpret_cast<std::uintptr_t>(c.out);
        if (others == 0) {
            // Plain ASCII and LF: they stay as they are; note the breaks.
            // An LF here has no CR before it.
            if (behind != 0) _mm_storeu_si128(reinterpret_cast<__m128i*>(c.out), v);
            c.exact = c.exact && lfs == 0;
            for (unsigned m = lfs; m != 0; m &= m - 1)
                onBreak(c.Written() + static_cast<std::size_t>(std::countr_zero(m)));
            clean = lfs == 0 ? clean + 1 : 0;
            c.p += 16;
            c.out += 16;
            continue;
        }
        // The k bytes before the stop stay.
        const int k = std::countr_zero(lfs | others);
        if (behind >= 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(c.out), v);
        else if (behind != 0) std::memmove(c.out, c.p, static_cast<std::size_t>(k));
        c.p += k;
        c.out += k;
        return;
    }
}
#endif

// The byte at c.p, or the sequence it starts, by the rule. False when it
// must wait for the bytes that follow (unless `last`).
template <typename OnBreak>
DOC_HOT bool DecodeOne(Cursor& c, bool last, OnBreak& onBreak) {
    const unsigned char b = *c.p;
    if (b == '\n') {
        c.exact = false;
        onBreak(c.Written());
        *c.out++ = '\n';
        ++c.p;
        return true;
    }
    if (b == '\r') {
        if (c.p + 1 == c.end && !last) return false;  // an LF may follow in the next bytes
        onBreak(c.Written());
        *c.out++ = '\n';
        const bool crLf = c.p + 1 < c.end && c.p[1] == '\n';
        c.exact = c.exact && crLf;
        c.p += crLf ? 2 : 1;
        return true;
    }
    if (b < 0x80) {
        *c.out++ = static_cast<char>(b);
        ++c.p;
        return true;
    }
    if (!last && c.end - c.p < 4) return false;  // the sequence may go on in the next bytes
    const core::Utf8Step step = core::NextUtf8(c.p, c.end);
    if (step.valid) {
        std::memmove(c.out, c.p, static_cast<std::size_t>(step.length));
        c.out += step.length;
    } else {
        *c.out++ = '?';
        c.exact = false;
    }
    c.p += step.length;
    return true;
}

// Decodes in[0, n) into out (room for n + kSlack bytes) by the load rule and
// calls onBreak(position in out) for each '\n' written; holds back as
// DecodeInto says. out may be in itself: the rule never makes the text
// longer, so what is written never passes what is still to be read, and
// bytes that stay where they are are not written at all.
template <typename OnBreak>
DOC_HOT Decoded DecodeChunk(const char* in, std::size_t n, bool last, char* out, OnBreak&& onBreak) {
    const auto* const begin = reinterpret_cast<const unsigned char*>(in);
    Cursor c{begin, begin + n, out, out};
    while (c.p < c.end) {
#if defined(__SSE2__)
        CopyPlain(c, onBreak);
        if (c.p == c.end) break;
#endif
        if (!DecodeOne(c, last, onBreak)) break;
    }
    return {static_cast<std::size_t>(c.p - begin), c.Written(), c.exact};
}

[[noreturn]] void Fail(const std::string& what) { throw std::logic_error("doc::Document: loader: " + what); }

}  // namespace

Decoded DecodeInto(const char* in, std::size_t n, bool last, char* out) {
    return DecodeChunk(in, n, last, out, [](std::size_t) {});
}

void AppendDecoded(std::string_view bytes, std::string& out) {
    const std::size_t at = out.size();
    out.resize(at + bytes.size() + kSlack);
    const Decoded d = DecodeInto(bytes.data(), bytes.size(), true, out.data() + at);
    out.resize(at + d.written);
}

// ---------------------------------------------------------------------------
// Text read where it lies.

namespace {

std::int64_t Ns(const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

// A write lands a new modification time only where the clock the file
// system stamps with has moved on: a file written moments ago could be
// written again unnoticed. Its time is to be some ticks of any such clock
// behind.
constexpr std::int64_t kSettledNs = 100'000'000;
bool Settled(const struct stat& st) {
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return Ns(now) - Ns(st.st_mtim) >= kSettledNs;
}

// Smaller files just written are read in rather than waited for.
constexpr std::uint64_t kWaitFrom = std::uint64_t{64} << 20;

}  // namespace

std::shared_ptr<MappedFile> MapFile(int fd, bool own) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return nullptr;
    // A change must show in the file's time (MappedFile::Intact).
    for (int wait = 0; !own && !Settled(st); ++wait) {
        if (static_cast<std::uint64_t>(st.st_size) < kWaitFrom || wait == 3) return nullptr;
        const timespec pause{0, kSettledNs};
        nanosleep(&pause, nullptr);
        if (fstat(fd, &st) != 0) return nullptr;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    void* const at = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) return nullptr;
    auto file = std::make_shared<MappedFile>();
    file->bytes = static_cast<const unsigned char*>(at);
    file->size = file->mappedSize = size;
    file->modifiedNs = Ns(st.st_mtim);
    file->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    file->guard = std::make_unique<core::BusGuard>(at, size, core::BusGuard::OnFault::ReadZeros);
    // Unguarded, a file cut short would end the program: read it in instead.
    if (file->fd < 0 || !file->guard->Guarded()) return nullptr;
    return file;
}

namespace {

// The bytes a range's pass reads: the file's, up to the range's end.
struct RangeBytes {
    const unsigned char* bytes;
    std::uint64_t size;
};

// The buffers over the file's bytes [from, end), where end is the file's end
// or right after an LF (where the decoding of the whole file stands at no
// held back byte either: see IndexFile). tell(at) after each step.
// Pages are let go of every releaseStep bytes: threads that read at once
// share kReleaseStep, so that they hold no more of the file than one does.
template <typename Tell>
std::vector<Buffer> IndexRange(const std::shared_ptr<MappedFile>& file, std::uint64_t from, std::uint64_t end,
                               std::uint64_t releaseStep, Tell& tell, bool& exact) {
    const RangeBytes f{file->bytes, end};
    std::vector<Buffer> buffers;
    buffers.emplace_back(file, from);
    // Whether every chunk of the buffer so far came out as it went in, or
    // so but for CR LF.
    bool verbatim = true, crLf = true;
    std::uint64_t lastBreak = 0;  // of the buffer, once it has one
    auto close = [&](Buffer& buf) {
        buf.capacity = buf.size;
        if (buf.fileBreaks == 0)
            buf.lineHead = buf.size;
        else
            buf.lineTail = static_cast<std::uint32_t>(buf.size - lastBreak - 1);
        buf.layout = verbatim ? Buffer::Layout::Verbatim : crLf ? Buffer::Layout::CrLf : Buffer::Layout::Mixed;
        verbatim = crLf = true;
    };
    // The decoder's output, thrown away: a chunk's worth stays in the cache.
    alignas(16) char scratch[kMarkStep + kSlack];
    const std::uint64_t largest = LargestBuffer();
    bool reserved = false;
    exact = true;
    std::uint64_t released = from;
    for (std::uint64_t at = from; at < f.size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kMarkStep, f.size - at));
        if (buffers.back().size + n > largest) {
            close(buffers.back());
            buffers.emplace_back(file, at);
        }
        Buffer& buf = buffers.back();
        buf.marks.push_back({static_cast<std::uint32_t>(at - buf.fileStart), buf.size, buf.fileBreaks});
        // Counted only: the marks are the line index (BreakAt).
        std::uint32_t breaks = 0, hash = 0;
        const Decoded d = DecodeChunk(reinterpret_cast<const char*>(f.bytes + at), n, at + n == f.size, scratch,
                                      [&](std::size_t pos) {
                                          ++breaks;
                                          hash = BlockHash(hash, static_cast<std::uint32_t>(pos));
                                          // The lines' lengths, for the longest.
                                          const std::uint64_t text = buf.size + pos;
                                          if (buf.fileBreaks + breaks == 1)
                                              buf.lineHead = static_cast<std::uint32_t>(text);
                                          else
                                              buf.longestLine = std::max(buf.longestLine,
                                                                         static_cast<std::uint32_t>(text - lastBreak - 1));
                                          lastBreak = text;
                                      });
        buf.marks.back().hash = hash;
        buf.fileBreaks += breaks;
        buf.size += static_cast<std::uint32_t>(d.written);
        exact = exact && d.exact;
        verbatim = verbatim && d.written == d.consumed && std::memcmp(scratch, f.bytes + at, d.written) == 0;
        crLf = crLf && d.exact;
        at += d.consumed;
        // The marks sized once (the memory was asked for by IndexFile).
        if (!reserved) {
            reserved = true;
            buf.marks.reserve(std::min(f.size - from, largest) / kMarkStep + 16);
        }
        tell(at);
        // The pages read are let go of behind the reader (they stay in the
        // page cache, and come back when read again): the process holds no
        // more of the file than what is shown and worked on.
        if (at - released >= releaseStep) released = ReleaseFilePages(*file, released, at);
    }
    close(buffers.back());
    // A range before another lets go of its last pages too: else each
    // range would leave up to a step of them.
    if (end < file->size) ReleaseFilePages(*file, released, end);
    return buffers;
}

// How the pass is spread, as set for tests (0: of its own choosing).
std::atomic<std::uint64_t> g_rangeBytes{0};
std::atomic<unsigned> g_threads{0};

// One thread's pass costs about 0.4 ms a MiB; a thread more is
// worth it only for tens of MiB each, so that a small file stays on one
// thread and costs what it did. Ranges of at most kLargestRange, as many to
// each thread, so that a thread slowed down by others holds up less.
constexpr std::uint64_t kSmallestRange = std::uint64_t{32} << 20;
constexpr std::uint64_t kLargestRange = std::uint64_t{256} << 20;
constexpr unsigned kMostThreads = 8;

// The CPUs this process may run on, at most kMostThreads.
unsigned MachineThreads() {
    unsigned n = std::thread::hardware_concurrency();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const auto allowed = static_cast<unsigned>(CPU_COUNT(&set));
        if (allowed > 0) n = n == 0 ? allowed : std::min(n, allowed);
    }
    return std::clamp(n, 1u, kMostThreads);
}

struct Spread {
    unsigned threads = 1;
    std::uint64_t rangeBytes = 0;
};

Spread SpreadOf(std::uint64_t size) {
    const std::uint64_t setRange = g_rangeBytes.load();
    const unsigned setThreads = g_threads.load();
    Spread s;
    s.threads = setThreads > 0 ? std::min(setThreads, kMostThreads) : MachineThreads();
    if (setRange > 0) {
        s.rangeBytes = setRange;
    } else {
        s.threads = static_cast<unsigned>(std::min<std::uint64_t>(s.threads, size / kSmallestRange));
        if (s.threads <= 1) return {1, size};
        const std::uint64_t perThread = s.threads * kLargestRange;
        const std::uint64_t ranges = s.threads * ((size + perThread - 1) / perThread);
        s.rangeBytes = (size + ranges - 1) / ranges;
    }
    if (s.threads <= 1 || s.rangeBytes >= size) return {1, size};
    return s;
}

// Where the ranges of about `step` bytes begin: 0, then for each multiple
// k step, right after the first LF from byte k step - 1 on. An LF found only past the next
// multiple joins two ranges (a line longer than a range is not cut).
// Ends with the file's size.
std::vector<std::uint64_t> CutRanges(const MappedFile& f, std::uint64_t step) {
    std::vector<std::uint64_t> cuts{0};
    for (std::uint64_t want = step; want < f.size; want += step) {
        if (want <= cuts.back()) continue;
        const std::uint64_t from = want - 1, to = std::min(f.size, want + step);
        const void* const lf = std::memchr(f.bytes + from, '\n', static_cast<std::size_t>(to - from));
        if (lf == nullptr) continue;
        const auto cut = static_cast<std::uint64_t>(static_cast<const unsigned char*>(lf) - f.bytes) + 1;
        if (cut >= f.size) break;
        cuts.push_back(cut);
    }
    cuts.push_back(f.size);
    return cuts;
}

// Bytes done between two looks at the shared count and the stop.
constexpr std::uint64_t kTellStep = std::uint64_t{256} << 10;
// How often at least the calling thread tells the progress while the others
// work (else as each range is done).
constexpr std::chrono::milliseconds kTellEvery{20};

// The threads of a spread pass have small stacks: the pass needs a few KiB,
// and under a data limit (RLIMIT_DATA) a thread's stack counts whole as
// soon as it is made, 8 MiB each by default.
constexpr std::size_t kPassStack = std::size_t{512} << 10;

template <typename Work>
void* RunWork(void* work) {
    (*static_cast<Work*>(work))();
    return nullptr;
}

// Starts a thread that runs work (which outlives it); false when the system
// has no thread more to give.
template <typename Work>
bool StartThread(Work& work, pthread_t& id) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, kPassStack);
    const int err = pthread_create(&id, &attr, &RunWork<Work>, &work);
    pthread_attr_destroy(&attr);
    return err == 0;
}

// The threads of a spread pass and what they share. Going out of scope, it
// stops them and waits for them: none outlives the buffers it fills.
struct Crew {
    std::atomic<std::uint64_t> done{0};  // bytes of the file indexed, by all
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> next{0};  // the next range to take
    std::mutex mutex;
    std::condition_variable finished;
    unsigned running = 0;       // under mutex
    std::size_t indexed = 0;    // ranges done, under mutex
    std::exception_ptr error;   // the first failure, under mutex
    std::vector<pthread_t> threads;

    Crew() = default;
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;
    ~Crew() { Join(); }
    void Join() {
        stop = true;
        for (const pthread_t t : threads) pthread_join(t, nullptr);
        threads.clear();
    }
    void Fail(std::exception_ptr e) {
        const std::lock_guard lock(mutex);
        if (!error) error = std::move(e);
        stop = true;
    }
    // A range done, or a thread: the calling thread tells the progress.
    void Done(bool leaving) {
        const std::lock_guard lock(mutex);
        if (leaving)
            --running;
        else
            ++indexed;
        finished.notify_all();
    }
};

// A range's thread stops where it stands, told so.
struct Stopped {};

// A range on a thread of its own: adds what it did to the crew's count now
// and then, and stops when the crew does.
struct CrewTell {
    Crew& crew;
    const std::uint64_t end;
    std::uint64_t told;
    void operator()(std::uint64_t at) {
        if (at - told < kTellStep && at != end) return;
        crew.done.fetch_add(at - told, std::memory_order_relaxed);
        told = at;
        if (crew.stop.load(std::memory_order_relaxed)) throw Stopped{};
    }
};

// The whole pass on the calling thread, reporting to its meter.
struct MeterTell {
    core::ProgressMeter& meter;
    const std::uint64_t end;
    void operator()(std::uint64_t at) {
        if (meter && (meter.Due(at) || at == end)) meter.Step(at);
    }
};

// The ranges between the cuts on up to `threads` threads of their own, the
// buffers joined in order; none when no thread could be started.
std::vector<Buffer> IndexInRanges(const std::shared_ptr<MappedFile>& file, const std::vector<std::uint64_t>& cuts,
                                  unsigned threads, core::ProgressMeter& meter, bool& exact) {
    const std::size_t ranges = cuts.size() - 1;
    std::vector<std::vector<Buffer>> parts(ranges);
    std::vector<char> exacts(ranges, 1);
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, ranges));
    const std::uint64_t releaseStep = kReleaseStep / threads;
    Crew crew;
    // Nothing thrown leaves a thread: it ends the range, kept for the caller.
    auto work = [&]() noexcept {
        while (!crew.stop.load(std::memory_order_relaxed)) {
            const std::size_t i = crew.next.fetch_add(1);
            if (i >= ranges) break;
            try {
                CrewTell tell{crew, cuts[i + 1], cuts[i]};
                bool e = true;
                parts[i] = IndexRange(file, cuts[i], cuts[i + 1], releaseStep, tell, e);
                exacts[i] = e;
                crew.Done(false);
            } catch (const Stopped&) {
                break;
            } catch (...) {
                // Memory run out (std::bad_alloc) reaches the caller as it is.
                crew.Fail(std::current_exception());
                break;
            }
        }
        crew.Done(true);
    };
    crew.threads.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) {
        {
            const std::lock_guard lock(crew.mutex);
            ++crew.running;
        }
        pthread_t id;
        if (!StartThread(work, id)) {
            // No thread more to be had: those there are do it all.
            const std::lock_guard lock(crew.mutex);
            --crew.running;
            break;
        }
        crew.threads.push_back(id);  // reserved: no allocation to fail here
    }
    if (crew.threads.empty()) return {};
    // Progress is told on this thread only (it may drive a dialog), with
    // what all have done; a Cancel, or any failure of its own, stops them
    // (Crew's destructor) before it goes on.
    {
        std::unique_lock lock(crew.mutex);
        for (std::size_t seen = 0; crew.running > 0;) {
            crew.finished.wait_for(lock, kTellEvery, [&] { return crew.running == 0 || crew.indexed != seen; });
            seen = crew.indexed;
            if (crew.running == 0) break;
            lock.unlock();
            meter.Tick(crew.done.load(std::memory_order_relaxed));
            lock.lock();
        }
    }
    crew.Join();
    if (crew.error) std::rethrow_exception(crew.error);
    if (meter) meter.Step(file->size);
    std::size_t count = 0;
    for (const std::vector<Buffer>& p : parts) count += p.size();
    std::vector<Buffer> buffers;
    buffers.reserve(count);
    exact = true;
    for (std::size_t i = 0; i < ranges; ++i) {
        exact = exact && exacts[i] != 0;
        for (Buffer& b : parts[i]) buffers.push_back(std::move(b));
    }
    return buffers;
}

}  // namespace

void SetIndexSpread(std::uint64_t rangeBytes, unsigned threads) {
    g_rangeBytes = rangeBytes;
    g_threads = threads;
}

unsigned IndexThreads(std::uint64_t size) { return SpreadOf(size).threads; }

std::vector<Buffer> IndexFile(const std::shared_ptr<MappedFile>& file, const core::Progress& progress,
                              bool& exact) {
    const MappedFile& f = *file;
    // The marks, within the memory the process may still take.
    core::ReserveOrThrow(f.size / kMarkStep * sizeof(Mark));
    // Read once, front to back: pages behind may go as soon as they are read.
    madvise(const_cast<unsigned char*>(f.bytes), f.size, MADV_SEQUENTIAL);
    core::ProgressMeter meter(progress, f.size);
    const Spread spread = SpreadOf(f.size);
    // Ranges that begin right after an LF, each indexed on its own: an LF
    // is never part of a UTF-8 sequence, ill-formed ones included (after
    // its first byte a sequence takes only bytes from 0x80 on), and it ends
    // a CR LF, so the decoding of the whole file holds nothing back there
    // and goes on from the next byte as a fresh one does.
    std::vector<Buffer> buffers;
    if (spread.threads > 1) {
        const std::vector<std::uint64_t> cuts = CutRanges(f, spread.rangeBytes);
        if (cuts.size() > 2) buffers = IndexInRanges(file, cuts, spread.threads, meter, exact);
    }
    if (buffers.empty()) {  // one range, or no thread to be had
        MeterTell tell{meter, f.size};
        buffers = IndexRange(file, 0, f.size, kReleaseStep, tell, exact);
    }
    file->exact = exact;
    madvise(const_cast<unsigned char*>(f.bytes), f.size, MADV_NORMAL);
    return buffers;
}

bool SameText(const PieceTree& tree, const std::vector<Buffer>& buffers) {
    std::uint64_t size = 0, breaks = 0;
    for (const Buffer& b : buffers) {
        size += b.size;
        breaks += b.BreakTotal();
    }
    if (size != tree.Size() || breaks != tree.BreakCount()) return false;
    // Block by block, each side gathered into one string.
    constexpr std::uint32_t kBlock = 256 * 1024;
    std::string mine, theirs;
    std::uint64_t at = 0;
    for (const Buffer& b : buffers) {
        for (std::uint32_t from = 0; from < b.size;) {
            const std::uint32_t to = std::min<std::uint32_t>(b.size, from + std::min<std::uint32_t>(kBlock, b.size - from));
            mine.clear();
            theirs.clear();
            auto put = [&theirs](std::string_view s) { theirs.append(s); };
            if (b.file)
                FileSpans(b, from, to, put);
            else
                theirs.append(b.data.get() + from, to - from);
            auto own = [&mine](std::string_view s) { mine.append(s); };
            tree.Spans(at, at + (to - from), own);
            if (mine != theirs) return false;
            at += to - from;
            from = to;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------

Loader::Loader(const PieceTree& present, std::uint64_t sizeHint) : present_(present), hint_(sizeHint) {
    // A present text read from a file changed since is not kept, even when
    // the bytes give it.
    comparing_ = present_.Size() > 0 && present_.SourcesIntact();
}

std::size_t Loader::Feed(const char* in, std::size_t n, bool last) {
    if (comparing_) return Compare(in, n, last);
    if (buffers_.empty() || buffers_.back().Room() < std::min<std::uint64_t>(n, kMinRoom)) NewBuffer(n);
    Buffer& buf = buffers_.back();
    // The first step is a small one: it sizes the line index.
    const std::size_t m = std::min<std::size_t>({n, buf.Room(), reserved_ ? n : kFirstStep});
    const Decoded d = Decode(buf, in, m, last && m == n);
    return d.consumed;
}

// Feed while the bytes still give the present text.
std::size_t Loader::Compare(const char* in, std::size_t n, bool last) {
    const std::size_t m = std::min(n, kCompareChunk);
    scratch_.resize(kCompareChunk + kSlack);
    const Decoded d = DecodeInto(in, m, last && m == n, scratch_.data());
    exact_ = exact_ && d.exact;
    const std::string_view out(scratch_.data(), d.written);
    if (present_.TextAtEquals(compared_, out)) {
        compared_ += d.written;
        return d.consumed;
    }
    comparing_ = false;
    present_.Spans(0, compared_, *this);
    Copy(out);
    return d.consumed;
}

void Loader::FeedAll(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) at += Feed(bytes.data() + at, bytes.size() - at, true);
}

void Loader::ReadAll(int fd, const std::string& name, const core::Progress& progress) {
    constexpr std::size_t kStep = std::size_t{1} << 20;
    // Reads straight into the text's buffer are smaller, so that what one
    // brought in is still in the cache when it is decoded.
    constexpr std::size_t kDirectStep = std::size_t{256} << 10;
    std::vector<char> stage;
    std::size_t have = 0;
    std::uint64_t done = 0;
    core::ProgressMeter meter(progress, hint_);
    for (bool eof = false; !eof;) {
        if (!comparing_ && have == 0) {
            // Nothing to compare with: straight into the text's buffer.
            const auto [room, size] = ReadRoom(kDirectStep);
            const long got = core::ReadSome(fd, room, size);
            if (got < 0) throw core::OsError{core::OsError::Stage::Read, errno, name};
            if (got == 0) eof = true;
            done += static_cast<std::uint64_t>(got);
            if (got > 0 && meter && (meter.Due(done) || done == hint_)) meter.Step(done);
            TakeRead(static_cast<std::size_t>(got), eof);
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
            const std::size_t taken = Feed(stage.data() + at, have - at, eof);
            if (taken == 0) break;  // a cut sequence: wait for the bytes after it
            at += taken;
        }
        std::memmove(stage.data(), stage.data() + at, have - at);
        have -= at;
    }
}

std::pair<char*, std::size_t> Loader::ReadRoom(std::size_t want) {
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

void Loader::TakeRead(std::size_t got, bool last) {
    Buffer& buf = buffers_.back();
    char* const at = buf.data.get() + buf.size;
    const std::size_t n = pending_ + got;
    const Decoded d = Decode(buf, at, n, last);
    pending_ = n - d.consumed;
    if (pending_ > 0) std::memmove(at + d.written, at + d.consumed, pending_);
}

bool Loader::Finish() {
    if (!comparing_) return present_.Size() == 0 && produced_ == 0;
    if (compared_ == present_.Size()) return true;
    // The new text is the start of the present one.
    comparing_ = false;
    present_.Spans(0, compared_, *this);
    return false;
}

std::vector<Buffer> Loader::Take() {
    StopPrefault();
    return std::move(buffers_);
}

// Decodes in[0, n) to the end of buf (in may be that very place).
Decoded Loader::Decode(Buffer& buf, const char* in, std::size_t n, bool last) {
    const std::uint32_t at = buf.size;
    const Decoded d = DecodeChunk(in, n, last, buf.data.get() + at, [&buf, at](std::size_t pos) {
        buf.breaks.push_back(at + static_cast<std::uint32_t>(pos));
    });
    buf.size += static_cast<std::uint32_t>(d.written);
    produced_ += d.written;
    exact_ = exact_ && d.exact;
    if (!reserved_ && buf.size >= (256u << 10)) ReserveBreaks(buf);
    return d;
}

// Sizes the line index once from the density of the first bytes, rather
// than copying it over and over as it grows.
void Loader::ReserveBreaks(Buffer& buf) {
    reserved_ = true;
    const double perByte = static_cast<double>(buf.breaks.size()) / buf.size;
    buf.breaks.reserve(static_cast<std::size_t>(perByte * 1.02 * buf.capacity) + 1024);
}

void Loader::Copy(std::string_view s) {
    while (!s.empty()) {
        if (buffers_.empty() || buffers_.back().Room() == 0) NewBuffer(s.size());
        Buffer& buf = buffers_.back();
        const auto m = static_cast<std::uint32_t>(std::min<std::uint64_t>(s.size(), buf.Room()));
        buf.Append(s.data(), m);
        produced_ += m;
        s.remove_prefix(m);
    }
}

void Loader::NewBuffer(std::uint64_t atLeast) {
    // The expected size when the caller knows one; else grow by doubling.
    const std::uint64_t largest = LargestBuffer();
    std::uint64_t want = hint_ > produced_ ? hint_ - produced_ + kMinRoom : std::max<std::uint64_t>(produced_, 16u << 20);
    want = std::clamp<std::uint64_t>(std::max(want, std::min<std::uint64_t>(atLeast, largest)), kMinRoom, largest);
    buffers_.emplace_back(want);
    if (hint_ > produced_) Prefault(buffers_.back().data.get(), std::min<std::uint64_t>(want, hint_ - produced_));
}

// Fresh pages are zeroed by the kernel when first touched, which for a big
// file costs about as much as reading it. A second thread has the pages of
// the bytes still to come made ready meanwhile, from the far end back,
// while this one reads from the front; MADV_POPULATE_WRITE leaves a page
// already written alone, so the two never clash.
void Loader::Prefault(char* data, std::uint64_t bytes) {
    StopPrefault();
#if defined(MADV_POPULATE_WRITE)
    constexpr std::uint64_t kFrom = std::uint64_t{16} << 20;
    if (bytes < kFrom) return;
    stopPrefault_ = false;
    prefault_ = std::thread([this, data, bytes] {
        using core::kHugePage;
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

void Loader::StopPrefault() {
    stopPrefault_ = true;
    if (prefault_.joinable()) prefault_.join();
}

void Loader::CheckInvariants() const {
    if (pending_ > kMaxHeldBack) Fail("holds back more than a CR or a cut sequence");
    if (pending_ > 0 && (buffers_.empty() || buffers_.back().Room() < pending_)) Fail("holds back bytes it has no room for");
    if (compared_ > present_.Size()) Fail("compared beyond the present text");
    std::uint64_t made = 0;
    for (const Buffer& b : buffers_) {
        made += b.size;
        if (b.size > b.capacity) Fail("buffer fuller than its capacity");
        if (!std::is_sorted(b.breaks.begin(), b.breaks.end())) Fail("buffer breaks out of order");
        for (const std::uint32_t at : b.breaks)
            if (at >= b.size || b.data[at] != '\n') Fail("buffer break not at a '\\n'");
        if (static_cast<std::size_t>(std::count(b.data.get(), b.data.get() + b.size, '\n')) != b.breaks.size())
            Fail("a '\\n' missing from the breaks");
    }
    if (made != produced_) Fail("its buffers do not hold what it produced");
}

}  // namespace detail

std::string DecodeForEditor(std::string_view fileBytes) {
    std::string out;
    detail::AppendDecoded(fileBytes, out);
    return out;
}

}  // namespace doc
