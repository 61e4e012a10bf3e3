// The file layer under both the editor and the record commands: whole-file
// reading and a writer that replaces its target only once everything was
// written. A failure is thrown as OsError, which names the file and says what
// the layer was doing.
#pragma once

#include <cerrno>
#include "core/error.h"
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace core {

// The operating system refused a file operation. The message is the one the
// record commands report for it ("File not found", "Access denied", "Disk
// Full", ...: core::messages::RecordFile), made from what the failing call
// saw and never from a later look at the disk; the editor's load and save,
// which have texts of their own, make them from stage and fileName.
class OsError : public Error {
public:
    // What the file layer was doing: opening or reading a file, creating,
    // writing or putting in place (Commit) a new one.
    enum class Stage { Open, Read, Create, Write, Commit };
    // For ENOENT while opening: whether the call that failed found the
    // file's folder missing rather than the file.
    OsError(Stage stage, int err, std::string fileName, bool folderMissing = false);
    Stage stage;
    int err;
    std::string fileName;
    bool folderMissing;
};

// Calls op (a system call) again for as long as a signal interrupts it.
template <typename Op>
auto RetryOnInterrupt(Op op) {
    for (;;) {
        const auto result = op();
        if (result >= 0 || errno != EINTR) return result;
    }
}

// An open file descriptor, closed when it goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int Release() { return std::exchange(fd_, -1); }
    void Reset();

private:
    int fd_ = -1;
};

// What a reader may open: anything but a folder (a pipe's reader waits for
// its writer, as a filter's must), or regular files only, for a reader that
// must never wait.
enum class Sources { Any, RegularFiles };

// Opens a file for reading. Throws OsError{Open}: ENOENT saying whether the
// file or its folder was missing, EISDIR for a folder, EINVAL for a pipe or a device where only a regular file will do
// (found without waiting for a pipe's writer).
Fd OpenForReading(const std::string& name, Sources sources);

// A temporary file in folder, for reading and writing, that has no name (or
// loses it at once), so that it vanishes with the program however it ends.
// None, with errno set, when it cannot be made.
Fd OpenSpoolFile(const std::string& folder);

// True only for an existing file that is not a folder; the empty name is
// missing too.
bool FileExists(const std::string& name);

// The folder part of a path: "." for a bare name, "/" for a file in the root.
std::string FolderOf(const std::string& path);

// read(2), tried again when a signal interrupts it: the byte count, 0 at the
// end of the file, or -1 with errno set.
inline long ReadSome(int fd, char* data, std::size_t size) {
    return RetryOnInterrupt([&] { return ::read(fd, data, size); });
}

// write(2) of all of data where the file stands, tried again when a signal
// interrupts it or a write takes only part: 0, or the errno of the failure.
int WriteAll(int fd, const char* data, std::size_t size);

// Reads the whole regular file, to its end whatever size it reports. Throws
// OsError{Open} when it cannot be opened, OsError{Read} when reading fails.
// Anything but a regular file (a pipe, a device) is refused with EINVAL
// before a byte is read: a pipe without a writer would wait for good, and a
// device may never end.
std::string ReadFile(const std::string& name);

// What tells a file's new bytes from its old ones without reading them: a
// rename over it gives another inode, a write in place another size or time.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = -1;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the file a name leads to; FileStamp{} when there is none.
FileStamp StampOf(const std::string& name);
// The stamp of an open file: the one to give bytes read from it, since the
// name may lead to another file by the time it is opened.
FileStamp StampOf(int fd);

// A whole file's bytes, read as ReadFile reads them, into memory that is not
// cleared first: a large file costs one copy out of the page cache and
// nothing more.
class FileBytes {
public:
    std::string_view view() const { return {data_.get(), size_}; }
    // The file's that was read, taken before the first byte: a change while
    // it was read shows as a later stamp that differs.
    const FileStamp& stamp() const { return stamp_; }

private:
    friend FileBytes ReadFileBytes(const std::string& name);
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    FileStamp stamp_;
};

// Throws as ReadFile does.
FileBytes ReadFileBytes(const std::string& name);

// Whether a later change of the file will show in its stamp: not when it
// changed so lately that another change within the same tick of the file
// system's clock (a few ms) would leave its times as they are.
bool StampSettled(const FileStamp& stamp);

// Where an output name really leads, as OutputFile writes it: the one answer
// that the writer, the folder a sort spools in and the check that an input is
// not its own output all go by.
struct Target {
    std::string path;     // the end of any chain of links, in a folder without links
    int descriptor = -1;  // or one of our own open descriptors (/dev/stdout: 1)
};

// None for a loop of links (writing to it fails with ELOOP).
std::optional<Target> ResolveTarget(const std::string& name);

// How long a write to a pipe, a socket or a device may make no progress
// before it fails with ETIMEDOUT; 0, the default, waits as long as it takes,
// as a filter in a pipeline must. A program with a window sets a limit, so
// that no target the user picks can freeze it for good. Process-wide.
void SetStreamStallLimit(int milliseconds);

// Writes a new version of `target`. Not atomic in every case, hence the name:
// for a regular file the bytes go to a temporary file in the same folder, and
// Commit() flushes it to disk, renames it over the target and flushes the
// folder, so the target holds either its old bytes or all the new ones,
// whatever fails, and a power cut after Commit() keeps the new ones. Destroying
// an uncommitted OutputFile removes the temporary file.
//
// Targets that are not regular files (a device, a pipe) cannot be replaced by
// a rename; they are written in place, and a failure leaves what was written.
// A target that names one of the program's open descriptors (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N) is written through that descriptor, in order,
// and never replaced. A symbolic link is followed to the file it names, which
// is created when missing; the link itself stays. The new file keeps the old
// one's mode, owner and group as far as the user may set them, and its
// extended attributes and ACL.
class OutputFile {
public:
    // Throws OsError{Create} when the target could not be written:
    // a missing folder, a folder as target, a read-only target, a name too
    // long for the file system, no room for another open file.
    explicit OutputFile(const std::string& target);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Buffered, in the one buffer a write passes through (inline: a writer
    // calls it for every line); throws OsError{Write}.
    void Write(std::string_view bytes) {
        if (buffer_.size() + bytes.size() <= kBufferSize && bytes.size() < DirectSize()) {
            buffer_.append(bytes);
            return;
        }
        WriteBeyondBuffer(bytes);
    }
    // Bytes that are those of the regular file `from` at `offset` (the
    // unchanged pieces of a text read where it lies): copied by the kernel
    // where it can (copy_file_range), without passing through the process,
    // else written as Write writes them; what the file no longer holds (cut
    // short meanwhile) is written from `bytes`. Throws OsError{Write}.
    void CopyFrom(int from, std::uint64_t offset, std::string_view bytes);
    // Pieces this large are worth a copy by the kernel; smaller ones
    // CopyFrom writes.
    static constexpr std::size_t kCopySize = std::size_t{1} << 20;
    // True while destroying the file leaves the target as it was: always for
    // a file that is replaced, for one written in place until a byte went out.
    bool Untouched() const { return mode_ != Mode::InPlace || written_ == 0; }
    // Throws OsError{Write or Commit}; the target is untouched then.
    void Commit();

    // Only for fault-injection tests: the next write to disk fails with
    // this errno (0 turns it off).
    static void FailNextWriteForTest(int err);
    // Only for tests: use a named temporary file, as on a file system
    // without unnamed ones.
    static void UseNamedTemporaryForTest(bool named);

private:
    // The constructor's ways to a file to write: the caller's descriptor, a
    // device or pipe at the target, or a temporary file that replaces it.
    void OpenDescriptor(int descriptor);
    void OpenDevice(Fd probe);
    void CheckNewName();
    void OpenTemporary();
    void Flush();
    void WriteOut(const char* data, std::size_t size);
    void Wrote(std::size_t size);
    void WriteBeyondBuffer(std::string_view bytes);
    void StartWriteBack(std::uint64_t offset, std::size_t size);
    void SetTemporaryName(std::string name);
    void CopyAttributes(const std::string& from);

    static constexpr std::size_t kBufferSize = std::size_t{1} << 20;
    // A piece this large goes out as it is, behind what the buffer holds,
    // rather than being copied into it first: for a file that is replaced,
    // a system call costs less than the copy (the sort's buckets hand out
    // pieces of every size). A device or a pipe takes only large pieces so:
    // a writer that asks whether to go on once a buffer's worth is ready
    // can still stop before the first byte went out.
    static constexpr std::size_t kDirectSize = std::size_t{32} << 10;
    static constexpr std::size_t kDirectSizeInPlace = std::size_t{256} << 10;
    std::size_t DirectSize() const { return mode_ == Mode::InPlace ? kDirectSizeInPlace : kDirectSize; }
    // Write-back is started for this much or more at a time, not for every
    // small piece: each start is a system call and a walk of the pages.
    static constexpr std::size_t kWriteBackStep = std::size_t{256} << 10;

    // Unnamed: a file with no name until Commit() (O_TMPFILE); Named: a
    // hidden temporary name beside the target; InPlace: a device, a pipe or
    // an open descriptor.
    enum class Mode { Unnamed, Named, InPlace };

    std::string name_;    // as the caller gave it, for the errors
    std::string target_;  // the file it leads to
    Mode mode_ = Mode::Unnamed;
    std::string temp_;  // the temporary name, once there is one
    int slot_ = -1;     // where temp_ is listed for the signal handler (core/signals.h)
    bool stream_ = false;  // a pipe, socket or device: written as a stream
    Fd fd_;
    std::string buffer_;
    std::size_t written_ = 0;
    std::size_t writeBackFrom_ = 0;  // what was written before this is on its way to the disk
    bool committed_ = false;
};

}  // namespace core
