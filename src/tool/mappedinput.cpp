#include "tool/mappedinput.h"

#include <cerrno>
#include <sys/mman.h>
#include <unistd.h>

#include "core/files.h"
#include "tool/cli.h"

namespace tool {

MappedInput::MappedInput(int fd, off_t start, std::size_t size, const std::string& name) {
    if (size == 0) return;
    // A mapping starts on a page; the input may start inside one.
    const off_t page = sysconf(_SC_PAGESIZE);
    const off_t from = start / page * page;
    const std::size_t skip = static_cast<std::size_t>(start - from);
    // Populated at once: one call rather than a page fault every few pages.
    void* const mapping = mmap(nullptr, size + skip, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, from);
    if (mapping == MAP_FAILED) return;
    // As main prints a failed read (EIO: the bytes are gone).
    guard_ = std::make_unique<core::BusGuard>(mapping, size + skip, core::BusGuard::OnFault::Exit,
                                              ErrorLine(core::OsError(core::OsError::Stage::Read, EIO, name).what()));
    if (!guard_->Guarded()) {
        // Unguarded, a file cut short would kill the program: read it instead.
        guard_.reset();
        munmap(mapping, size + skip);
        return;
    }
    mapping_ = mapping;
    mappedSize_ = size + skip;
    bytes_ = std::string_view(static_cast<const char*>(mapping) + skip, size);
}

MappedInput::~MappedInput() {
    if (mapping_ == nullptr) return;
    guard_.reset();
    munmap(mapping_, mappedSize_);
}

}  // namespace tool
