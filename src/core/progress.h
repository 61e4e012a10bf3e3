// Long reads and writes say how far they have come, and may be stopped.
#pragma once

#include <cstdint>
#include <functional>

#include "core/error.h"

namespace core {

// Called now and then during a long read or write with the bytes done so far
// and the total (0 when it is not known). Returning false stops the work,
// which then throws Cancelled, leaving its target as it was before.
using Progress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

// Work stopped because its Progress asked it to. Not an error to report.
class Cancelled : public Error {
public:
    Cancelled() : Error("Cancelled") {}
};

}  // namespace core
