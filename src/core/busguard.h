// Files mapped into memory can lose pages under the program: another program
// cuts the file short, and touching a page behind its new end raises SIGBUS,
// which would end the program. One handler for the whole process knows the
// guarded ranges and does what each asked for: a text read where it lies
// reads zeros there instead, and knows it (its reader then refuses to give
// those bytes out as the file's); recordtool's input ends the program as a
// failed read does. Any other SIGBUS is left as if there were no handler.
#pragma once

#include <cstddef>
#include <string>

namespace core {

class BusGuard {
public:
    enum class OnFault {
        ReadZeros,  // the lost pages become pages of zeros; Faulted() says so
        Exit,       // write exitMessage to stderr, _exit(1)
    };
    // Guards [from, from + size). At most 64 at a time; beyond that a range
    // is not guarded (Guarded() false).
    BusGuard(const void* from, std::size_t size, OnFault onFault, std::string exitMessage = {});
    ~BusGuard();
    BusGuard(const BusGuard&) = delete;
    BusGuard& operator=(const BusGuard&) = delete;

    bool Guarded() const { return slot_ >= 0; }
    // Whether a page of the range was lost since it was guarded.
    bool Faulted() const;

private:
    int slot_ = -1;
    std::string message_;
};

}  // namespace core
