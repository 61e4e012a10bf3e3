#include "core/busguard.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "testfiles.h"

namespace {

// A file of three pages mapped, then cut to less than one: its later pages
// raise SIGBUS when touched.
struct CutFile {
    testfiles::TempDir dir;
    std::string path = dir.Path("cut.txt");
    std::size_t size = 3 * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    int fd = -1;
    const char* bytes = nullptr;

    CutFile() {
        testfiles::WriteBytes(path, std::string(size, 'a'));
        fd = open(path.c_str(), O_RDWR);
        bytes = static_cast<const char*>(mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0));
    }
    ~CutFile() {
        munmap(const_cast<char*>(bytes), size);
        close(fd);
    }
    void Cut() const { ASSERT_EQ(ftruncate(fd, 10), 0); }
    // Every byte read; their sum, so that the reads are not left out.
    int ReadAll() const {
        int sum = 0;
        for (std::size_t i = 0; i < size; ++i) sum += static_cast<const volatile char*>(bytes)[i];
        return sum;
    }
};

// The fault killed the program: by the signal, or under a sanitizer, which
// reports it itself, with a failed status. The fault not to be is the
// program going on (status 0).
bool DiedOfTheFault(int status) {
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

// The document's way: the lost pages read as zeros and the guard knows; a
// guard that has gone leaves the fault to kill, as without one.
TEST(BusGuard, LostPagesReadAsZerosAndAreNoted) {
    CutFile file;
    ASSERT_NE(file.bytes, MAP_FAILED);
    {
        const core::BusGuard guard(file.bytes, file.size, core::BusGuard::OnFault::ReadZeros);
        ASSERT_TRUE(guard.Guarded());
        EXPECT_FALSE(guard.Faulted());
        file.Cut();
        EXPECT_EQ(file.ReadAll(), 10 * 'a');
        EXPECT_TRUE(guard.Faulted());
    }
    EXPECT_EXIT(
        {
            CutFile other;
            other.Cut();
            other.ReadAll();
            _exit(0);
        },
        DiedOfTheFault, "");
}

// recordtool's way: the program ends as a failed read does, its message on
// stderr and status 1; a range not guarded still dies of the signal.
TEST(BusGuard, AnExitGuardEndsTheProgramWithItsMessage) {
    EXPECT_EXIT(
        {
            CutFile file;
            const core::BusGuard guard(file.bytes, file.size, core::BusGuard::OnFault::Exit, "input lost\n");
            file.Cut();
            file.ReadAll();
            _exit(0);
        },
        testing::ExitedWithCode(1), "input lost");
    EXPECT_EXIT(
        {
            CutFile guarded;
            CutFile other;
            const core::BusGuard guard(guarded.bytes, guarded.size, core::BusGuard::OnFault::ReadZeros);
            other.Cut();
            other.ReadAll();
            _exit(0);
        },
        DiedOfTheFault, "");
}

}  // namespace
