// Files for tests: a fresh folder per test, whole files read and written,
// and no file to be opened at all.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <cstdint>
#include <spawn.h>
#include <unistd.h>
#include <vector>

namespace testfiles {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "test") {
        std::string pattern = (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string Path(const std::string& name) const { return (path_ / name).string(); }
    std::string path() const { return path_.string(); }

    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(path_)) names.insert(entry.path().filename().string());
        return names;
    }

private:
    fs::path path_;
};

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// No file can be opened while it lives: the open-file limit of the process is
// lowered to nothing (descriptors already open stay usable).
class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit none = saved_;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_NOFILE, &none);
    }
    ~NoFreeDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

private:
    rlimit saved_{};
};

// A file in memory, as a regular file written long ago: one the document
// reads where it lies (a file written just now it might read in instead).
class MemoryFile {
public:
    explicit MemoryFile(std::string_view bytes) : fd_(memfd_create("test", 0)) {
        if (fd_ < 0 || write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("memory file");
        const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
        futimens(fd_, past);
    }
    ~MemoryFile() { close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// A figure of this process's /proc/self/status in bytes ("VmRSS", "VmData":
// the resident memory, the data segment the limit counts); 0 when unknown.
inline std::uint64_t StatusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
    return 0;
}

// Caps this process's data at what it has now and `more`: a reader that
// takes a journal whole fails at once instead of taking the machine's
// memory. Not under AddressSanitizer, whose own memory counts too.
class MemoryCap {
public:
    explicit MemoryCap(std::uint64_t more) {
#if defined(__SANITIZE_ADDRESS__)
        (void)more;
#else
        const std::uint64_t data = StatusBytes("VmData");
        if (data == 0 || getrlimit(RLIMIT_DATA, &old_) != 0) return;
        rlimit capped = old_;
        capped.rlim_cur = data + more;
        set_ = setrlimit(RLIMIT_DATA, &capped) == 0;
#endif
    }
    ~MemoryCap() {
        if (set_) setrlimit(RLIMIT_DATA, &old_);
    }
    bool Set() const { return set_; }

private:
    rlimit old_{};
    bool set_ = false;
};

// Built with AddressSanitizer, whose allocator aborts where a limit would
// make an allocation fail.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Starts this test binary again, its environment this one's with each of
// `settings` ("NAME=value") in place of any NAME it has; the child's pid, or
// -1 when it could not start.
inline pid_t SpawnSelf(const std::vector<std::string>& settings) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& s : settings)
            replaced = replaced || entry.compare(0, s.find('=') + 1, s, 0, s.find('=') + 1) == 0;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), settings.begin(), settings.end());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), nullptr};
    pid_t pid = -1;
    return posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) == 0 ? pid : -1;
}

}  // namespace testfiles
