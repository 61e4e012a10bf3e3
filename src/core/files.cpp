#include "core/files.h"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <random>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "core/messages.h"
#include "core/signals.h"

namespace core {
namespace {

int g_failNextWrite = 0;
bool g_namedForTest = false;
int g_stallLimitMs = 0;

[[noreturn]] void Fail(OsError::Stage stage, int err, const std::string& name, bool folderMissing = false) {
    throw OsError{stage, err, name, folderMissing};
}

std::string BaseNameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---------------------------------------------------------------- signals

// A reader that went away gives EPIPE, not a SIGPIPE that kills the program
// with the user's text: the signal is blocked for the write and, when the
// write raised it, taken off again.
class NoSigpipe {
public:
    NoSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~NoSigpipe() {
        sigset_t pending;
        if (!wasPending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec now{};
            sigtimedwait(&pipe_, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;

private:
    sigset_t pipe_;
    sigset_t old_;
    bool wasPending_ = false;
};

// ---------------------------------------------------------------- targets

// The descriptor that a path without links in its folder names, as
// /proc/<our pid>/fd/N or /proc/<our pid>/task/<tid>/fd/N; -1 for any other.
int DescriptorNamed(const std::string& path) {
    const std::string self = "/proc/" + std::to_string(getpid()) + "/";
    if (path.rfind(self, 0) != 0) return -1;
    std::string rest = path.substr(self.size());
    if (rest.rfind("task/", 0) == 0) {
        const auto slash = rest.find('/', 5);
        if (slash == std::string::npos) return -1;
        rest.erase(0, slash + 1);
    }
    if (rest.rfind("fd/", 0) != 0 || rest.size() == 3 || rest.size() > 12) return -1;
    int fd = 0;
    for (std::size_t i = 3; i < rest.size(); ++i) {
        if (rest[i] < '0' || rest[i] > '9') return -1;
        fd = fd * 10 + (rest[i] - '0');
    }
    return fd;
}

}  // namespace

// Follows a chain of symbolic links one link at a time, so that a link to a
// missing file names the file to create (realpath would give up there) and a
// link to one of our descriptors (/dev/stdout) is seen as that descriptor
// rather than as the file behind it.
std::optional<Target> ResolveTarget(const std::string& name) {
    std::string path = name;
    for (int hops = 0; hops <= 40; ++hops) {
        // The folder without links: /dev/fd/1 becomes /proc/<pid>/fd/1.
        if (char* folder = realpath(FolderOf(path).c_str(), nullptr)) {
            const std::string real(folder);
            std::free(folder);
            path = (real == "/" ? "" : real) + "/" + BaseNameOf(path);
        }
        if (const int fd = DescriptorNamed(path); fd >= 0) return Target{path, fd};
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return Target{path, -1};
        std::string link(PATH_MAX, '\0');
        const ssize_t n = readlink(path.c_str(), link.data(), link.size());
        if (n <= 0) return Target{path, -1};
        link.resize(static_cast<std::size_t>(n));
        path = link[0] == '/' ? link : FolderOf(path) + "/" + link;
    }
    return std::nullopt;
}

namespace {

// A random name beside the target: short and fixed in length, so that a long
// target name cannot make it too long for the file system.
std::string TempNameBeside(const std::string& target) {
    static std::mt19937_64 rng{std::random_device{}()};
    char suffix[17];
    const auto r = rng();
    for (int i = 0; i < 16; ++i) suffix[i] = "0123456789abcdef"[(r >> (4 * i)) & 15];
    suffix[16] = '\0';
    return FolderOf(target) + "/.~" + suffix + ".tmp";
}

// Calls create(name) with fresh names until one is not taken yet.
template <typename Create>
int WithFreshName(const std::string& target, std::string& name, Create create) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = TempNameBeside(target);
        const int result = create(name);
        if (result >= 0 || errno != EEXIST) return result;
    }
    errno = EEXIST;
    return -1;
}

// Writes all of data where the file stands; name is the file's, for the error.
void WriteFully(int fd, const char* data, std::size_t size, const std::string& name) {
    if (size > 0 && g_failNextWrite != 0) {
        const int err = g_failNextWrite;
        g_failNextWrite = 0;
        Fail(OsError::Stage::Write, err, name);
    }
    if (const int err = WriteAll(fd, data, size)) Fail(OsError::Stage::Write, err, name);
}

// Writes all of data to a pipe, socket or device. With a stall limit, each
// write waits until the reader has taken something and is small enough to
// fit what it took (PIPE_BUF), so that no single write can block for good.
void WriteToStream(int fd, const char* data, std::size_t size, const std::string& name) {
    const NoSigpipe noSigpipe;
    if (g_stallLimitMs <= 0) {
        WriteFully(fd, data, size, name);
        return;
    }
    while (size > 0) {
        pollfd ready{fd, POLLOUT, 0};
        const int polled = RetryOnInterrupt([&] { return poll(&ready, 1, g_stallLimitMs); });
        if (polled < 0) Fail(OsError::Stage::Write, errno, name);
        if (polled == 0) Fail(OsError::Stage::Write, ETIMEDOUT, name);
        const std::size_t part = std::min<std::size_t>(size, PIPE_BUF);
        WriteFully(fd, data, part, name);
        data += part;
        size -= part;
    }
}

// A rename lives in the folder's own blocks, which the flush of the file
// does not write: until the folder is flushed too, a power cut can bring the
// old file back after the save was reported done. The rename is made
// already, so nothing here can fail the save: a folder we may write but not
// read cannot be opened to flush, and a file system that cannot flush
// folders says EINVAL.
void FlushFolder(const std::string& folder) {
    const Fd fd(RetryOnInterrupt([&] { return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (fd) fsync(fd.get());
}

}  // namespace

std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = RetryOnInterrupt([&] { return ::write(fd, data, size); });
        if (n < 0) return errno;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

OsError::OsError(Stage stage, int err, std::string fileName, bool folderMissing)
    : Error(messages::RecordFile(err, stage == Stage::Open || stage == Stage::Read, folderMissing)),
      stage(stage),
      err(err),
      fileName(std::move(fileName)),
      folderMissing(folderMissing) {}

void Fd::Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

// A name that is missing is opened once more, as its folder and then the
// file in it, so that the call that fails tells which of the two is missing
// (the message differs) at the moment it fails. A file that appeared
// meanwhile is simply opened.
Fd OpenInFolder(const std::string& name, int flags) {
    Fd fd(RetryOnInterrupt([&] { return open(name.c_str(), flags); }));
    if (fd) return fd;
    if (errno != ENOENT) Fail(OsError::Stage::Open, errno, name);
    const Fd folder(RetryOnInterrupt([&] { return open(FolderOf(name).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (!folder) Fail(OsError::Stage::Open, ENOENT, name, errno == ENOENT || errno == ENOTDIR);
    const std::string base = BaseNameOf(name);
    fd = Fd(RetryOnInterrupt([&] { return openat(folder.get(), base.empty() ? "." : base.c_str(), flags); }));
    // The folder may have taken the last descriptor the file needed.
    if (!fd) Fail(OsError::Stage::Open, errno == EMFILE || errno == ENFILE ? ENOENT : errno, name);
    return fd;
}

}  // namespace

Fd OpenForReading(const std::string& name, Sources sources) {
    const bool regularOnly = sources == Sources::RegularFiles;
    // Not blocking where only a regular file will do: a pipe without a
    // writer would hold open() for good.
    Fd fd = OpenInFolder(name, O_RDONLY | O_CLOEXEC | (regularOnly ? O_NONBLOCK : 0));
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) Fail(OsError::Stage::Open, errno, name);
    if (S_ISDIR(st.st_mode)) Fail(OsError::Stage::Open, EISDIR, name);
    if (regularOnly && !S_ISREG(st.st_mode)) Fail(OsError::Stage::Open, EINVAL, name);
    return fd;
}

bool FileExists(const std::string& name) {
    struct stat st {};
    return !name.empty() && stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void SetStreamStallLimit(int milliseconds) { g_stallLimitMs = milliseconds; }

std::string ReadFile(const std::string& name) {
    const Fd fd = OpenForReading(name, Sources::RegularFiles);
    struct stat st {};
    fstat(fd.get(), &st);
    std::string bytes;
    // The reported size is only where to start: files in /proc say 0, and a
    // file may grow while it is read. Read to the end.
    std::size_t capacity = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536;
    bytes.resize(capacity);
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) bytes.resize(bytes.size() * 2);
        const long n = ReadSome(fd.get(), bytes.data() + used, bytes.size() - used);
        if (n < 0) Fail(OsError::Stage::Read, errno, name);
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    return bytes;
}

namespace {

FileStamp StampFrom(const struct stat& st) {
    const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
    return {st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace

FileStamp StampOf(const std::string& name) {
    struct stat st {};
    if (stat(name.c_str(), &st) != 0) return {};
    return StampFrom(st);
}

FileStamp StampOf(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return {};
    return StampFrom(st);
}

bool StampSettled(const FileStamp& stamp) {
    constexpr std::int64_t kTicks = 100'000'000;  // 100 ms: many ticks of any clock a file system uses
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t nowNs = std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
    return stamp != FileStamp{} && nowNs - stamp.changedNs >= kTicks;
}

FileBytes ReadFileBytes(const std::string& name) {
    const Fd fd = OpenForReading(name, Sources::RegularFiles);
    struct stat st {};
    fstat(fd.get(), &st);
    FileBytes bytes;
    bytes.stamp_ = StampFrom(st);
    // As in ReadFile, the reported size is only where to start.
    std::size_t capacity = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536;
    bytes.data_ = std::make_unique_for_overwrite<char[]>(capacity);
    for (;;) {
        if (bytes.size_ == capacity) {
            auto larger = std::make_unique_for_overwrite<char[]>(2 * capacity);
            std::memcpy(larger.get(), bytes.data_.get(), bytes.size_);
            bytes.data_ = std::move(larger);
            capacity *= 2;
        }
        const long n = ReadSome(fd.get(), bytes.data_.get() + bytes.size_, capacity - bytes.size_);
        if (n < 0) Fail(OsError::Stage::Read, errno, name);
        if (n == 0) break;
        bytes.size_ += static_cast<std::size_t>(n);
    }
    return bytes;
}

OutputFile::OutputFile(const std::string& target) : name_(target) {
    const std::optional<Target> resolved = ResolveTarget(target);
    if (!resolved) Fail(OsError::Stage::Create, ELOOP, name_);
    target_ = resolved->path;
    if (resolved->descriptor >= 0) {
        OpenDescriptor(resolved->descriptor);
        return;
    }
    struct stat st {};
    const bool exists = stat(target_.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) Fail(OsError::Stage::Create, EISDIR, name_);
    if (exists) {
        // Ask the system whether we may write the target at all: a read-only
        // file, an immutable one or a read-only mount must be refused, not
        // silently replaced by the rename.
        Fd probe(open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (!probe) Fail(OsError::Stage::Create, errno, name_);
        if (!S_ISREG(st.st_mode)) {
            OpenDevice(std::move(probe));
            return;
        }
    } else {
        CheckNewName();
    }
    OpenTemporary();
    if (exists) {
        // Owner and group one at a time: a user who may not give the file
        // away may still keep its group. The mode after them, since a change
        // of owner clears the set-id bits.
        if (fchown(fd_.get(), st.st_uid, static_cast<gid_t>(-1)) != 0) { /* not ours to give away: keep ours */ }
        if (fchown(fd_.get(), static_cast<uid_t>(-1), st.st_gid) != 0) { /* not a group of ours */ }
        fchmod(fd_.get(), st.st_mode & 07777);
        CopyAttributes(target_);
    }
    buffer_.reserve(kBufferSize);
}

void OutputFile::OpenDescriptor(int descriptor) {
    // Written through a copy of the descriptor, where it stands: an
    // appending one appends. The file behind it is never replaced.
    fd_ = Fd(fcntl(descriptor, F_DUPFD_CLOEXEC, 3));
    if (!fd_) Fail(OsError::Stage::Create, errno, name_);
    const int flags = fcntl(fd_.get(), F_GETFL);
    if ((flags & O_ACCMODE) == O_RDONLY) Fail(OsError::Stage::Create, EBADF, name_);
    struct stat st {};
    stream_ = fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode);
    mode_ = Mode::InPlace;
}

void OutputFile::OpenDevice(Fd probe) {
    // A device or pipe: write straight into it, waiting for a slow
    // reader (the probe only must not wait for a missing one).
    fd_ = std::move(probe);
    mode_ = Mode::InPlace;
    stream_ = true;
    fcntl(fd_.get(), F_SETFL, fcntl(fd_.get(), F_GETFL) & ~O_NONBLOCK);
}

void OutputFile::CheckNewName() {
    const std::string folder = FolderOf(target_);
    const long nameMax = pathconf(folder.c_str(), _PC_NAME_MAX);
    if (nameMax > 0 && BaseNameOf(target_).size() > static_cast<std::size_t>(nameMax))
        Fail(OsError::Stage::Create, ENAMETOOLONG, name_);
    if (BaseNameOf(target_).empty()) Fail(OsError::Stage::Create, ENOENT, name_);
}

void OutputFile::OpenTemporary() {
    // A file without a name until Commit(): a writer that is killed leaves
    // nothing behind. Where the file system cannot do that, a hidden name.
    // 0666 and the umask give a new file the usual permissions.
    fd_ = Fd(g_namedForTest ? -1 : open(FolderOf(target_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (fd_) {
        mode_ = Mode::Unnamed;
    } else if (g_namedForTest || errno == EOPNOTSUPP || errno == EISDIR) {
        mode_ = Mode::Named;
        std::string name;
        fd_ = Fd(WithFreshName(target_, name, [](const std::string& candidate) {
            return open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        }));
        if (fd_) SetTemporaryName(name);
    }
    if (!fd_) Fail(OsError::Stage::Create, errno, name_);
}

OutputFile::~OutputFile() {
    fd_.Reset();
    if (!committed_ && !temp_.empty()) unlink(temp_.c_str());  // a name given, not yet renamed
    UnlistTemporaryName(slot_);
}

void OutputFile::FailNextWriteForTest(int err) { g_failNextWrite = err; }

void OutputFile::UseNamedTemporaryForTest(bool named) { g_namedForTest = named; }

void OutputFile::SetTemporaryName(std::string name) {
    UnlistTemporaryName(slot_);
    temp_ = std::move(name);
    slot_ = temp_.empty() ? -1 : ListTemporaryName(temp_);
}

void OutputFile::CopyAttributes(const std::string& from) {
    // User attributes and the access ACL (system.posix_acl_access), as a
    // careful copy keeps them; what we may not set is left out.
    const ssize_t size = listxattr(from.c_str(), nullptr, 0);
    if (size <= 0) return;
    std::string names(static_cast<std::size_t>(size), '\0');
    const ssize_t listed = listxattr(from.c_str(), names.data(), names.size());
    if (listed <= 0) return;
    names.resize(static_cast<std::size_t>(listed));
    std::string value;
    for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
        const char* name = names.c_str() + at;
        const ssize_t length = getxattr(from.c_str(), name, nullptr, 0);
        if (length < 0) continue;
        value.resize(static_cast<std::size_t>(length));
        const ssize_t got = getxattr(from.c_str(), name, value.data(), value.size());
        if (got < 0) continue;
        if (fsetxattr(fd_.get(), name, value.data(), static_cast<std::size_t>(got), 0) != 0) { /* not ours to set */ }
    }
}

void OutputFile::WriteBeyondBuffer(std::string_view bytes) {
    if (!buffer_.empty()) Flush();
    if (bytes.size() >= DirectSize()) {
        WriteOut(bytes.data(), bytes.size());  // a huge piece is not copied
        return;
    }
    buffer_.append(bytes);
}

void OutputFile::Flush() {
    WriteOut(buffer_.data(), buffer_.size());
    buffer_.clear();
}

void OutputFile::StartWriteBack(std::uint64_t offset, std::size_t size) {
    // Let the disk start on what was written while we go on producing the
    // rest, so that the sync in Commit() finds little left to wait for.
    if (mode_ != Mode::InPlace && size > 0)
        sync_file_range(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
}

void OutputFile::WriteOut(const char* data, std::size_t size) {
    if (stream_) {
        WriteToStream(fd_.get(), data, size, name_);
    } else {
        WriteFully(fd_.get(), data, size, name_);
    }
    Wrote(size);
}

void OutputFile::Wrote(std::size_t size) {
    written_ += size;
    if (written_ - writeBackFrom_ >= kWriteBackStep) {
        StartWriteBack(writeBackFrom_, written_ - writeBackFrom_);
        writeBackFrom_ = written_;
    }
}

void OutputFile::CopyFrom(int from, std::uint64_t offset, std::string_view bytes) {
    // Only into a file of our own that replaces the target: a device, a pipe
    // or a descriptor of the caller's is written as it is.
    if (mode_ == Mode::InPlace || bytes.size() < kCopySize || g_failNextWrite != 0) return Write(bytes);
    if (!buffer_.empty()) Flush();
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto in = static_cast<loff_t>(offset + done);
        const ssize_t n = RetryOnInterrupt(
            [&] { return copy_file_range(from, &in, fd_.get(), nullptr, bytes.size() - done, 0); });
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            Wrote(static_cast<std::size_t>(n));
            continue;
        }
        // Copies the kernel cannot make (another file system, an older
        // kernel) and a source cut short go the ordinary way; a disk that
        // is full or failing is a failed write.
        if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF)
            Fail(OsError::Stage::Write, errno, name_);
        break;
    }
    if (done < bytes.size()) WriteOut(bytes.data() + done, bytes.size() - done);
}

void OutputFile::Commit() {
    Flush();
    if (mode_ == Mode::InPlace) {
        committed_ = true;
        return;
    }
    // The data must be on disk before the name points at it, or a crash
    // could leave an empty target where the old file was.
    if (fdatasync(fd_.get()) != 0 && errno != EINVAL) Fail(OsError::Stage::Write, errno, name_);
    if (mode_ == Mode::Unnamed) {
        // A name cannot replace a file directly: link it beside the target,
        // then rename that name over the target.
        const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
        std::string name;
        if (WithFreshName(target_, name, [&self](const std::string& candidate) {
                return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW);
            }) != 0) {
            Fail(OsError::Stage::Commit, errno, name_);
        }
        SetTemporaryName(name);
    }
    // Closed here rather than by Fd: a failing close may be the write's own failure.
    if (close(fd_.Release()) != 0 && errno != EINTR) Fail(OsError::Stage::Write, errno, name_);
    if (rename(temp_.c_str(), target_.c_str()) != 0) Fail(OsError::Stage::Commit, errno, name_);
    committed_ = true;
    SetTemporaryName({});
    FlushFolder(FolderOf(target_));
}

Fd OpenSpoolFile(const std::string& folder) {
    Fd fd(open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    std::string name = folder + "/.~spool-XXXXXX";
    fd = Fd(mkostemp(name.data(), O_CLOEXEC));
    if (fd) unlink(name.c_str());
    return fd;
}

}  // namespace core
