// Real faults for the fault tests, each undone when its guard goes: a small
// file system that fills up, a read-only file system, an immutable file, no
// free file descriptors. Where the machine cannot make a fault, the guard
// says why, and the test falls back to the injected write failure or skips.
#pragma once

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "testfiles.h"

namespace faultkit {

// The writer's temporary names: ".~" and 16 hex digits, then ".tmp".
inline bool IsTemporaryName(const std::string& name) {
    return name.size() == 22 && name.rfind(".~", 0) == 0 && name.compare(18, 4, ".tmp") == 0;
}

// Every name in a folder, hidden ones included.
inline std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

inline std::vector<std::string> TemporaryFiles(const std::string& folder) {
    std::vector<std::string> temps;
    for (const std::string& n : Names(folder))
        if (IsTemporaryName(n)) temps.push_back(n);
    return temps;
}

// Mounts made by this process live in a mount namespace of its own, so that
// they vanish with it even when a test crashes, and nobody else sees them.
// Empty on success, else why not.
inline std::string EnterPrivateMounts() {
    static const std::string why = [] () -> std::string {
        if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("mount --make-rprivate /: ") + std::strerror(errno);
        return {};
    }();
    return why;
}

// A tmpfs of a few KiB on `folder` (created if missing); Mounted() tells
// whether it worked, Why() why not.
class SmallDisk {
public:
    SmallDisk(const std::string& folder, unsigned kib) : folder_(folder) {
        mkdir(folder.c_str(), 0755);
        why_ = EnterPrivateMounts();
        if (!why_.empty()) return;
        const std::string options = "size=" + std::to_string(kib) + "k";
        if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            why_ = std::string("mount -t tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool Mounted() const { return mounted_; }
    const std::string& Why() const { return why_; }
    const std::string& Folder() const { return folder_; }
    // Makes the whole file system read-only; true when it worked.
    bool MakeReadOnly() {
        if (mounted_ && mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0) return true;
        why_ = std::string("mount -o remount,ro: ") + (mounted_ ? std::strerror(errno) : why_);
        return false;
    }

private:
    std::string folder_;
    std::string why_;
    bool mounted_ = false;
};

// Sets the immutable flag (chattr +i) on a file: not even root may write,
// rename over or remove it. Only some file systems have the flag.
class Immutable {
public:
    explicit Immutable(const std::string& file) : file_(file) {
        if (!SetFlag(true)) why_ = std::string("chattr +i: ") + std::strerror(errno);
        else set_ = true;
    }
    ~Immutable() {
        if (set_) SetFlag(false);
    }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;

    bool Set() const { return set_; }
    const std::string& Why() const { return why_; }

private:
    bool SetFlag(bool on) const {
        const int fd = open(file_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        const int err = errno;
        close(fd);
        errno = err;
        return ok;
    }

    std::string file_;
    std::string why_;
    bool set_ = false;
};

using testfiles::NoFreeDescriptors;

// The reading end of a FIFO, opened before the writer comes: a reader that
// takes a few bytes and goes away, one that never reads, or one that reads
// everything until the writer closes.
class PipeReader {
public:
    enum class Kind { Leaves, Stalls, Drains };
    PipeReader(const std::string& fifo, Kind kind) : fd_(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
        if (kind == Kind::Stalls || fd_ < 0) return;
        thread_ = std::thread([this, kind] {
            char some[65536];
            pollfd ready{fd_, POLLIN, 0};
            if (kind == Kind::Leaves) {
                if (poll(&ready, 1, 10000) == 1 && read(fd_, some, 5) > 0) {}
            } else {
                while (poll(&ready, 1, 5000) == 1 && read(fd_, some, sizeof some) > 0) {}
            }
            close(std::exchange(fd_, -1));
        });
    }
    ~PipeReader() {
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

private:
    int fd_;
    std::thread thread_;
};


}  // namespace faultkit
