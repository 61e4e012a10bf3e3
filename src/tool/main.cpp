// recordtool: the record commands of project1 for scripts and batch work.
// What is left here is the process: signals, the status, the last message.
#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "tool/cli.h"
#include "core/files.h"
#include "core/messages.h"
#include "core/signals.h"

int main(int argc, char** argv) {
    // The window's policy: a signal removes the named temporary files and
    // ends the program; once the output is in place it changes nothing.
    core::RemoveTemporaryFilesOnSignal();
    try {
        const int status = tool::RunCommandLine(std::vector<std::string>(argv + 1, argv + argc));
        if (std::fflush(stdout) != 0) throw core::OsError(core::OsError::Stage::Write, errno, "-");
        return status;
    } catch (const std::bad_alloc&) {
        // In words, as the window says it, not as "std::bad_alloc".
        std::fputs(tool::ErrorLine(core::messages::NotEnoughMemory("complete the command")).c_str(), stderr);
        return 1;
    } catch (const std::exception& e) {
        // The window's texts, without the dot and the advice its dialog adds.
        std::fputs(tool::ErrorLine(e.what()).c_str(), stderr);
        return 1;
    }
}
