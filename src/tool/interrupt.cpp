#include "tool/interrupt.h"

#include <csignal>
#include <cstdlib>
#include <initializer_list>
#include <pthread.h>

namespace tool {
namespace {

volatile std::sig_atomic_t g_namedFiles = 0;
volatile std::sig_atomic_t g_signal = 0;
volatile std::sig_atomic_t g_succeeded = 0;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void OnSignal(int signal) {
    // The output is in place and the program about to end: it ends as if
    // the signal came after it.
    if (g_succeeded != 0) return;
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
    for (const int signal : kSignals) {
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

SignalsHeld::SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : kSignals) sigaddset(&held, signal);
    pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

SignalsHeld::~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void MarkSucceeded() { g_succeeded = 1; }

NamedTemporaryFileGuard::NamedTemporaryFileGuard() { g_namedFiles = g_namedFiles + 1; }
NamedTemporaryFileGuard::~NamedTemporaryFileGuard() { g_namedFiles = g_namedFiles - 1; }

}  // namespace tool
