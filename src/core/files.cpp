#include "files.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace core {
namespace {

constexpr std::size_t kBufferSize = 1 << 20;
int g_failNextWrite = 0;

[[noreturn]] void Fail(OsError::Stage stage, int err) { throw OsError{stage, err}; }

std::string BaseNameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links, so that saving through a link replaces the file it
// points at rather than the link itself.
std::string ResolveLinks(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return path;  // a dangling link: create it as named
    std::string resolved(real);
    std::free(real);
    return resolved;
}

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

// Writes all of data, at offset or (offset -1) where the file stands.
void WriteFully(int fd, const char* data, std::size_t size, off_t offset) {
    if (size > 0 && g_failNextWrite != 0) {
        const int err = g_failNextWrite;
        g_failNextWrite = 0;
        Fail(OsError::Stage::Write, err);
    }
    while (size > 0) {
        const ssize_t n = offset < 0 ? write(fd, data, size) : pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail(OsError::Stage::Write, errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        if (offset >= 0) offset += n;
    }
}

}  // namespace

std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

long ReadSome(int fd, char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = read(fd, data, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool FileExists(const std::string& name) {
    struct stat st {};
    return !name.empty() && stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string ReadFile(const std::string& name) {
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail(OsError::Stage::Open, errno);
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        close(fd);
        Fail(OsError::Stage::Open, err);
    }
    std::string bytes;
    // Regular files report their size; pipes and devices are read to the end.
    std::size_t capacity = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536;
    bytes.resize(capacity);
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) bytes.resize(bytes.size() * 2);
        const long n = ReadSome(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0) {
            const int err = errno;
            close(fd);
            Fail(OsError::Stage::Open, err);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    close(fd);
    bytes.resize(used);
    return bytes;
}

AtomicFile::AtomicFile(const std::string& target) : target_(ResolveLinks(target)) {
    struct stat st {};
    const bool exists = stat(target_.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) Fail(OsError::Stage::Create, EISDIR);
    if (exists) {
        // Ask the system whether we may write the target at all: a read-only
        // file, an immutable one or a read-only mount must be refused, not
        // silently replaced by the rename.
        const int probe = open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (probe < 0) Fail(OsError::Stage::Create, errno);
        if (!S_ISREG(st.st_mode)) {
            // A device or pipe: write straight into it, waiting for a slow
            // reader (the probe only must not wait for a missing one).
            fd_ = probe;
            mode_ = Mode::InPlace;
            fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
            return;
        }
        close(probe);
    } else {
        const std::string folder = FolderOf(target_);
        const long nameMax = pathconf(folder.c_str(), _PC_NAME_MAX);
        if (nameMax > 0 && BaseNameOf(target_).size() > static_cast<std::size_t>(nameMax))
            Fail(OsError::Stage::Create, ENAMETOOLONG);
        if (BaseNameOf(target_).empty()) Fail(OsError::Stage::Create, ENOENT);
    }
    // A file without a name until Commit(): a writer that is killed leaves
    // nothing behind. Where the file system cannot do that, a hidden name.
    // 0666 and the umask give a new file the usual permissions.
    fd_ = open(FolderOf(target_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
        mode_ = Mode::Unnamed;
    } else if (errno == EOPNOTSUPP || errno == EISDIR) {
        mode_ = Mode::Named;
        fd_ = WithFreshName(target_, temp_, [](const std::string& name) {
            return open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        });
    }
    if (fd_ < 0) Fail(OsError::Stage::Create, errno);
    if (exists) {
        // Keep the permissions and, where we may, the owner of the file we replace.
        fchmod(fd_, st.st_mode & 07777);
        if (fchown(fd_, st.st_uid, st.st_gid) != 0) { /* not ours to give away: keep ours */ }
    }
    buffer_.reserve(kBufferSize);
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) close(fd_);
    if (!committed_ && !temp_.empty()) unlink(temp_.c_str());  // a name given, not yet renamed
}

void AtomicFile::FailNextWriteForTest(int err) { g_failNextWrite = err; }

void AtomicFile::Write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kBufferSize) {
        Flush();
        if (bytes.size() >= kBufferSize) {
            WriteOut(bytes.data(), bytes.size());
            return;
        }
    }
    buffer_.append(bytes);
}

void AtomicFile::Flush() {
    WriteOut(buffer_.data(), buffer_.size());
    buffer_.clear();
}

void AtomicFile::StartWriteBack(std::uint64_t offset, std::size_t size) {
    // Let the disk start on what was written while we go on producing the
    // rest, so that the sync in Commit() finds little left to wait for.
    if (mode_ != Mode::InPlace && size > 0)
        sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
}

void AtomicFile::WriteOut(const char* data, std::size_t size) {
    WriteFully(fd_, data, size, -1);
    StartWriteBack(written_, size);
    written_ += size;
}

void AtomicFile::WriteAt(std::uint64_t offset, std::string_view bytes) {
    WriteFully(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    StartWriteBack(offset, bytes.size());
}

void AtomicFile::Commit() {
    Flush();
    if (mode_ == Mode::InPlace) {
        committed_ = true;
        return;
    }
    // The data must be on disk before the name points at it, or a crash
    // could leave an empty target where the old file was.
    if (fdatasync(fd_) != 0 && errno != EINVAL) Fail(OsError::Stage::Write, errno);
    if (mode_ == Mode::Unnamed) {
        // A name cannot replace a file directly: link it beside the target,
        // then rename that name over the target.
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        if (WithFreshName(target_, temp_, [&self](const std::string& name) {
                return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
            }) != 0) {
            temp_.clear();
            Fail(OsError::Stage::Commit, errno);
        }
    }
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0 && errno != EINTR) Fail(OsError::Stage::Write, errno);
    if (rename(temp_.c_str(), target_.c_str()) != 0) Fail(OsError::Stage::Commit, errno);
    committed_ = true;
}

}  // namespace core
