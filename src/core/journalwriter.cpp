// The writer: the thread that appends to this process's journal and makes
// it durable, and the queue the window hands its work to.
#include "core/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

namespace journal {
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
    std::uint64_t generation = 0;  // Discard makes what was queued before it stale
};

Writer::Writer(std::string folder, OnFailure onFailure, Timing timing)
    : folder_(std::move(folder)), onFailure_(std::move(onFailure)), timing_(timing) {}

Writer::~Writer() {
    {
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
            if (queue_.back().edit.removed == 0 && queue_.back().edit.added.empty() && SizeOf(queue_.back().pieces) == 0) {
                if (queue_.back().borrowed) --borrowing_;
                queue_.pop_back();
                --queued_;
            }
            return;
        }
        if (command.borrowed) ++borrowing_;
        command.generation = generation_;
        queue_.push_back(std::move(command));
        ++queued_;
        if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    }
    wake_.notify_one();
}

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

void Writer::Discard() {
    {
        const std::lock_guard lock(mutex_);
        // The text was saved a moment ago: its journal goes now, not once the
        // thread is done with a large write, or a program killed meanwhile
        // would leave a journal of a text that is saved. What is still
        // queued belongs to that text too: dropped (an orphan taken over
        // goes with it).
        ++generation_;
        for (Command& c : queue_) {
            if (c.borrowed) --borrowing_;
            if (c.orphan && c.orphan->folder) unlinkat(c.orphan->folder.get(), c.orphan->name.c_str(), 0);
        }
        finished_ += queue_.size();
        queue_.clear();
        if (dir_ && !name_.empty()) unlinkat(dir_.get(), name_.c_str(), 0);
        name_.clear();
        path_.clear();
    }
    done_.notify_all();
    // The thread closes it, once done with what it is writing.
    Queue(Command(Command::Op::Discard));
}

void Writer::Adopt(Orphan orphan) {
    Command c(Command::Op::Adopt);
    c.orphan = std::move(orphan);
    Queue(std::move(c));
}

void Writer::Flush(bool durable) {
    Queue(Command(durable ? Command::Op::FlushDurable : Command::Op::Flush));
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = queued_;
    done_.wait(lock, [&] { return finished_ >= ticket; });
}

void Writer::ReleasePieces() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return borrowing_ == 0; });
}

std::string Writer::Path() {
    const std::lock_guard lock(mutex_);
    return path_;
}

void Writer::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            if (stop_) break;
            if (!unsynced_) {
                wake_.wait(lock, [&] { return !queue_.empty() || stop_; });
                continue;
            }
            // Durable once the typing pauses, and at least every `most`.
            const auto at = std::min(lastWrite_ + timing_.quiet, firstUnsynced_ + timing_.most);
            if (!wake_.wait_until(lock, at, [&] { return !queue_.empty() || stop_; })) {
                lock.unlock();
                Sync();
                lock.lock();
            }
            continue;
        }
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
                    --w.borrowing_;
                }
                w.done_.notify_all();
            }
        } release{*this, c};
        Handle(c);
    }
    FlushBuffer();
}

bool Writer::Stale(const Command& c) {
    const std::lock_guard lock(mutex_);
    return c.generation != generation_;
}

void Writer::Handle(Command& c) {
    using Op = Command::Op;
    if (c.op != Op::Discard && Stale(c)) {
        // Queued before a Discard that came while this batch was under way.
        if (c.orphan) Remove(*c.orphan);
        return;
    }
    failed_ = false;
    switch (c.op) {
    case Op::Begin:
        BeginJournal(c);
        break;
    case Op::Add:
        // Behind a failed write, edits would land on a text the journal
        // does not have: only a whole text brings it up to date.
        if (!fd_ || behind_) break;
        WriteRecord(c.borrowed ? EncodeEdit(c.edit.offset, c.edit.removed, c.pieces, chain_)
                               : EncodeEdit(c.edit, chain_));
        break;
    case Op::Rebase:
        if (!fd_) break;
        WriteBase(c);
        if (!failed_) behind_ = false;
        break;
    case Op::Discard:
        Drop(true);
        break;
    case Op::Adopt:
        AdoptJournal(*c.orphan);
        break;
    case Op::Flush:
        FlushBuffer();
        break;
    case Op::FlushDurable:
        FlushBuffer();
        Sync();
        break;
    }
}

void Writer::BeginJournal(Command& c) {
    Drop(true);
    if (c.borrowed) {
        // Summed up here, off the window's thread.
        Hasher h;
        for (const std::string_view p : c.pieces) h.Add(p);
        c.base.size = SizeOf(c.pieces);
        c.base.hash = h.Digest();
        c.base.text.reset();
    }
    Create(c.header, c.base, c.borrowed && c.copy ? &c.pieces : nullptr, c.generation);
}

void Writer::WriteBase(Command& c) {
    if (c.borrowed) {
        Hasher h;
        for (const std::string_view p : c.pieces) h.Add(p);
        c.base = Base{{}, {}, SizeOf(c.pieces), h.Digest(), std::nullopt};
        WriteRecord(EncodeBase(c.base, &c.pieces, chain_));
    } else {
        WriteRecord(EncodeBase(c.base, chain_));
    }
}

void Writer::AdoptJournal(Orphan& o) {
    Drop(true);
    // Offered only as the user's private file; so it must still be, on the
    // descriptor itself, or edits would go where others may read them.
    struct stat st {};
    if (fstat(o.fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        o.fd.Reset();
        return Fail(EPERM);
    }
    // Whatever follows the last complete record is cut off first, or
    // the new records would stand behind bytes that end the journal.
    if (core::RetryOnInterrupt([&] { return ftruncate(o.fd.get(), static_cast<off_t>(o.contents.validLength)); }) != 0 ||
        lseek(o.fd.get(), static_cast<off_t>(o.contents.validLength), SEEK_SET) < 0) {
        // Read-only, say: the text was rebuilt, but is not journaled.
        const int err = errno;
        o.fd.Reset();
        return Fail(err);
    }
    {
        const std::lock_guard lock(mutex_);
        dir_ = std::move(o.folder);
        name_ = o.name;
        path_ = o.path;
    }
    fd_ = std::move(o.fd);
    named_ = true;
    chain_ = committedChain_ = lastChain_ = o.contents.chain;
    pos_ = committed_ = lastEnd_ = o.contents.validLength;
    unsynced_ = true;
    firstUnsynced_ = lastWrite_ = std::chrono::steady_clock::now();
}

void Writer::Create(const Header& header, const Base& base, const Pieces* copy, std::uint64_t generation) {
    Folder folder = OpenFolder(folder_, true);
    if (!folder.fd) return Fail(folder.err);
    const int dir = folder.fd.get();
    {
        const std::lock_guard lock(mutex_);
        dir_ = std::move(folder.fd);
    }
    // Without a name until its header and base are durable: a program that
    // looks meanwhile finds nothing half made.
    int fd = openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    std::string temporary;
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        static std::mt19937_64 rng{std::random_device{}()};
        temporary = ".new-" + std::to_string(rng()) + ".part";
        fd = openat(dir, temporary.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    if (fd < 0) return Fail(errno);
    fd_ = core::Fd(fd);
    if (!temporary.empty()) {
        // Removed again whatever fails from here on.
        const std::lock_guard lock(mutex_);
        name_ = temporary;
        path_ = folder_ + "/" + temporary;
    }
    flock(fd, LOCK_EX);
    fchmod(fd, 0600);
    pos_ = committed_ = lastEnd_ = 0;
    buffer_.assign(kMagic);
    WriteRecord(EncodeHeader(header));
    if (failed_) return;
    WriteRecord(copy ? EncodeBase(base, copy, chain_) : EncodeBase(base, chain_));
    if (failed_) return;
    FlushBuffer();
    if (failed_) return;
    if (fdatasync(fd) != 0) return Fail(errno);
    const std::string stem = std::to_string(header.startedNs) + "-" + std::to_string(header.pid);
    std::string name;
    int linked = -1;
    {
        // Named only while no Discard came meanwhile: that text is saved.
        const std::lock_guard lock(mutex_);
        if (generation != generation_) {
            linked = ECANCELED;
        } else {
            for (int attempt = 0; attempt < 100 && linked != 0; ++attempt) {
                name = stem + (attempt == 0 ? "" : "-" + std::to_string(attempt)) + ".journal";
                if (temporary.empty()) {
                    const std::string self = "/proc/self/fd/" + std::to_string(fd);
                    linked = linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW);
                } else {
                    linked = linkat(dir, temporary.c_str(), dir, name.c_str(), 0);
                }
                if (linked != 0 && errno != EEXIST) break;
            }
            if (linked != 0) linked = errno;
            if (linked == 0) {
                if (!temporary.empty()) unlinkat(dir, temporary.c_str(), 0);
                name_ = name;
                path_ = folder_ + "/" + name;
            }
        }
    }
    if (linked == ECANCELED) return Drop(true);
    if (linked != 0) return Fail(linked);
    named_ = true;
    // The name itself must survive a power loss too.
    fsync(dir);
    unsynced_ = false;
}

void Writer::WriteRecord(const EncodedRecord& record) {
    if (!fd_ || failed_) return;
    chain_ = record.chain;
    // A large piece goes out as it is, not copied into the buffer.
    constexpr std::size_t kDirect = std::size_t{64} << 10;
    buffer_ += record.head;
    for (const std::string_view p : record.body) {
        if (p.size() < kDirect) {
            buffer_.append(p);
            if (buffer_.size() >= kDirect) FlushBuffer();
        } else {
            FlushBuffer();
            if (failed_) return;
            if (const int err = core::WriteAll(fd_.get(), p.data(), p.size())) return Fail(err);
            Written(p.size());
        }
        if (failed_) return;
    }
    buffer_ += record.check;
    lastEnd_ = pos_ + buffer_.size();
    lastChain_ = record.chain;
    if (buffer_.size() >= kDirect) FlushBuffer();
}

void Writer::Written(std::size_t bytes) {
    pos_ += bytes;
    if (pos_ >= lastEnd_) {
        committed_ = lastEnd_;
        committedChain_ = lastChain_;
    }
}

void Writer::FlushBuffer() {
    if (!fd_ || buffer_.empty()) return;
    const int err = core::WriteAll(fd_.get(), buffer_.data(), buffer_.size());
    const std::size_t size = buffer_.size();
    buffer_.clear();
    if (err) return Fail(err);
    Written(size);
    const auto now = std::chrono::steady_clock::now();
    if (!unsynced_) firstUnsynced_ = now;
    unsynced_ = true;
    lastWrite_ = now;
}

void Writer::Sync() {
    if (!fd_ || !unsynced_) return;
    unsynced_ = false;
    if (fdatasync(fd_.get()) != 0 && errno != EINVAL) Fail(errno);
}

void Writer::Drop(bool unlinkIt) {
    {
        const std::lock_guard lock(mutex_);
        // Removed before it is closed: the lock holds until the name is gone.
        if (unlinkIt && dir_ && !name_.empty()) unlinkat(dir_.get(), name_.c_str(), 0);
        name_.clear();
        path_.clear();
        dir_.Reset();
    }
    fd_.Reset();
    buffer_.clear();
    unsynced_ = false;
    named_ = false;
    behind_ = false;
}

void Writer::Fail(int err) {
    failed_ = true;
    if (named_) {
        // A journal with a name keeps every record written whole: it is cut
        // back to the last one (the reader would stop there anyway) and
        // waits for a whole text to go on from.
        buffer_.clear();
        core::RetryOnInterrupt([&] { return ftruncate(fd_.get(), static_cast<off_t>(committed_)); });
        if (lseek(fd_.get(), static_cast<off_t>(committed_), SEEK_SET) < 0) {
            Drop(false);
        } else {
            pos_ = lastEnd_ = committed_;
            chain_ = lastChain_ = committedChain_;
            behind_ = true;
        }
    } else {
        // Half made: nothing to offer a text older than the one shown.
        Drop(true);
    }
    if (onFailure_) onFailure_(err, folder_);
}

}  // namespace journal
