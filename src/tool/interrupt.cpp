#include "interrupt.h"

#include <csignal>
#include <cstdlib>
#include <initializer_list>

namespace tool {
namespace {

volatile std::sig_atomic_t g_namedFiles = 0;
volatile std::sig_atomic_t g_signal = 0;

extern "C" void OnSignal(int signal) {
    if (g_namedFiles == 0 || g_signal != 0) {
        // Nothing to clean up, or the user insists: die now. The signal stays
        // blocked until this handler returns, then the default action runs.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    g_signal = signal;
}

}  // namespace

void InstallInterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // Restart system calls: the file layer treats a failed sync or close as
    // a write error, and the flag is checked between blocks anyway.
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        // A signal ignored by whoever started us (nohup) stays ignored.
        if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
}

void ThrowIfInterrupted() {
    if (g_signal != 0) throw Interrupted{g_signal};
}

void DieOf(int signal) {
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    std::_Exit(128 + signal);
}

NamedTemporaryFileGuard::NamedTemporaryFileGuard() { g_namedFiles = g_namedFiles + 1; }
NamedTemporaryFileGuard::~NamedTemporaryFileGuard() { g_namedFiles = g_namedFiles - 1; }

}  // namespace tool
