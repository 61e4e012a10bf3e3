#include "core/busguard.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace core {
namespace {

// What the handler reads: lock-free atomics only. A slot is taken by
// setting `to` last and given back by clearing `from` first.
struct Slot {
    std::atomic<const char*> from{nullptr};
    std::atomic<const char*> to{nullptr};
    std::atomic<int> onFault{0};
    std::atomic<bool> faulted{false};
    std::atomic<const char*> message{nullptr};
    std::atomic<std::size_t> length{0};
};
constexpr int kSlots = 64;
Slot g_slots[kSlots];
std::mutex g_taking;  // between threads that guard and unguard, never in the handler
bool g_installed = false;
struct sigaction g_previous {};

extern "C" void OnBus(int signal, siginfo_t* info, void*) {
    const char* const at = static_cast<const char*>(info->si_addr);
    for (Slot& slot : g_slots) {
        const char* const from = slot.from.load();
        if (from == nullptr || at < from || at >= slot.to.load()) continue;
        if (slot.onFault.load() == static_cast<int>(BusGuard::OnFault::Exit)) {
            const ssize_t written = write(STDERR_FILENO, slot.message.load(), slot.length.load());
            static_cast<void>(written);  // nothing more to be done about it
            _exit(1);
        }
        // A page of zeros in place of the lost one; the access runs again
        // on return and reads it. mmap is a plain system call here.
        const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        void* const base = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(at) & ~(page - 1));
        slot.faulted.store(true);
        if (mmap(base, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) return;
        break;
    }
    // Not a guarded range: as if there were no handler. A fault runs its
    // access again on return and meets the old action; a signal sent is
    // sent again.
    sigaction(signal, &g_previous, nullptr);
    if (info->si_code <= 0) raise(signal);
}

}  // namespace

BusGuard::BusGuard(const void* from, std::size_t size, OnFault onFault, std::string exitMessage)
    : message_(std::move(exitMessage)) {
    if (size == 0) return;
    const std::lock_guard lock(g_taking);
    if (!g_installed) {
        struct sigaction action {};
        action.sa_sigaction = OnBus;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        if (sigaction(SIGBUS, &action, &g_previous) != 0) return;
        g_installed = true;
    }
    for (int i = 0; i < kSlots; ++i) {
        Slot& slot = g_slots[i];
        if (slot.to.load() != nullptr) continue;
        slot.onFault = static_cast<int>(onFault);
        slot.faulted = false;
        slot.message = message_.c_str();
        slot.length = message_.size();
        slot.from = static_cast<const char*>(from);
        slot.to = static_cast<const char*>(from) + size;
        slot_ = i;
        return;
    }
}

BusGuard::~BusGuard() {
    if (slot_ < 0) return;
    const std::lock_guard lock(g_taking);
    Slot& slot = g_slots[slot_];
    slot.from = nullptr;
    slot.to = nullptr;
}

bool BusGuard::Faulted() const { return slot_ >= 0 && g_slots[slot_].faulted.load(); }

}  // namespace core
