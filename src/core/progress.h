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

// Bytes of work between two reports where the work itself is not cut into
// steps: often enough for a bar that moves, rarely enough to cost nothing.
inline constexpr std::uint64_t kProgressStep = std::uint64_t{1} << 20;

// The one meter of long work: it reports to a Progress (none: it does
// nothing), throttles the reports to one a kProgressStep, and stops the work
// with Cancelled when told to. The Progress must outlive it.
class ProgressMeter {
public:
    explicit ProgressMeter(const Progress& progress, std::uint64_t total = 0, std::uint64_t firstAt = kProgressStep)
        : progress_(progress ? &progress : nullptr), total_(total), next_(firstAt) {}

    explicit operator bool() const { return progress_ != nullptr; }

    // Reports done now; throws Cancelled when told to stop.
    void Report(std::uint64_t done) const {
        if (progress_ && !(*progress_)(done, total_)) throw Cancelled();
    }
    // Whether a report is due: done, with ahead bytes about to be done, has
    // reached the next step.
    bool Due(std::uint64_t done, std::uint64_t ahead = 0) const { return done + ahead >= next_; }
    // Reports done and counts the next step from it.
    void Step(std::uint64_t done) {
        next_ = done + kProgressStep;
        Report(done);
    }
    // Reports done when a report is due.
    void Tick(std::uint64_t done, std::uint64_t ahead = 0) {
        if (progress_ && Due(done, ahead)) Step(done);
    }

private:
    const Progress* progress_;
    std::uint64_t total_;
    std::uint64_t next_;
};

// A pipe or a device cannot take back what it was given: a write into one
// can be stopped only before its first byte went out, and after that runs
// to its end. progress, as told only while untouched() says nothing went out.
template <typename Untouched>
Progress StoppableWhile(const Progress& progress, Untouched untouched) {
    if (!progress) return {};
    return [&progress, untouched](std::uint64_t done, std::uint64_t total) {
        return progress(done, total) || !untouched();
    };
}

}  // namespace core
