// Ctrl-C, SIGTERM and SIGHUP while an output file is being written.
//
// The output's temporary file has a name in the output's folder until it is
// renamed over the target; dying there would leave it behind. So while one
// exists a signal only sets a flag, the command stops at its next check and
// unwinds (which removes the file), and main then dies of the same signal.
// With no such file, or at a second signal, the program dies at once.
#pragma once

namespace tool {

struct Interrupted {
    int signal;
};

void InstallInterruptHandlers();

// Throws Interrupted when a signal came in.
void ThrowIfInterrupted();

// Dies of the signal, the way the program would have without a handler.
[[noreturn]] void DieOf(int signal);

// Held for as long as a named temporary file exists.
class NamedTemporaryFileGuard {
public:
    NamedTemporaryFileGuard();
    ~NamedTemporaryFileGuard();
    NamedTemporaryFileGuard(const NamedTemporaryFileGuard&) = delete;
    NamedTemporaryFileGuard& operator=(const NamedTemporaryFileGuard&) = delete;
};

}  // namespace tool
