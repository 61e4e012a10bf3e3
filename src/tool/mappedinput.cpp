#include "tool/mappedinput.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <sys/mman.h>
#include <unistd.h>

#include "core/files.h"
#include "tool/cli.h"

namespace tool {
namespace {

// What the handler reads; lock-free atomics, safe to read in a handler.
std::atomic<const char*> g_from{nullptr};
std::atomic<const char*> g_to{nullptr};
std::atomic<const char*> g_message{nullptr};
std::atomic<std::size_t> g_length{0};
struct sigaction g_previous {};

extern "C" void OnBus(int signal, siginfo_t* info, void*) {
    const char* const at = static_cast<const char*>(info->si_addr);
    const char* const from = g_from.load();
    if (from != nullptr && at >= from && at < g_to.load()) {
        const ssize_t written = write(STDERR_FILENO, g_message.load(), g_length.load());
        static_cast<void>(written);  // nothing more to be done about it
        _exit(1);
    }
    // Not the input: as if there were no handler. A fault runs its access
    // again on return and meets the old action; a signal sent is sent again.
    sigaction(signal, &g_previous, nullptr);
    if (info->si_code <= 0) raise(signal);
}

}  // namespace

MappedInput::MappedInput(int fd, off_t start, std::size_t size, const std::string& name) {
    if (size == 0) return;
    // A mapping starts on a page; the input may start inside one.
    const off_t page = sysconf(_SC_PAGESIZE);
    const off_t from = start / page * page;
    const std::size_t skip = static_cast<std::size_t>(start - from);
    // Populated at once: one call rather than a page fault every few pages.
    void* const mapping = mmap(nullptr, size + skip, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, from);
    if (mapping == MAP_FAILED) return;
    mapping_ = mapping;
    mappedSize_ = size + skip;
    bytes_ = std::string_view(static_cast<const char*>(mapping) + skip, size);

    // As main prints a failed read (EIO: the bytes are gone).
    message_ = ErrorLine(core::OsError(core::OsError::Stage::Read, EIO, name).what());

    g_message = message_.c_str();
    g_length = message_.size();
    g_to = static_cast<const char*>(mapping) + mappedSize_;
    g_from = static_cast<const char*>(mapping);
    struct sigaction action {};
    action.sa_sigaction = OnBus;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGBUS, &action, &g_previous);
}

MappedInput::~MappedInput() {
    if (mapping_ == nullptr) return;
    sigaction(SIGBUS, &g_previous, nullptr);
    g_from = nullptr;
    munmap(mapping_, mappedSize_);
}

}  // namespace tool
