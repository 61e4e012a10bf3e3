// SIGINT, SIGTERM and SIGHUP while files are being written, for both
// programs: one list of the named temporary files that exist, and one
// handler that removes them before the program dies of the signal, as it
// would have without a handler. A file without a name (O_TMPFILE, or a spool
// file unlinked at once) needs nothing: it goes with the process.
#pragma once

#include <csignal>
#include <string>

namespace core {

// Lists a temporary file's name for the handler: the slot to unlist it by,
// or -1 when it cannot be listed (too long, or every slot taken). Not from a
// signal handler; a name is listed whole before the handler can see it.
int ListTemporaryName(const std::string& name);
void UnlistTemporaryName(int slot);

// Makes SIGINT, SIGTERM and SIGHUP remove every listed name and then end the
// program by the same signal. A signal that is ignored stays ignored.
void RemoveTemporaryFilesOnSignal();

// For a program whose work ends in one step that a signal must not split
// (putting its output in place): the signals wait while one of these
// exists, on this thread; those that came in are handled when it goes.
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous_;
};

// The program has done its work: a signal from now on changes nothing, and
// the program ends as if it had come after the end.
void MarkSucceeded();

}  // namespace core
