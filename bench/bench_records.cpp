// Runs one record command file to file, so that a script can time it as a
// whole process against the shell tools doing the same job:
//   bench_records sort IN OUT          lines by descending score sum
//   bench_records select MASK IN OUT   lines whose key word matches MASK
// With RECORDS_BENCH_PHASES set, it prints how long each phase took to stderr.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/records.h"

namespace {

using Clock = std::chrono::steady_clock;

class Phases {
public:
    Phases() : enabled_(std::getenv("RECORDS_BENCH_PHASES") != nullptr) {}
    void Mark(const char* name) {
        const auto now = Clock::now();
        if (enabled_)
            std::fprintf(stderr, "  %-8s %8.1f ms\n", name,
                         std::chrono::duration<double, std::milli>(now - last_).count());
        last_ = now;
    }

private:
    bool enabled_;
    Clock::time_point last_ = Clock::now();
};

// The input mapped into memory: the lines point into the page cache and are
// never copied on the way in.
class MappedFile {
public:
    explicit MappedFile(const std::string& name) {
        const core::Fd fd = core::OpenForReading(name, core::Sources::Any);
        struct stat st {};
        if (fstat(fd.get(), &st) != 0) throw core::OsError(core::OsError::Stage::Read, errno, name);
        size_ = static_cast<std::size_t>(st.st_size);
        if (size_ > 0) {
            data_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
            if (data_ == MAP_FAILED) throw core::OsError(core::OsError::Stage::Read, errno, name);
        }
    }
    ~MappedFile() {
        if (size_ > 0) munmap(data_, size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

void Sort(const std::string& in, const std::string& out) {
    Phases phases;
    const MappedFile file(in);
    const std::string_view data = file.bytes();
    phases.Mark("read");
    records::WriteSortedDocument(data, out);
    phases.Mark("sort+write");
}

void Select(std::string_view mask, const std::string& in, const std::string& out) {
    Phases phases;
    records::LineWriter writer(out);
    records::SelectMatching(in, mask, [&](std::string_view line) { writer.WriteLine(line); });
    phases.Mark("select");
    writer.Close();
    phases.Mark("close");
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 3 && args[0] == "sort") {
            Sort(args[1], args[2]);
        } else if (args.size() == 4 && args[0] == "select") {
            Select(args[1], args[2], args[3]);
        } else {
            std::fprintf(stderr, "usage: bench_records sort IN OUT\n"
                                 "       bench_records select MASK IN OUT\n");
            return 2;
        }
    } catch (const core::Error& e) {
        std::fprintf(stderr, "bench_records: %s\n", e.what());
        return 1;
    }
    return 0;
}
