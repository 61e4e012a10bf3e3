#include "core/signals.h"

#include <climits>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace core {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The list, in storage a signal handler may read: a name is copied in
// before its slot is marked used.
constexpr int kSlots = 16;
char g_temporaryNames[kSlots][PATH_MAX];
volatile std::sig_atomic_t g_slotUsed[kSlots];
volatile std::sig_atomic_t g_succeeded = 0;

extern "C" void RemoveTemporaryFilesAndDie(int signal) {
    if (g_succeeded != 0) return;
    for (int i = 0; i < kSlots; ++i)
        if (g_slotUsed[i] != 0) unlink(g_temporaryNames[i]);
    // The signal stays blocked until the handler returns; then the default
    // action ends the program.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

}  // namespace

int ListTemporaryName(const std::string& name) {
    if (name.size() >= PATH_MAX) return -1;
    for (int i = 0; i < kSlots; ++i) {
        if (g_slotUsed[i] != 0) continue;
        std::memcpy(g_temporaryNames[i], name.c_str(), name.size() + 1);
        g_slotUsed[i] = 1;
        return i;
    }
    return -1;
}

void UnlistTemporaryName(int slot) {
    if (slot >= 0) g_slotUsed[slot] = 0;
}

void RemoveTemporaryFilesOnSignal() {
    struct sigaction action {};
    action.sa_handler = RemoveTemporaryFilesAndDie;
    sigemptyset(&action.sa_mask);
    // The handler returns only once the work is done: a system call it
    // interrupted then (the flush of standard output) goes on.
    action.sa_flags = SA_RESTART;
    for (const int signal : kSignals) {
        struct sigaction old {};
        // A signal ignored by whoever started us (nohup) stays ignored.
        if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
}

SignalsHeld::SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : kSignals) sigaddset(&held, signal);
    pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

SignalsHeld::~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void MarkSucceeded() { g_succeeded = 1; }

}  // namespace core
