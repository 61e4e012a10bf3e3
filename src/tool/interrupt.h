// Ctrl-C, SIGTERM and SIGHUP while an output file is being written.
//
// The output's temporary file has a name in the output's folder until it is
// renamed over the target; dying there would leave it behind. So while one
// exists a signal only sets a flag, the command stops at its next check and
// unwinds (which removes the file), and main then dies of the same signal.
// With no such file, or at a second signal, the program dies at once.
//
// Putting the output in place (flush, then rename) is one step that a signal
// must not split: the signals wait until it is over, and once the new output
// is in place the command has succeeded, and the program exits with 0 as if
// they had come after it ended.
#pragma once

#include <csignal>

namespace tool {

struct Interrupted {
    int signal;
};

void InstallInterruptHandlers();

// Throws Interrupted when a signal came in.
void ThrowIfInterrupted();

// Dies of the signal, the way the program would have without a handler.
[[noreturn]] void DieOf(int signal);

// SIGINT, SIGTERM and SIGHUP wait while one exists; those that came in are
// handled when it goes.
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous_;
};

// The command has done its work: from now on the signals stop nothing.
void MarkSucceeded();

// Held for as long as a named temporary file exists.
class NamedTemporaryFileGuard {
public:
    NamedTemporaryFileGuard();
    ~NamedTemporaryFileGuard();
    NamedTemporaryFileGuard(const NamedTemporaryFileGuard&) = delete;
    NamedTemporaryFileGuard& operator=(const NamedTemporaryFileGuard&) = delete;
};

}  // namespace tool
