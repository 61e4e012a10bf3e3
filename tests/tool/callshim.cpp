// Preloaded into recordtool (LD_PRELOAD) by the tests that need something to
// happen at one exact system call, which no timing from outside can hit:
//
//   CALLSHIM_SIGNAL_AT=fdatasync|rename  CALLSHIM_SIGNALS=2,15
//       the tool sends itself these signals, in this order, at its first call
//       of fdatasync or rename (the flush and the rename of its output), just
//       before the call;
//   CALLSHIM_GROW=path  CALLSHIM_GROW_FROM=path2
//       right after the tool first learns the size of the file `path` (fstat),
//       the bytes of path2 are appended to it: a file that grows while read;
//   CALLSHIM_CUT=path
//       right after the tool maps the file `path` into memory (mmap), it is
//       cut to half its size: a file that shrinks while it is read;
//   CALLSHIM_NO_THREADS=path
//       no thread can be started (EAGAIN, as under a process limit); each
//       refusal adds a line to the file `path`, so that the test knows the
//       tool asked;
//   CALLSHIM_NO_TMPFILE=1
//       no file without a name can be made (O_TMPFILE gives EOPNOTSUPP, as on
//       a file system without them): the output has a hidden name until it
//       is put in place;
//   CALLSHIM_LOG=path
//       every fsync, fdatasync and rename adds a line to the file `path`, in
//       the order they come: "fsync NAME", "fdatasync NAME" (NAME as
//       /proc/self/fd shows the descriptor) and "rename FROM TO".
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void SignalAt(const char* call) {
    static bool done = false;
    const char* at = std::getenv("CALLSHIM_SIGNAL_AT");
    if (done || !at || std::strcmp(at, call) != 0) return;
    done = true;
    const char* list = std::getenv("CALLSHIM_SIGNALS");
    for (char* p = const_cast<char*>(list ? list : ""); *p;) {
        const long signal = std::strtol(p, &p, 10);
        if (signal > 0) raise(static_cast<int>(signal));
        if (*p == ',') ++p;
        else if (*p) break;
    }
}

void AppendLine(const char* path, const std::string& line) {
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(124);
    close(fd);
}

void Log(const std::string& call) {
    if (const char* log = std::getenv("CALLSHIM_LOG")) AppendLine(log, call + "\n");
}

std::string NameOf(int fd) {
    char name[PATH_MAX];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name, sizeof name);
    return n > 0 ? std::string(name, static_cast<std::size_t>(n)) : "?";
}

void GrowAfterSizeOf(const struct stat& st) {
    static bool done = false;
    const char* path = std::getenv("CALLSHIM_GROW");
    const char* from = std::getenv("CALLSHIM_GROW_FROM");
    struct stat target {};
    if (done || !path || !from || !S_ISREG(st.st_mode) || stat(path, &target) != 0 || target.st_dev != st.st_dev ||
        target.st_ino != st.st_ino)
        return;
    done = true;
    const int in = open(from, O_RDONLY | O_CLOEXEC);
    const int out = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    char block[65536];
    ssize_t n = 0;
    while (in >= 0 && out >= 0 && (n = read(in, block, sizeof block)) > 0)
        if (write(out, block, static_cast<std::size_t>(n)) != n) _exit(124);
    if (in < 0 || out < 0 || n < 0) _exit(124);  // the test would prove nothing
    close(in);
    close(out);
}

void CutAfterMapping(int fd) {
    static bool done = false;
    const char* path = std::getenv("CALLSHIM_CUT");
    struct stat mapped {}, target {};
    if (done || !path || fstat(fd, &mapped) != 0 || stat(path, &target) != 0 || target.st_dev != mapped.st_dev ||
        target.st_ino != mapped.st_ino)
        return;
    done = true;
    if (truncate(path, target.st_size / 2) != 0) _exit(124);  // the test would prove nothing
}

}  // namespace

extern "C" void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    using Map = void* (*)(void*, size_t, int, int, int, off_t);
    void* const result = Next<Map>("mmap")(address, length, protection, flags, fd, offset);
    if (result != MAP_FAILED && fd >= 0) CutAfterMapping(fd);
    return result;
}

extern "C" int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE && std::getenv("CALLSHIM_NO_TMPFILE")) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return Next<int (*)(const char*, int, ...)>("open")(path, flags, mode);
}

extern "C" int fdatasync(int fd) {
    SignalAt("fdatasync");
    Log("fdatasync " + NameOf(fd));
    return Next<int (*)(int)>("fdatasync")(fd);
}

extern "C" int rename(const char* from, const char* to) {
    SignalAt("rename");
    Log("rename " + std::string(from) + " " + to);
    return Next<int (*)(const char*, const char*)>("rename")(from, to);
}

extern "C" int fsync(int fd) {
    Log("fsync " + NameOf(fd));
    return Next<int (*)(int)>("fsync")(fd);
}

extern "C" int fstat(int fd, struct stat* st) {
    const int result = Next<int (*)(int, struct stat*)>("fstat")(fd, st);
    if (result == 0) GrowAfterSizeOf(*st);
    return result;
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    if (const char* refused = std::getenv("CALLSHIM_NO_THREADS")) {
        AppendLine(refused, "refused\n");
        return EAGAIN;
    }
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    return Next<Create>("pthread_create")(thread, attr, start, arg);
}
