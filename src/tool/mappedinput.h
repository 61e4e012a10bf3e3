// A named input file mapped into memory for the sort, which spares the copy
// that reading it makes: some 6% of the sort of a million records.
//
// Another program may cut the file short while it is mapped; touching a page
// behind its new end raises SIGBUS. While a MappedInput lives, the core's
// guard (core/busguard.h) has that signal end the program as a failed read
// of the file would (its message, status 1) instead of killing it. It can only come while the input is scored,
// before any output exists, so nothing is left behind.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/busguard.h"

namespace tool {

class MappedInput {
public:
    // size bytes of the regular file fd from offset start; bytes() is empty
    // when they cannot be mapped (the caller reads them instead). One at a
    // time.
    MappedInput(int fd, off_t start, std::size_t size, const std::string& name);
    ~MappedInput();
    MappedInput(const MappedInput&) = delete;
    MappedInput& operator=(const MappedInput&) = delete;

    std::string_view bytes() const { return bytes_; }

private:
    void* mapping_ = nullptr;
    std::size_t mappedSize_ = 0;
    std::string_view bytes_;
    std::unique_ptr<core::BusGuard> guard_;
};

}  // namespace tool
